// The fake exchange as a program of its own, for system tests that run the
// real executable against it:
//
//   fake_exchange [--port N] [--config FILE]
//
// It prints "fake_exchange listening on http://127.0.0.1:<port>" once it
// accepts connections, and serves until SIGINT or SIGTERM. The market is
// driven through the /_fake/ control paths (POST JSON: mark, last, book,
// balance, position, hedge, skew, fee_tier, fill, fault, clear_faults,
// clear_requests; GET: requests, orders, state, signatures).
//
// Config (JSON, every key optional): {"api_key", "api_secret", "port",
// "balance", "fee_tier", "hedge_mode", "time_skew_ms", "marks": {"BTCUSDT":
// 60000}, "books": {"BTCUSDT": {"bids": [[p, q]], "asks": [[p, q]]}},
// "positions": {"BTCUSDT": {"amount": 0.01, "entry_price": 60000}}}

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "tests/fake_exchange/fake_exchange.hpp"

namespace {

std::vector<orvane::fake::Level> levels(const orvane::fake::Json& j) {
  std::vector<orvane::fake::Level> out;
  if (j.is_array())
    for (const auto& l : j)
      if (l.is_array() && l.size() == 2) out.push_back({l[0].get<double>(), l[1].get<double>()});
  return out;
}

int usage() {
  std::cerr << "usage: fake_exchange [--port N] [--config FILE]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using orvane::fake::Json;
  std::string config_path;
  int port = -1;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--port" && i + 1 < argc) port = std::atoi(argv[++i]);
    else if (a == "--config" && i + 1 < argc) config_path = argv[++i];
    else return usage();
  }

  Json cfg = Json::object();
  if (!config_path.empty()) {
    std::ifstream in(config_path);
    std::stringstream text;
    text << in.rdbuf();
    cfg = Json::parse(text.str(), nullptr, false);
    if (!in || cfg.is_discarded() || !cfg.is_object()) {
      std::cerr << "fake_exchange: cannot read config " << config_path << "\n";
      return 2;
    }
  }

  orvane::fake::FakeConfig config;
  config.api_key = cfg.value("api_key", config.api_key);
  config.api_secret = cfg.value("api_secret", config.api_secret);
  config.usdt_balance = cfg.value("balance", config.usdt_balance);
  config.fee_tier = cfg.value("fee_tier", config.fee_tier);
  config.port = static_cast<std::uint16_t>(port >= 0 ? port : cfg.value("port", 0));

  // Signals are taken by sigwait below, in this thread only.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  orvane::fake::FakeExchange exchange(config);
  exchange.set_hedge_mode(cfg.value("hedge_mode", false));
  exchange.set_time_skew_ms(cfg.value("time_skew_ms", std::int64_t{0}));
  const Json marks = cfg.value("marks", Json::object());
  const Json books = cfg.value("books", Json::object());
  const Json positions = cfg.value("positions", Json::object());
  for (const auto& [id, mark] : marks.items()) {
    exchange.set_mark(id, mark.get<double>());
    exchange.set_last_price(id, mark.get<double>());
  }
  for (const auto& [id, book] : books.items())
    exchange.set_book(id, levels(book.value("bids", Json::array())), levels(book.value("asks", Json::array())));
  for (const auto& [id, pos] : positions.items())
    exchange.set_position(id, pos.value("amount", 0.0), pos.value("entry_price", 0.0));

  try {
    exchange.start();
  } catch (const std::exception& e) {
    std::cerr << "fake_exchange: " << e.what() << "\n";
    return 1;
  }
  std::printf("fake_exchange listening on %s\n", exchange.base_url().c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&signals, &sig);
  exchange.stop();
  return 0;
}
