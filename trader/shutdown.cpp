// The orderly shutdown: the signal watcher that ends the main loop, the
// display of an open spread, the question whether to close it, the close and
// the closing of the exchange clients.

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>

#include <boost/system/system_error.hpp>

#include "infrastructure/error_report.hpp"
#include "infrastructure/output.hpp"
#include "infrastructure/text_format.hpp"
#include "trader/json_values.hpp"
#include "trader/statistics.hpp"
#include "trader/leg_positions.hpp"
#include "trader/trader_pairs.hpp"

namespace orvane {
namespace {

using namespace std::chrono_literals;

constexpr auto kAnswerWait = 30s;       // the question closes the spread after this
constexpr auto kAnswerPoll = 100ms;     // how often the wait looks for the answer
constexpr int kReadPollMs = 100;        // how often the reader looks whether it is still wanted
constexpr double kFlat = 1e-08;
constexpr int kCloseAttempts = 4;       // a close not confirmed is tried again after 1, 2 and 4 s
constexpr char kRule[] = "============================================================";

std::atomic<int>& killers() {
  static std::atomic<int> count{0};
  return count;
}

// The answer holder, shared by the shutdown and the question thread, which
// may outlive the wait (and the trader) when nobody answers.
struct Answer {
  std::atomic<bool> given{false};     // `text` is set; release/acquire
  std::atomic<bool> wanted{true};     // false once the shutdown stopped waiting
  std::string text;
};

std::string trimmed_lower(const std::string& line) {
  std::size_t first = 0, last = line.size();
  while (first < last && std::isspace(static_cast<unsigned char>(line[first]))) ++first;
  while (last > first && std::isspace(static_cast<unsigned char>(line[last - 1]))) --last;
  std::string out = line.substr(first, last - first);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The question thread: reads one line from its own copy of the input. It
// polls, so that it ends soon after the shutdown stopped waiting instead of
// sitting in a read for the rest of the process. End of input with nothing
// read answers "y"; a read that fails leaves the holder empty.
void ask_close_position(std::shared_ptr<Answer> answer, int fd) {
  std::string line;
  bool at_end = false;
  bool failed = false;
  for (;;) {
    if (!answer->wanted.load(std::memory_order_acquire)) {
      failed = true;
      break;
    }
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, kReadPollMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      failed = true;
      break;
    }
    if (ready == 0) continue;
    if (p.revents & POLLNVAL) {
      failed = true;
      break;
    }
    char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      failed = true;
      break;
    }
    if (n == 0) {
      at_end = true;
      break;
    }
    if (c == '\n') break;
    line.push_back(c);
  }
  ::close(fd);
  if (failed) return;
  answer->text = at_end && line.empty() ? "y" : trimmed_lower(line);
  answer->given.store(true, std::memory_order_release);
}

}  // namespace

// ---- GracefulKiller ----

GracefulKiller::GracefulKiller(net::any_io_executor executor)
    : signals_(std::move(executor), SIGINT, SIGTERM), alive_(std::make_shared<bool>(true)) {
  killers().fetch_add(1);
  arm();
}

GracefulKiller::~GracefulKiller() {
  *alive_ = false;
  boost::system::error_code ignored;
  signals_.cancel(ignored);
  killers().fetch_sub(1);
}

bool GracefulKiller::installed() { return killers().load() > 0; }

void GracefulKiller::exit_gracefully(int) { kill_now = true; }

void GracefulKiller::arm() {
  // A handler already queued when the killer goes must not touch it.
  signals_.async_wait([this, alive = alive_](const boost::system::error_code& ec, int signum) {
    if (ec || !*alive) return;
    exit_gracefully(signum);
    arm();
  });
}

// ---- The shutdown ----

net::awaitable<std::optional<std::string>> PairsTrader::_ask_close_position() {
  out().write("\n  Close position now? [Y/n] (auto-close in 30s): ");
  auto answer = std::make_shared<Answer>();
  const int fd = ::dup(input_fd_);
  if (fd >= 0) {
    try {
      std::thread(ask_close_position, answer, fd).detach();
    } catch (const std::system_error&) {
      ::close(fd);
    }
  }
  // The wait runs on the clock, so it can be driven in virtual time.
  const auto deadline = clock().steady() + kAnswerWait;
  while (!answer->given.load(std::memory_order_acquire) && clock().steady() < deadline)
    co_await clock().sleep(std::min<Clock::duration>(kAnswerPoll, deadline - clock().steady()));
  answer->wanted.store(false, std::memory_order_release);
  if (!answer->given.load(std::memory_order_acquire)) co_return std::nullopt;
  co_return answer->text;
}

net::awaitable<bool> PairsTrader::_close_each_leg(double price_a, double price_b) {
  // Each leg on its own, so that one leg's failure leaves the other tried.
  std::vector<std::string> failures;
  const std::string* const legs[] = {&sym_a, &sym_b};
  for (const std::string* symbol : legs) {
    const double price = symbol == &sym_a ? price_a : price_b;
    std::string failure;
    try {
      BinanceAdapter& adapter = exchange_manager.get_adapter(*symbol);
      const std::optional<Json> pos = co_await adapter.fetch_position();
      const double size = _parse_position_amt(pos ? &*pos : nullptr);
      if (size != 0.0) {
        const std::string side = size > 0 ? "sell" : "buy";
        const PlaceOrderOptions market{.reduce_only = true, .order_type = "market", .post_only = true};
        const int placed = co_await adapter.place_order(side, price, std::fabs(size), market);
        if (placed != 1) failure = "order not placed";
      }
    } catch (const boost::system::system_error& e) {
      if (is_cancellation(e)) throw;
      failure = e.what();
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!failure.empty()) failures.push_back("[SHUTDOWN] Emergency close failed for " + *symbol + ": " + failure);
  }
  // A leg the exchange refused to reduce may be flat already: the read
  // that confirms the close decides.
  const bool closed = co_await _confirm_closed(std::move(failures));
  co_return closed;
}

net::awaitable<void> PairsTrader::_shutdown() {
  print("");
  print(_stamp() + "Pairs Trader shutting down...");
  // Whatever rests on either leg (the chase's reduce-only limits, an
  // entry's order) would outlive the trader, and one filling alone would
  // leave a naked leg with nobody watching: cancelled and confirmed first,
  // whether the spread is then closed, kept or fails to close.
  co_await _cancel_leftover_orders("[SHUTDOWN] ", false);

  if (open_position) {
    // The prices of the last snapshot the main loop read while it is live,
    // else the exchange's (mark, else last): a record the recorder left
    // behind an hour ago prices nothing.
    double price_a = state.mark_a;
    double price_b = state.mark_b;
    if (state.ts && clock().wall() - *state.ts > MARKET_DATA_STALE_SEC) price_a = price_b = 0.0;
    if (!usable_price(price_a) || !usable_price(price_b)) {
      LegPrices fetched{price_a, price_b};
      const std::string fetch_error = co_await _fill_exchange_prices(fetched);
      if (fetch_error.empty()) {
        price_a = fetched.mark_a;
        price_b = fetched.mark_b;
        print(_stamp() + "[SHUTDOWN] REST prices: " + sym_a + "=" + money(price_a) + " | " + sym_b + "=" +
              money(price_b));
      } else {
        print(_stamp() + "[SHUTDOWN] REST price fetch failed: " + fetch_error);
      }
    }
    const bool priced = usable_price(price_a) && usable_price(price_b);

    const double pnl = priced ? _estimate_pnl(price_a, price_b) : 0.0;
    const double hold_hours = entry_ts > 0.0 ? (clock().wall() - entry_ts) / 3600.0 : 0.0;
    const std::string direction = position_direction > 0 ? "LONG SPREAD (Long BTC, Short ETH)"
                                                         : "SHORT SPREAD (Short BTC, Long ETH)";
    std::string z_text = "N/A", anchored_text = "N/A";
    double journal_z = 0.0;
    if (priced) {
      const double ratio = std::log(price_a) - std::log(price_b);
      if (entry_std_ratio > kFlat) anchored_text = signed_fixed((ratio - entry_mean_ratio) / entry_std_ratio, 2);
      if (ratio_history.size() > 50) {
        const auto s = stats::mean_pstdev(ratio_history);
        if (s.std_dev > kFlat) {
          journal_z = (ratio - s.mean) / s.std_dev;
          z_text = signed_fixed(journal_z, 2);
        }
      }
    }
    const std::string target = DYNAMIC_Z_TARGET ? py_repr(*DYNAMIC_Z_TARGET) : "N/A";
    std::string verdict = "waiting...";
    if (anchored_text != "N/A") {
      // The verdict reads the anchored z-score as shown, two decimals.
      const double shown = parse_py_float(anchored_text).value_or(0.0);
      const bool would_exit = DYNAMIC_Z_TARGET && ((position_direction > 0 && shown >= *DYNAMIC_Z_TARGET) ||
                                                   (position_direction < 0 && shown <= -*DYNAMIC_Z_TARGET));
      verdict = would_exit ? "WOULD EXIT" : "not yet";
    }

    print("");
    print(kRule);
    print("  OPEN POSITION DETECTED");
    print(kRule);
    print("  Direction:     " + direction);
    print("  Entry BTC:     " + money(entry_mark_a) + "  |  Current: " + money(price_a));
    print("  Entry ETH:     " + money(entry_mark_b) + "  |  Current: " + money(price_b));
    print("  Estimated PnL: $" + signed_fixed(pnl, 2));
    print("  Hold Time:     " + fixed(hold_hours, 1) + " hours");
    print("  Z-Score:       " + z_text + "  |  AnchoredZ: " + anchored_text);
    print("  Exit Target:   AnchoredZ=" + target + " (dynamic Z) | " + verdict);
    print(kRule);

    const std::optional<std::string> answer = co_await _ask_close_position();
    bool close = true;
    if (!answer) {
      print("\n  [TIMEOUT] No response \u2014 auto-closing positions for safety.");
    } else if (*answer == "n" || *answer == "no") {
      close = false;
      print(_stamp() + "[SHUTDOWN] Positions LEFT OPEN on exchange. Bot state cleared.");
      print("  NOTE: On next startup, the bot will auto-adopt the open positions.");
    }

    if (close) {
      // Journaled once a read confirms both legs flat, so the journal never
      // shows a close that did not happen. A close the exchange does not
      // carry out is tried again after 1, 2 and 4 s; one still not confirmed
      // keeps the entry state, and the next start re-adopts the spread.
      if (!priced) print(_stamp() + "[SHUTDOWN] No price data \u2014 emergency market close.");
      RetryPacing pacing;
      bool closed = false;
      for (int attempt = 0; attempt < kCloseAttempts && !closed; ++attempt) {
        if (attempt > 0) co_await clock().sleep_seconds(pacing.failed(clock().steady_seconds()));
        if (priced)
          closed = co_await _execute_spread(0, price_a, price_b);
        else
          closed = co_await _close_each_leg(price_a, price_b);
      }
      if (closed && priced) {
        _log_close("SHUTDOWN_CLOSE", price_a, price_b, journal_z, pnl);
        print(_stamp() + "[SHUTDOWN] Closed spread positions. Estimated PnL: $" + signed_fixed(pnl, 2));
        // The spread is gone: the next start must not adopt it.
        _clear_entry_state();
      } else if (closed) {
        print(_stamp() + "[SHUTDOWN] Emergency close complete. Check Binance for actual PnL.");
        _clear_entry_state();
      } else if (priced) {
        print(_stamp() + "[SHUTDOWN] Close FAILED \u2014 positions may still be open on the exchange. "
                         "Entry state kept; the next start re-adopts the spread.");
      } else {
        print(_stamp() + "[SHUTDOWN] Emergency close INCOMPLETE \u2014 check Binance. "
                         "Entry state kept; the next start re-adopts the spread.");
      }
    }
  }

  // A leg whose cancel could not be confirmed is tried once more before the
  // clients close, and said so when it still cannot be.
  if (!_stale_order_legs.empty()) {
    co_await _sweep_stale_orders();
    if (!_stale_order_legs.empty())
      print(_stamp() + "[SHUTDOWN] An order may still rest on " + joined_symbols(_stale_order_legs) +
            ": its cancel could not be confirmed. Check the exchange.");
  }

  co_await exchange_manager.close_all();
  print(_stamp() + "Shutdown complete.");
}

}  // namespace orvane
