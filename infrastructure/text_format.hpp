#pragma once
// Number and text forms of the program's log lines, files and records.
// Every form here is locale-independent.

#include <optional>
#include <string>
#include <string_view>

namespace orvane {

// The shortest text that reads back to the same double, in the form Python's
// repr gives it: "5.0", "0.001", "1e-06", "1e+16", "-0.0", "nan", "inf".
// Exponent form is used when the decimal point would sit more than 16 digits
// to the right of the first digit or 4 or more places to its left.
std::string py_repr(double v);
void append_py_repr(std::string& out, double v);

// Fixed-point with the given number of decimals, as "%.<n>f" in the C locale
// ("nan"/"inf" without a sign for NaN, like Python's % operator).
std::string fixed(double v, int decimals);

// Fixed-point with its sign always shown, as "%+.<n>f": "+1.20", "-3.60",
// "+nan".
std::string signed_fixed(double v, int decimals);

// "$" followed by the value with two decimals ("$-3.60").
std::string money(double v);

// Python's str() of a flag.
inline const char* py_bool(bool b) { return b ? "True" : "False"; }

// Python's float(text): surrounding white space allowed, optional sign,
// decimal or exponent notation, single underscores between digits,
// "inf"/"infinity"/"nan" in any case. Anything else gives nothing.
std::optional<double> parse_py_float(std::string_view text);

// One step of strict UTF-8 decoding: the code point at s[i] into `cp`, and
// `i` moved past it. Overlong forms, surrogates and values past U+10FFFF are
// faults; on a fault `i` stays where the sequence begins.
enum class Utf8Fault { none, bad_byte, truncated, bad_sequence };
Utf8Fault next_code_point(std::string_view s, std::size_t& i, char32_t& cp);

}  // namespace orvane
