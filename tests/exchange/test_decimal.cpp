/*
 * Checks how binary doubles and exchange-written numbers become exact decimal text. The precision
 * tests build a Market that carries one step or tick under test, round through it and compare the
 * resulting string, or expect InvalidOrder where no usable text exists. Amounts go down to a step
 * and prices go to the nearest tick, so the two have separate tables. The last tests use
 * decimal_text and Decimal directly, covering plain notation, parsing, equality by value and the
 * multiple test.
 */
#include "exchange/decimal.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "exchange/errors.hpp"
#include "exchange/markets.hpp"

namespace orvane::exchange {
namespace {

// Step and tick are taken as text because trailing zeros are part of the input, as in "0.0010" or
// "0.10". Each caller varies one of them and gives the other a plain valid value.
Market market_with(std::string step, std::string tick) {
  Market m;
  m.symbol = "TEST/USDT:USDT";
  m.id = "TESTUSDT";
  m.step_size = std::move(step);
  m.tick_size = std::move(tick);
  return m;
}

// Truncation works on the decimal value, where a floor of a binary quotient could lose a whole
// step. For 1.26 at 0.25 there are 5.04 steps, so 5 are kept and the text is 1.25. A result of
// binary subtraction that lies a hair under a step, such as 0.106 - 0.05, still counts as that
// step, yet 0.0559996 (55.9996 steps) is cut to 0.055. An empty step leaves the amount unrounded.
TEST(Precision, AmountsAreTruncatedToTheStepOnTheirDecimalText) {
  struct Case {
    const char* name;
    double amount;
    const char* step;
    const char* expected;
  };
  const Case cases[] = {
      {"exact multiple survives binary floor", 0.043, "0.001", "0.043"},
      {"below the next step", 0.0016, "0.001", "0.001"},
      {"whole step", 3.9, "1", "3"},
      {"two decimals", 0.129, "0.01", "0.12"},
      {"step written with zeros", 1.23456, "0.0010", "1.234"},
      {"product of a division", 160.0 / 3000.0, "0.001", "0.053"},
      {"sum that is not exact in binary", 0.1 + 0.2, "0.1", "0.3"},
      {"tiny value at a tiny step", 1e-05, "0.00001", "0.00001"},
      {"step that is not a power of ten", 1.26, "0.25", "1.25"},
      {"no step", 0.12345, "", "0.12345"},
      {"large amount", 123456.789, "0.001", "123456.789"},
      {"difference a hair below a step in binary", 0.106 - 0.05, "0.001", "0.056"},
      {"large difference a hair below a step", 100000.3 - 0.3, "1", "100000"},
      {"a true value below the step stays below", 0.0559996, "0.001", "0.055"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(amount_to_precision(market_with(c.step, "0.01"), c.amount), c.expected) << c.name;
}

// An amount of 0.0009 at 0.001 holds 0.9 of a step, which truncates to zero steps and throws
// instead of returning "0". Zero and NaN end in the same InvalidOrder.
TEST(Precision, AmountThatTruncatesToNothingIsRefused) {
  struct Case {
    const char* name;
    double amount;
    const char* step;
  };
  const Case cases[] = {
      {"below one step", 0.0009, "0.001"},
      {"below a whole contract", 0.99, "1"},
      {"zero", 0.0, "0.001"},
      {"not a number", std::nan(""), "0.001"},
  };
  for (const auto& c : cases)
    EXPECT_THROW(amount_to_precision(market_with(c.step, "0.01"), c.amount), InvalidOrder) << c.name;
}

// The half is decided in decimal: 60000.05 at 0.10 is 600000.5 ticks, which goes up to 600001 and
// gives 60000.1, though 60000.05 has no exact binary form. At a tick of 5, 1237.5 is 247.5 ticks
// and becomes 248, or 1240. Unlike an amount, a price may round to "0" without an error.
TEST(Precision, PricesAreRoundedHalfUpToTheTick) {
  struct Case {
    const char* name;
    double price;
    const char* tick;
    const char* expected;
  };
  const Case cases[] = {
      {"below half a tick", 60000.04, "0.10", "60000"},
      {"exactly half a tick", 60000.05, "0.10", "60000.1"},
      {"half a cent", 3012.625, "0.01", "3012.63"},
      {"already on the tick", 3000.0, "0.01", "3000"},
      {"just under half", 149.99499, "0.0100", "149.99"},
      {"tick of five", 1237.5, "5", "1240"},
      {"tiny price", 1e-06, "0.000001", "0.000001"},
      {"tiny price under a coarse tick", 1e-06, "0.01", "0"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(price_to_precision(market_with("0.001", c.tick), c.price), c.expected) << c.name;
}

// A step or tick whose digits and the value's do not fit the 36 the client
// rounds on is the client's own refusal of that order, never an overflow
// of the standard library.
TEST(Precision, StepsBeyondTheClientsDigitsAreInvalidOrders) {
  const std::string thirty = "0.000000000000000000000000000001";
  struct Case {
    const char* name;
    // Holding the call in a function lets amounts and prices share one table and delays the
    // rounding until the try block below.
    std::function<std::string()> round;
  };
  // In the cases at a tick or step of 34 digits, 3012.625 gives 3013 ticks or 3012 steps.
  // Multiplying back leaves four digits before the point and 33 after it, hence 37.
  const Case cases[] = {
      {"amount at a step of 30 decimals", [&] { return amount_to_precision(market_with(thirty, "0.01"), 123.456); }},
      {"large amount at a step of 30 decimals", [&] { return amount_to_precision(market_with(thirty, "0.01"), 1e10); }},
      {"price at a tick of 30 decimals",
       [&] { return price_to_precision(market_with("0.001", thirty), 12345678901.234567); }},
      {"price at a tick of 36 decimals",
       [&] { return price_to_precision(market_with("0.001", "0." + std::string(35, '0') + "1"), 3012.625); }},
      // The digits of value and tick fit, the result's (37) do not.
      {"price at a tick of 34 digits",
       [&] { return price_to_precision(market_with("0.001", "1.000000000000000000000000000000001"), 3012.625); }},
      {"amount at a step of 34 digits",
       [&] { return amount_to_precision(market_with("1.000000000000000000000000000000001", "0.01"), 3012.625); }},
  };
  for (const auto& c : cases) {
    // Written out instead of EXPECT_THROW so that the kind can be compared and any other
    // std::exception is reported with its own text.
    try {
      const std::string text = c.round();
      ADD_FAILURE() << c.name << ": rounded to " << text;
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::InvalidOrder) << c.name << ": " << e.what();
    } catch (const std::exception& e) {
      ADD_FAILURE() << c.name << ": " << e.what();
    }
  }
  // Where the digits fit, such a tick rounds as any other.
  EXPECT_EQ(price_to_precision(market_with("0.001", thirty), 3012.625), "3012.625");
}

TEST(DecimalText, NumbersAreSentWithoutExponent) {
  struct Case {
    double value;
    const char* expected;
  };
  const Case cases[] = {
      {1e-05, "0.00001"},  {60000.0, "60000"}, {0.1 + 0.2, "0.30000000000000004"}, {1e22, "10000000000000000000000"},
      {-0.5, "-0.5"},      {0.0, "0"},         {1.5e-10, "0.00000000015"},           {123.456, "123.456"},
  };
  for (const auto& c : cases) EXPECT_EQ(decimal_text(c.value), c.expected) << c.expected;
  // Infinity has no decimal digits to write, so it is refused with an exception.
  EXPECT_THROW(decimal_text(std::numeric_limits<double>::infinity()), std::invalid_argument);
}

// Parsing returns an empty optional for bad text instead of throwing. An empty string is refused,
// not read as zero, and an exponent mark needs digits after it.
TEST(Decimal, ParsesTheExchangesTextsAndRefusesTheRest) {
  struct Case {
    const char* text;
    const char* normalised;  // nullptr: refused
  };
  const Case cases[] = {
      {"0.00100000", "0.001"}, {"100", "100"},  {"-1.50", "-1.5"}, {".5", "0.5"},  {"1e-05", "0.00001"},
      {"2E3", "2000"},         {"0", "0"},      {"0.000", "0"},    {"", nullptr},  {"abc", nullptr},
      {"1.2.3", nullptr},      {"1e", nullptr}, {"--1", nullptr},  {"12a", nullptr},
  };
  for (const auto& c : cases) {
    const auto d = Decimal::parse(c.text);
    if (!c.normalised) {
      EXPECT_FALSE(d.has_value()) << c.text;
      continue;
    }
    // ASSERT ends the test here on a wrongly refused text, because the next line dereferences the
    // optional.
    ASSERT_TRUE(d.has_value()) << c.text;
    EXPECT_EQ(d->text(), c.normalised) << c.text;
  }
}

TEST(Decimal, MultiplesAndComparison) {
  // Dereferences without a check, so it may be given valid number texts only.
  const auto d = [](const char* t) { return *Decimal::parse(t); };
  EXPECT_TRUE(d("0.043").multiple_of(d("0.001")));
  EXPECT_FALSE(d("0.0435").multiple_of(d("0.001")));
  EXPECT_TRUE(d("60000.1").multiple_of(d("0.10")));
  EXPECT_FALSE(d("60000.05").multiple_of(d("0.10")));
  EXPECT_TRUE(d("0.1") < d("0.10000001"));
  EXPECT_EQ(d("1.50"), d("1.5"));
  // Trailing zeros do not count as decimals: 0.00100 is held as 0.001.
  EXPECT_EQ(d("0.00100").decimals(), 3);
}

}  // namespace
}  // namespace orvane::exchange
