#pragma once
// Number forms of the trader's own log lines.

#include <string>

#include "infrastructure/text_format.hpp"

namespace orvane {

// A real with its sign always shown and a fixed number of decimals, as in
// "+1.20" and "-3.60".
inline std::string signed_fixed(double v, int decimals) {
  std::string text = fixed(v, decimals);
  if (text.empty() || text.front() != '-') text.insert(text.begin(), '+');
  return text;
}

}  // namespace orvane
