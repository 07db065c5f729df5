// Writes a ratio history into an app folder's data/history, as the system
// runs do, so that a trader started there by hand has its full history at
// once instead of gathering one sample every five minutes:
//
//   make_history <app folder> [--samples N] [--btc PRICE] [--eth PRICE] [--dev X]
//
// The newest line is 20 s old, the lines 300 s apart; leg A's marks
// alternate around btc by e^(±dev), so the samples' mean is ln(btc/eth) and
// their deviation dev (0.001 unless told).

#include <cstdlib>
#include <iostream>
#include <string>

#include "tests/system/system_harness.hpp"

int main(int argc, char** argv) {
  const auto usage = [] {
    std::cerr << "usage: make_history <app folder> [--samples N] [--btc PRICE] [--eth PRICE] [--dev X]\n";
    return 2;
  };
  if (argc < 2 || argc % 2 != 0) return usage();
  orvane::systest::HistoryShape shape;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    const char* v = argv[i + 1];
    if (a == "--samples") shape.samples = std::atoi(v);
    else if (a == "--btc") shape.mark_a = std::atof(v);
    else if (a == "--eth") shape.mark_b = std::atof(v);
    else if (a == "--dev") shape.dev = std::atof(v);
    else return usage();
  }
  if (shape.samples <= 0 || !(shape.mark_a > 0) || !(shape.mark_b > 0) || !(shape.dev >= 0)) return usage();
  try {
    orvane::systest::write_history(argv[1], shape);
  } catch (const std::exception& e) {
    std::cerr << "make_history: " << e.what() << "\n";
    return 1;
  }
  std::cout << "wrote " << shape.samples << " samples under " << argv[1] << "/data/history\n";
  return 0;
}
