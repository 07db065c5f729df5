#pragma once
// Small pieces the fuzz targets share.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "infrastructure/output.hpp"

namespace orvane::fuzz {

// Swallows the program's output: log lines would only slow the fuzzer down.
class SilentSink final : public OutputSink {
 public:
  void write(std::string_view) override {}
  void flush() override {}
};

inline void silence_output() {
  static SilentSink sink;
  set_out(sink);
  set_err(sink);
}

// The same bits (so NaN equals NaN, and -0.0 differs from 0.0): "nothing
// changed", not "equal in value".
inline bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

// The input's lines, without their line ends ("\n"; a "\r" before it stays).
inline std::vector<std::string_view> split_lines(std::string_view text, std::size_t limit) {
  std::vector<std::string_view> lines;
  while (!text.empty() && lines.size() < limit) {
    const auto nl = text.find('\n');
    lines.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// How many lists and maps deep a parsed JSON value nests (nlohmann's
// types), counted without recursion.
template <class Json>
int depth_of(const Json& root) {
  int deepest = 0;
  std::vector<std::pair<const Json*, int>> todo{{&root, 0}};
  while (!todo.empty()) {
    const auto [value, above] = todo.back();
    todo.pop_back();
    if (!value->is_structured()) continue;
    deepest = std::max(deepest, above + 1);
    for (const auto& child : *value) todo.emplace_back(&child, above + 1);
  }
  return deepest;
}

// A broken invariant: prints what and the input's part concerned, then
// aborts, which the fuzzer reports as a crash with the input saved.
[[noreturn]] inline void broken(const std::string& what, std::string_view input) {
  std::fprintf(stderr, "invariant broken: %s\ninput: %.*s\n", what.c_str(), static_cast<int>(input.size()),
               input.data());
  std::abort();
}

}  // namespace orvane::fuzz
