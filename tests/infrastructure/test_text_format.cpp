/*
 * Checks how reals become text and how text becomes a real again, following Python's rules.
 * py_repr is compared with a recorded table, with named edge cases and with the standard library's
 * shortest digits over many generated values. The fixed, money and parse_py_float tests are tables
 * of input and exact result.
 */
#include "infrastructure/text_format.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <fstream>
#include <limits>
#include <random>
#include <string>

namespace orvane {
namespace {

// Reads hex float text such as "-0x1p-1". std::from_chars takes no "0x" prefix, so the sign and
// then the prefix are cut off first: "1p-1" gives 0.5, and the sign makes it -0.5. Negating at the
// end also keeps the sign of -0.0. The text must not be empty and must carry the prefix.
double from_hex(std::string s) {
  bool neg = false;
  if (s[0] == '-') {
    neg = true;
    s.erase(0, 1);
  }
  s.erase(0, 2);  // "0x"
  double v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::hex);
  return neg ? -v : v;
}

// The table was written by Python itself (tests/data/make_py_repr_cases.py):
// the exact bits of each real and the text repr() gives it.
TEST(PyRepr, MatchesPythonOnRecordedTable) {
  std::ifstream in(std::string(ORVANE_TEST_DATA_DIR) + "/py_repr_cases.tsv");
  ASSERT_TRUE(in) << "missing py_repr_cases.tsv";
  int checked = 0;
  for (std::string line; std::getline(in, line);) {
    const auto tab = line.find('\t');
    const double v = from_hex(line.substr(0, tab));
    const std::string expected = line.substr(tab + 1);
    EXPECT_EQ(py_repr(v), expected) << "bits " << line.substr(0, tab);
    ++checked;
  }
  // An empty or shortened table would pass the loop without proving much, so a minimum count is
  // required.
  EXPECT_GT(checked, 500);
}

TEST(PyRepr, NamedCases) {
  struct Case {
    double v;
    const char* text;
  };
  // The neighbours 1e15 and 1e16, and 0.0001 and 1e-05, mark where plain notation gives way to an
  // exponent. Comparing text also tells -0.0 from 0.0 and lets nan be checked.
  const Case cases[] = {
      {0.1 + 0.2, "0.30000000000000004"},
      {1e16, "1e+16"},
      {1e15, "1000000000000000.0"},
      {1e-05, "1e-05"},
      {0.0001, "0.0001"},
      {123456789.0, "123456789.0"},
      {-0.0, "-0.0"},
      {5.0, "5.0"},
      {0.001, "0.001"},
      {1e-06, "1e-06"},
      {1.5e300, "1.5e+300"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), "nan"},
  };
  for (const auto& c : cases) EXPECT_EQ(py_repr(c.v), c.text) << c.text;
}

TEST(Fixed, TwoDecimalsAndMoney) {
  struct Case {
    double v;
    int decimals;
    const char* text;
  };
  const Case cases[] = {
      {-3.6, 2, "-3.60"}, {15.0, 2, "15.00"}, {0.0002, 5, "0.00020"}, {2148.4375, 2, "2148.44"},
      {2.675, 2, "2.67"},  // binary value lies below the half
      {-0.001, 2, "-0.00"}, {1234567.891, 1, "1234567.9"}, {std::nan(""), 2, "nan"},
  };
  for (const auto& c : cases) EXPECT_EQ(fixed(c.v, c.decimals), c.text) << c.text;
  // The dollar sign comes before the minus.
  EXPECT_EQ(money(-3.6), "$-3.60");
}

TEST(ParsePyFloat, AcceptsWhatPythonFloatAccepts) {
  struct Case {
    const char* text;
    std::optional<double> value;
  };
  // An underscore is accepted between two digits, not at an end or doubled. A value too large
  // becomes infinity and one too small becomes 0.0; neither counts as a parse failure.
  const Case cases[] = {
      {"250", 250.0},       {" 2.5 ", 2.5},     {"1e5", 1e5},     {"-1E-3", -1e-3}, {"+.5", 0.5},
      {"1.", 1.0},          {"1_000.5", 1000.5}, {"\t7\n", 7.0},  {"1e999", std::numeric_limits<double>::infinity()},
      {"1e-999", 0.0},      {"abc", std::nullopt}, {"", std::nullopt}, {"1__0", std::nullopt}, {"_1", std::nullopt},
      {"1_", std::nullopt}, {"1.2.3", std::nullopt}, {"0x10", std::nullopt}, {"--1", std::nullopt}, {"1 2", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = parse_py_float(c.text);
    // Stops on a mismatch, so both optionals hold a value when they are dereferenced below.
    ASSERT_EQ(got.has_value(), c.value.has_value()) << "'" << c.text << "'";
    if (got) {
      EXPECT_EQ(*got, *c.value) << "'" << c.text << "'";
    }
  }
  // NaN equals nothing, itself included, so it cannot sit in the table.
  EXPECT_TRUE(std::isnan(*parse_py_float("NaN")));
  EXPECT_EQ(*parse_py_float("-Infinity"), -std::numeric_limits<double>::infinity());
}

}  // namespace
}  // namespace orvane

namespace orvane {
namespace {

// The short-decimal path and the general digit search must agree; the
// general one is checked against Python above.
TEST(PyRepr, ShortDecimalsAgreeWithGeneralForm) {
  // A fixed seed lets a failing value be met again on the next run.
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> mant(-1.0, 1.0);
  std::uniform_int_distribution<int> expo(-5, 15), places(0, 10);
  for (int i = 0; i < 200000; ++i) {
    const int k = places(rng);
    const double scale = std::pow(10.0, k);
    // Makes a value with at most k decimals. With a mantissa of 0.12344, exponent 3 and k = 1,
    // 1234.4 rounds to 1234 and gives 123.4.
    const double v = std::round(mant(rng) * std::pow(10.0, expo(rng)) * scale) / scale;
    const std::string got = py_repr(v);
    double back = 0;
    std::from_chars(got.data(), got.data() + got.size(), back);
    ASSERT_EQ(back, v) << got;
    char sci[40];
    const auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
    std::string digits;
    for (const char* p = sci; p < r.ptr && *p != 'e'; ++p)
      if (*p >= '0' && *p <= '9') digits.push_back(*p);
    std::string ours;
    for (char c : got) {
      // Exponent digits are not part of the significant digits.
      if (c == 'e') break;
      if (c >= '0' && c <= '9') ours.push_back(c);
    }
    // Same significant digits as the shortest scientific form.
    const auto strip = [](std::string s) {
      // Zeros at both ends only place the decimal point: 0.05 yields "005" here and "5" in
      // scientific form, and both become "5". For zero, find_first_not_of returns npos; the min
      // turns that into the full length and the text becomes empty.
      s.erase(0, std::min(s.find_first_not_of('0'), s.size()));
      while (!s.empty() && s.back() == '0') s.pop_back();
      return s;
    };
    ASSERT_EQ(strip(ours), strip(digits)) << v << " gave " << got;
  }
}

}  // namespace
}  // namespace orvane
