#include "infrastructure/text_format.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>

namespace orvane {

namespace {

constexpr double kPow10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8};

// Prices and quantities are mostly short decimals (60000.1, 0.043). For a
// real whose shortest form has at most 8 decimals this finds it without the
// general digit search: the first k for which round(v * 10^k) / 10^k reads
// back as v gives the shortest form. Only used where 10^-k is more than twice
// the spacing of reals near v, so that no other k-decimal number reads back
// as v too (the general search would then pick the nearest).
bool append_short_decimal(std::string& out, double v) {
  const double a = std::fabs(v);
  if (!(a >= 1e-4 && a < 1e15)) return false;
  // The spacing of reals at a: the next real up minus a (a is positive and
  // finite here, so its bit pattern plus one is that next real).
  const double ulp = std::bit_cast<double>(std::bit_cast<std::uint64_t>(a) + 1) - a;
  for (int k = 0; k <= 8; ++k) {
    const double p = kPow10[k];
    if (ulp * p >= 0.5) return false;
    // a * p + 0.5 is below 2^63 and positive: truncation rounds it down.
    const auto m = static_cast<long long>(a * p + 0.5);
    if (static_cast<double>(m) / p != a) continue;
    char buf[48];
    char* o = buf;
    if (std::signbit(v)) *o++ = '-';
    const long long scale = static_cast<long long>(p);
    o = std::to_chars(o, buf + sizeof buf, m / scale).ptr;
    *o++ = '.';
    if (k == 0) {
      *o++ = '0';
    } else {
      char frac[16];
      const auto r = std::to_chars(frac, frac + sizeof frac, m % scale);
      const int len = static_cast<int>(r.ptr - frac);
      for (int i = len; i < k; ++i) *o++ = '0';
      for (int i = 0; i < len; ++i) *o++ = frac[i];
    }
    out.append(buf, o);
    return true;
  }
  return false;
}

}  // namespace

void append_py_repr(std::string& out, double v) {
  if (append_short_decimal(out, v)) return;
  if (std::isnan(v)) {
    out += "nan";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "inf" : "-inf";
    return;
  }

  // Shortest round-trip digits come from to_chars; only the layout is
  // Python's. Everything stays in stack buffers: this runs for every real of
  // every record the recorder writes.
  char sci[40];
  const auto res = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  const char* p = sci;
  const char* end = res.ptr;

  char buf[48];
  char* o = buf;
  if (*p == '-') {
    *o++ = '-';
    ++p;
  }
  char digits[24];
  int n = 0;
  while (p < end && *p != 'e') {
    if (*p != '.') digits[n++] = *p;
    ++p;
  }
  ++p;  // 'e'
  const bool exp_negative = *p == '-';
  ++p;  // sign
  int exp10 = 0;
  std::from_chars(p, end, exp10);
  if (exp_negative) exp10 = -exp10;

  const int decpt = exp10 + 1;  // value = 0.DIGITS * 10^decpt
  if (decpt <= -4 || decpt > 16) {
    *o++ = digits[0];
    if (n > 1) {
      *o++ = '.';
      for (int i = 1; i < n; ++i) *o++ = digits[i];
    }
    *o++ = 'e';
    *o++ = exp10 < 0 ? '-' : '+';
    const int a = exp10 < 0 ? -exp10 : exp10;
    if (a < 10) *o++ = '0';
    o = std::to_chars(o, buf + sizeof buf, a).ptr;
  } else if (decpt <= 0) {
    *o++ = '0';
    *o++ = '.';
    for (int i = 0; i < -decpt; ++i) *o++ = '0';
    for (int i = 0; i < n; ++i) *o++ = digits[i];
  } else if (decpt >= n) {
    for (int i = 0; i < n; ++i) *o++ = digits[i];
    for (int i = n; i < decpt; ++i) *o++ = '0';
    *o++ = '.';
    *o++ = '0';
  } else {
    for (int i = 0; i < decpt; ++i) *o++ = digits[i];
    *o++ = '.';
    for (int i = decpt; i < n; ++i) *o++ = digits[i];
  }
  out.append(buf, o);
}

std::string py_repr(double v) {
  std::string out;
  append_py_repr(out, v);
  return out;
}

std::string fixed(double v, int decimals) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[400];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
  if (res.ec != std::errc{}) return py_repr(v);
  return std::string(buf, res.ptr);
}

std::string signed_fixed(double v, int decimals) {
  std::string text = fixed(v, decimals);
  if (text.empty() || text.front() != '-') text.insert(text.begin(), '+');
  return text;
}

std::string money(double v) { return "$" + fixed(v, 2); }

namespace {

bool is_py_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f); }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(static_cast<unsigned char>(x)) == y; });
}

}  // namespace

std::optional<double> parse_py_float(std::string_view text) {
  while (!text.empty() && is_py_space(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && is_py_space(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;

  bool negative = false;
  std::string_view body = text;
  if (body.front() == '+' || body.front() == '-') {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (iequals(body, "inf") || iequals(body, "infinity"))
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (iequals(body, "nan")) return std::numeric_limits<double>::quiet_NaN();

  // An underscore is only allowed between two digits.
  std::string cleaned;
  cleaned.reserve(body.size());
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (c == '_') {
      const bool ok = i > 0 && i + 1 < body.size() && std::isdigit(static_cast<unsigned char>(body[i - 1])) &&
                      std::isdigit(static_cast<unsigned char>(body[i + 1]));
      if (!ok) return std::nullopt;
      continue;
    }
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-'))
      return std::nullopt;
    cleaned.push_back(c);
  }
  if (cleaned.empty() || cleaned.front() == '+' || cleaned.front() == '-') return std::nullopt;

  double value = 0;
  const auto res = std::from_chars(cleaned.data(), cleaned.data() + cleaned.size(), value, std::chars_format::general);
  if (res.ptr != cleaned.data() + cleaned.size()) return std::nullopt;
  if (res.ec == std::errc::result_out_of_range) {
    // Python rounds overflow to inf and underflow to 0.
    const auto e = cleaned.find_first_of("eE");
    const bool tiny = e != std::string::npos && cleaned.find('-', e) != std::string::npos;
    value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
  } else if (res.ec != std::errc{}) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

Utf8Fault next_code_point(std::string_view s, std::size_t& i, char32_t& cp) {
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t len = 0;
  if (c < 0x80) {
    cp = c;
    len = 1;
  } else if ((c & 0xE0) == 0xC0) {
    cp = c & 0x1F;
    len = 2;
  } else if ((c & 0xF0) == 0xE0) {
    cp = c & 0x0F;
    len = 3;
  } else if ((c & 0xF8) == 0xF0) {
    cp = c & 0x07;
    len = 4;
  } else {
    return Utf8Fault::bad_byte;
  }
  if (i + len > s.size()) return Utf8Fault::truncated;
  for (std::size_t k = 1; k < len; ++k) {
    const auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return Utf8Fault::bad_sequence;
    cp = (cp << 6) | (cc & 0x3F);
  }
  const bool overlong = (len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
  if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return Utf8Fault::bad_sequence;
  i += len;
  return Utf8Fault::none;
}

}  // namespace orvane
