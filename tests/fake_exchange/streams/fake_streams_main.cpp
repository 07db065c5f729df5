// The fake routed market-data streams as a program of their own, for system
// tests and benchmarks that run the real executable against them:
//
//   fake_streams --symbols BTCUSDT,ETHUSDT,... [--depth-ms 100] [--mark-ms 1000]
//                [--trades-per-depth 1.25] [--seed N] [--walk-ticks X]
//
// It prints "fake_streams listening on ws://127.0.0.1:<port>" once it
// accepts connections, generates a plausible market for the symbols in real
// time (a depth event and some trades per symbol every depth period, a mark
// price per symbol every mark period; each mid walks randomly by X ticks per
// depth event, 2 by default, 0 to hold it) and serves until SIGINT or SIGTERM.
// Another process drives it through the /_fake/ control paths (plain HTTP on
// the same port: mark, silent, drop, stats; see stream_server.hpp).

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "tests/fake_exchange/streams/stream_server.hpp"

namespace {

int usage() {
  std::cerr << "usage: fake_streams --symbols BTCUSDT,ETHUSDT,... [--depth-ms N] [--mark-ms N] "
               "[--trades-per-depth X] [--seed N] [--walk-ticks X]\n";
  return 2;
}

std::vector<std::string> split(const std::string& list) {
  std::vector<std::string> out;
  std::stringstream in(list);
  for (std::string item; std::getline(in, item, ',');)
    if (!item.empty()) out.push_back(item);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  orvane::fake::GeneratorSettings settings;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return usage();
    const std::string v = argv[++i];
    if (a == "--symbols") settings.symbols = split(v);
    else if (a == "--depth-ms") settings.depth_period = std::chrono::milliseconds(std::atol(v.c_str()));
    else if (a == "--mark-ms") settings.mark_period = std::chrono::milliseconds(std::atol(v.c_str()));
    else if (a == "--trades-per-depth") settings.trades_per_depth = std::atof(v.c_str());
    else if (a == "--seed") settings.seed = std::strtoull(v.c_str(), nullptr, 10);
    else if (a == "--walk-ticks") settings.walk_ticks = std::atof(v.c_str());
    else return usage();
  }
  if (settings.symbols.empty() || settings.depth_period.count() <= 0 || settings.mark_period.count() <= 0 ||
      settings.walk_ticks < 0)
    return usage();
  std::signal(SIGPIPE, SIG_IGN);

  boost::asio::io_context ioc;
  orvane::fake::StreamServer server(ioc);
  server.enable_control();
  server.start_generator(settings);
  boost::asio::signal_set signals(ioc, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) {
    server.stop();
    ioc.stop();
  });
  std::printf("fake_streams listening on %s\n", server.root_url().c_str());
  std::fflush(stdout);
  ioc.run();
  return 0;
}
