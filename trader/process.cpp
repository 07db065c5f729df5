// The trader process: the module's entry `main` and `run`, which performs the
// start-up, runs one pass of the main loop per second until a signal, and
// hands over to the orderly shutdown. Everything runs on the process's one
// event loop; the only awaits are exchange calls, the tick's orders and the
// clock's sleeps.

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "exchange/errors.hpp"
#include "infrastructure/error_report.hpp"
#include "infrastructure/output.hpp"
#include "infrastructure/text_format.hpp"
#include "trader/error_text.hpp"
#include "trader/json_values.hpp"
#include "trader/leg_positions.hpp"
#include "trader/trader_pairs.hpp"

namespace orvane {
namespace {

using namespace std::chrono_literals;

constexpr int kLeverage = 5;
constexpr double kMarginUse = 0.8;           // the advice uses 80 % of the margin
constexpr double kWaitWarningSec = 30.0;     // between two "SHM unavailable" lines
constexpr auto kWaitPass = 500ms;            // a pass without a usable snapshot
constexpr double kMinSleepSec = 0.01;        // after a pass that took longer than the period
constexpr double kResyncSec = 300.0;         // clock re-sync
constexpr double kExportSec = 5.0;           // status record
constexpr double kHeartbeatSec = 300.0;      // heartbeat line
constexpr char kRule[] = "============================================================";

// The exchange's answers that no later request of the trader's can change:
// a key it does not know or lets do nothing here (-2014, -2015), a secret
// that signs wrongly (-1022), or no key and secret at all.
bool key_refused_outright(const exchange::AuthenticationError& e) {
  if (!e.code()) return e.http_status() == 0;
  const int code = *e.code();
  return code == -2014 || code == -2015 || code == -1022;
}

std::string without_marker(std::string text) {
  for (auto at = text.find("?? "); at != std::string::npos; at = text.find("?? ")) text.erase(at, 3);
  return text;
}

}  // namespace

net::awaitable<void> PairsTrader::run() {
  // ---- Start-up ----
  print("");
  print(kRule);
  print("  PAIRS TRADER - Statistical Arbitrage");
  print("  Pair: " + sym_a + " vs " + sym_b);
  print("  Z-Score Entry: \u00b1" + py_repr(Z_ENTRY_THRESHOLD));
  print("  Notional Per Leg: $" + py_repr(NOTIONAL_PER_LEG));
  print("");
  print("  [!] WARNING: HORIZON REQUIREMENT");
  print("  Mean-reversion requires a long-term investment horizon.");
  print("  Minimum recommended runtime: 12-18 months to smooth out");
  print("  'crypto winter' drawdowns and capture full regime cycles.");
  print(kRule);
  print("");

  // Exchange preparation: leverage, balance, wallet advice. Whatever fails
  // here is reported and the start-up goes on, but for a key the exchange
  // refuses outright at its first signed call: such a key signs nothing the
  // trader will ever send, so the start ends instead of scanning while every
  // order fails.
  std::string prep_error;
  std::string key_refused;
  try {
    BinanceAdapter& a = exchange_manager.get_adapter(sym_a);
    BinanceAdapter& b = exchange_manager.get_adapter(sym_b);
    BinanceAdapter* const legs[] = {&a, &b};
    for (BinanceAdapter* adapter : legs) {
      if (!adapter->exchange) continue;
      std::string leverage_error;
      try {
        const std::string symbol = adapter->symbol;
        co_await adapter->exchange->set_leverage(kLeverage, symbol);
        print(_stamp() + "[MARGIN] Set 5x leverage for " + adapter->symbol);
      } catch (const exchange::AuthenticationError& e) {
        if (key_refused_outright(e))
          key_refused = e.code() ? std::to_string(*e.code()) + " " + e.exchange_message() : std::string(e.what());
        else
          leverage_error = e.what();
      } catch (const boost::system::system_error& e) {
        if (is_cancellation(e)) throw;
        leverage_error = e.what();
      } catch (const std::exception& e) {
        leverage_error = e.what();
      }
      if (!key_refused.empty()) break;
      if (!leverage_error.empty())
        print(_stamp() + "[MARGIN] Could not set leverage for " + adapter->symbol + " (may already be 5x): " +
              leverage_error);
    }
    if (key_refused.empty() && a.exchange) {
      const Json balance = co_await a.exchange->fetch_balance();
      double total = 0.0;
      if (const auto usdt = balance.find("USDT"); usdt != balance.end() && usdt->is_object())
        if (const auto t = usdt->find("total"); t != usdt->end()) total = trader_detail::to_real(*t);

      // The largest static size per leg that keeps 20 % of the margin free
      // at 5x leverage, for the configured hedge ratio.
      const double budget = total * kLeverage * kMarginUse;
      const double recommended =
          HEDGE_RATIO < 1.0 ? budget / (1.0 + 1.0 / HEDGE_RATIO) : budget / (1.0 + HEDGE_RATIO);
      print(_stamp() + "[WALLET] Detected USDT Balance: " + money(total));
      print(_stamp() + "[ADVICE] Recommended Max Static Size: " + money(recommended) +
            " per leg (80% utilization @ 5x)");
      if (NOTIONAL_PER_LEG > recommended) {
        // "??" is the oversize marker the control panel keys on.
        wallet_advice = "?? Wallet: " + money(total) + " | Configured size (" + money(NOTIONAL_PER_LEG) +
                        ") EXCEEDS safe recommendation!";
        print(_stamp() + "[WARNING] " + without_marker(wallet_advice));
      } else {
        wallet_advice = "Wallet: " + money(total) + " | Configured size (" + money(NOTIONAL_PER_LEG) + ") is safe.";
        print(_stamp() + "[ADVICE] " + wallet_advice);
      }
    }
  } catch (const boost::system::system_error& e) {
    if (is_cancellation(e)) throw;
    prep_error = e.what();
  } catch (const std::exception& e) {
    prep_error = e.what();
  }
  if (!prep_error.empty()) print(_stamp() + "[RECONCILE] Failed to fetch positions: " + prep_error);
  if (!key_refused.empty()) throw std::runtime_error("the exchange refuses the API key: " + key_refused);

  // Orders an earlier trader left resting (ended during its entry) would
  // fill beside whatever this one adopts or enters.
  co_await _cancel_leftover_orders("[RECONCILE] ", true);

  // History, read while the event loop does nothing else.
  _bootstrap_history(24);
  // Without any history the data's age counts from the start.
  if (last_sample_ts <= 0.0) _last_data_ts = clock().wall();

  if (_load_entry_state()) {
    open_position = true;
    // An entry ended before its fills were confirmed is no spread yet: it is
    // settled against what the legs hold.
    if (held_legs.pending)
      co_await _settle_pending_entry();
    else
      print(_stamp() + "[BOOTSTRAP] Auto-adopted open position from disk.");
  }

  double last_sync = clock().steady_seconds();
  killer = std::make_unique<GracefulKiller>(co_await net::this_coro::executor);
  std::optional<double> last_wait_warning;
  // The prices of the last pass that took them: 0 until the first.
  LegPrices prices{};

  // ---- Main loop ----
  while (!killer->kill_now) {
    const double pass_start = clock().steady_seconds();
    bool waiting = false;
    bool no_record = false;
    // How old the record read is when it is too old to trade on.
    std::optional<double> stale_age;
    std::string loop_error;
    std::exception_ptr loop_exception;
    try {
      std::optional<LegPrices> snapshot;
      if (shm_mgr)
        if (const auto record = shm_mgr->read_text()) snapshot = snapshot_leg_prices(record->text, sym_a, sym_b);
      const double read_at = clock().wall();
      if (snapshot && snapshot->ts && read_at - *snapshot->ts > MARKET_DATA_STALE_SEC) {
        // A record that stopped changing is no live data.
        stale_age = read_at - *snapshot->ts;
        snapshot.reset();
      }
      no_record = !snapshot;
      if (snapshot) {
        // A record without a time of its own is as old as its read.
        if (!snapshot->ts) snapshot->ts = read_at;
        state = *snapshot;
        prices = *snapshot;
        if (!_marks_confirmed && prices.mark_a > 0.0 && prices.mark_b > 0.0) {
          _marks_confirmed = true;
          print(_stamp() + "[LIVE] Marks flowing: " + sym_a + "=" + money(prices.mark_a) + " | " + sym_b + "=" +
                money(prices.mark_b));
        }
      }
      const bool both_legs = snapshot && usable_price(prices.mark_a) && usable_price(prices.mark_b);
      // The data's own time: a spread supervised without market data is
      // closed once this is older than the data-gap limit.
      if (both_legs) _last_data_ts = *snapshot->ts;
      if (both_legs || !open_position) {
        if (_supervising_without_data && both_legs) {
          _supervising_without_data = false;
          print(_stamp() + "[SUPERVISION] Market data is back for both legs.");
        }
        if (snapshot)
          co_await _trading_tick(prices.mark_a, prices.mark_b, clock().wall());
        else
          waiting = true;
        if (!both_legs) co_await _checks_without_data(clock().wall());
      } else if (_price_retry.due(clock().steady_seconds())) {
        // A spread held or closing is never left unwatched: what the market
        // data lacks comes from the exchange.
        LegPrices priced{snapshot ? prices.mark_a : 0.0, snapshot ? prices.mark_b : 0.0};
        const std::string price_error = co_await _fill_exchange_prices(priced);
        if (!price_error.empty()) {
          _price_retry.failed(clock().steady_seconds());
          if (_price_retry.notice.due(price_error, clock().wall()))
            print(_stamp() + "[SUPERVISION] No market data and no price from the exchange (" + price_error +
                  "): the open spread is supervised again once one arrives.");
          waiting = !snapshot;
        } else {
          _price_retry.reset();
          if (!_supervising_without_data) {
            _supervising_without_data = true;
            print(_stamp() + "[SUPERVISION] " +
                  (snapshot ? "No price for " + std::string(usable_price(prices.mark_a) ? sym_b : sym_a) +
                                  " in the market data"
                            : std::string("No live market data")) +
                  ": the open spread is supervised at exchange prices.");
          }
          prices = priced;
          co_await _supervision_tick(prices.mark_a, prices.mark_b, clock().wall());
        }
      } else {
        waiting = !snapshot;
      }
    } catch (const boost::system::system_error& e) {
      if (is_cancellation(e)) throw;
      loop_error = e.what();
      loop_exception = std::current_exception();
    } catch (const std::exception& e) {
      loop_error = e.what();
      loop_exception = std::current_exception();
    }
    if (loop_exception) {
      print(_stamp() + "Loop error: " + loop_error);
      err().write(error_report(loop_exception));
    }

    if (no_record) {
      const double now = clock().steady_seconds();
      if (!last_wait_warning || now - *last_wait_warning >= kWaitWarningSec) {
        if (stale_age)
          print(_stamp() + "[WARNING] Market data stale: the last record is " + fixed(*stale_age, 0) +
                "s old \u2014 is Redede running? Waiting...");
        else
          print(_stamp() + "[WARNING] SHM unavailable \u2014 is Redede running? Waiting...");
        last_wait_warning = now;
      }
    }
    if (waiting) {
      co_await clock().sleep(kWaitPass);
      continue;
    }

    // End of the pass: not guarded, an error here ends the trader.
    const double elapsed = clock().steady_seconds() - pass_start;
    co_await clock().sleep_seconds(std::max(kMinSleepSec, cfg.loop_interval_sec - elapsed));
    const double now = clock().wall();
    const double now_steady = clock().steady_seconds();

    if (now_steady - last_sync > kResyncSec) {
      co_await exchange_manager.get_adapter(sym_a).sync_time();
      co_await exchange_manager.get_adapter(sym_b).sync_time();
      last_sync = now_steady;
    }
    const bool status_changed =
        !_exported_status.empty() && _exported_status != (open_position ? "IN SPREAD" : "SCANNING");
    if (now - _last_signal_export >= kExportSec || status_changed) {
      const TraderStatus status = _export_status(prices.mark_a, prices.mark_b, now);
      if (now - _last_heartbeat >= kHeartbeatSec) {
        print(_heartbeat_line(status, prices.mark_a, prices.mark_b, now));
        _last_heartbeat = now;
      }
    }
  }

  co_await _shutdown();
}

net::awaitable<std::string> PairsTrader::_fill_exchange_prices(LegPrices& prices) {
  std::string first_error;
  double* const price[] = {&prices.mark_a, &prices.mark_b};
  const std::string* const legs[] = {&sym_a, &sym_b};
  for (std::size_t i = 0; i < 2; ++i) {
    if (usable_price(*price[i])) continue;
    std::string error;
    try {
      const double fetched = co_await exchange_manager.get_adapter(*legs[i]).fetch_price();
      *price[i] = fetched;
    } catch (const boost::system::system_error& e) {
      if (is_cancellation(e)) throw;
      error = e.what();
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (!error.empty() && first_error.empty()) first_error = *legs[i] + ": " + error;
  }
  co_return first_error;
}

net::awaitable<void> PairsTrader::_cancel_leftover_orders(const char* tag, bool tell_none) {
  // The trader alone trades its legs: every order resting there is a
  // leftover. Counted first, so the line can say how many went.
  std::size_t cancelled = 0;
  std::string problems;
  const std::string* const legs[] = {&sym_a, &sym_b};
  for (const std::string* symbol : legs) {
    BinanceAdapter& leg = exchange_manager.get_adapter(*symbol);
    std::size_t resting = 0;
    std::string read_error;
    try {
      const std::vector<Json> open = co_await leg.fetch_open_orders();
      resting = open.size();
    } catch (const boost::system::system_error& e) {
      if (is_cancellation(e)) throw;
      read_error = e.what();
    } catch (const std::exception& e) {
      read_error = e.what();
    }
    if (read_error.empty() && resting == 0) {
      _stale_order_legs.erase(*symbol);
      continue;
    }
    const bool confirmed = co_await cancel_confirmed(leg);
    if (confirmed) _stale_order_legs.erase(*symbol);
    if (confirmed && read_error.empty()) {
      cancelled += resting;
      continue;
    }
    if (!read_error.empty()) problems += "; " + *symbol + " uncounted (" + read_error + ")";
    if (!confirmed) {
      // Cancelled again by the 60-s checks (or before the shutdown ends).
      _stale_order_legs.insert(*symbol);
      problems += "; " + *symbol + " not confirmed";
    }
  }
  if (cancelled == 0 && problems.empty() && !tell_none) co_return;
  print(_stamp() + tag + "Cancelled " + std::to_string(cancelled) + " open order" + (cancelled == 1 ? "" : "s") +
        " left on " + sym_a + " and " + sym_b + problems + ".");
}

namespace trader_pairs {

namespace {

// The settings file of this start and the trader made from it. A plain
// function: the two coroutines below share it without passing the options
// record through a co_await.
std::unique_ptr<PairsTrader> make_trader(PairsTraderOptions options, net::any_io_executor executor) {
  const std::string settings = std::filesystem::exists("user_settings.yaml") ? "user_settings.yaml" : "velmora.yaml";
  BotConfig cfg = load_cfg(settings);
  options.executor = std::move(executor);
  return std::make_unique<PairsTrader>(std::move(cfg), std::move(options));
}

}  // namespace

net::awaitable<void> main() {
  auto executor = co_await net::this_coro::executor;
  const std::unique_ptr<PairsTrader> trader = make_trader(PairsTraderOptions{}, executor);
  co_await trader->run();
}

net::awaitable<void> main(PairsTraderOptions options) {
  auto executor = co_await net::this_coro::executor;
  const std::unique_ptr<PairsTrader> trader = make_trader(std::move(options), executor);
  co_await trader->run();
}

}  // namespace trader_pairs

}  // namespace orvane
