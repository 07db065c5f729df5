// The orderly shutdown: the position block, the question on a pipe standing
// in for standard input (answers, end of input, no answer), both ways of
// closing, and what stays on disk for the next start.

#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/trader/exchange_world.hpp"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using test::CaptureSink;
using test::ExchangeWorld;
using test::has_line;
using test::kLegB;
using test::unstamped_lines;

constexpr double kEntryA = 59730.61;
const std::string kPair = "BTC/USDT:USDT / ETH/USDT:USDT";
// There is no newline at the end, so the prompt has to be looked up among the raw writes, not
// among complete lines.
constexpr char kPrompt[] = "\n  Close position now? [Y/n] (auto-close in 30s): ";

// A pipe whose read end is the question's input.
class Input {
 public:
  // If pipe() fails the constructor throws, so the destructor never runs on descriptors that were
  // not opened.
  Input() {
    if (::pipe(fds_) != 0) throw std::runtime_error("pipe failed");
  }
  ~Input() {
    ::close(fds_[0]);
    close_writer();
  }
  // The descriptor is only lent out. Input still owns and closes it, so an Input has to outlive
  // whatever reads from it.
  int fd() const { return fds_[0]; }
  // The texts are a few bytes and fit in the pipe's buffer, so the write finishes before anyone
  // reads. A short write throws, because a truncated answer would test something else. Calling
  // this after close_writer() also throws, since the descriptor is then -1.
  void write(const std::string& text) {
    if (::write(fds_[1], text.data(), text.size()) != static_cast<ssize_t>(text.size()))
      throw std::runtime_error("pipe write failed");
  }
  // Closing the only write end is what turns silence into end of input for the reader. The -1
  // makes a second call harmless: the destructor calls this again, and must not close a number the
  // process may have reused since.
  void close_writer() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    fds_[1] = -1;
  }

 private:
  // Index 0 is the read end and index 1 the write end, or -1 once that is closed.
  int fds_[2];
};

// Expected profit of a long spread entered at kEntryA and kLegB, with 160 on the long leg and 320
// on the short one, less a flat 480 * 0.0004 = 0.192. At 60000 and 3000 leg A gains 269.39 * 160 /
// 59730.61 = 0.7216 and leg B nothing, which leaves 0.5296.
double long_pnl(double a, double b) {
  return (a - kEntryA) * (160.0 / kEntryA) + (kLegB - b) * (320.0 / kLegB) - 480.0 * 0.0004;
}

// Each case gets its own pipe and exchange, so no answer, order or file state carries over. Both
// outcomes are checked in full: what the chosen path must do, and that the other path's lines are
// absent.
TEST(Shutdown, TheAnswerDecides) {
  struct Case {
    const char* name;
    std::string input;
    // Tells the two empty inputs apart: true closes the write end, so the reader gets end of input
    // at once; false leaves it open and silent, so the question has to run into its time limit.
    bool end_of_input;
    bool closes;
    bool times_out;
    bool on_stdin = false;  // the pipe is the process's own standard input
  };
  // Only "n" and "No" with a trailing blank keep the position. An empty line, end of input,
  // silence and even "nope" close it, so an unclear answer ends on the closing side.
  const Case cases[] = {
      {"an empty line", "\n", false, true, false},
      {"y", "y\n", false, true, false},
      {"y on standard input itself", "y\n", false, true, false, true},
      {"n on standard input itself", "n\n", false, false, false, true},
      {"No with a blank", "No \n", false, false, false},
      {"n", "n\n", false, false, false},
      {"a longer word that begins with n", "nope\n", false, true, false},
      {"end of input", "", true, true, false},
      {"no answer in 30 s", "", false, true, true},
  };
  for (const auto& c : cases) {
    // Declared before the world so that it is destroyed after it, and the descriptor stays valid
    // for as long as the trader exists.
    Input input;
    ExchangeWorld w;
    // Keeps a duplicate of the real standard input, because dup2 below replaces descriptor 0 for
    // the whole process.
    const int saved_stdin = c.on_stdin ? ::dup(STDIN_FILENO) : -1;
    // In the standard input cases input_fd keeps its default, which checks that the trader reads
    // descriptor 0 without being told to.
    if (c.on_stdin)
      ASSERT_EQ(::dup2(input.fd(), STDIN_FILENO), STDIN_FILENO);
    else
      w.input_fd = input.fd();
    PairsTrader& t = w.trader();
    w.quiet_books();
    w.hold_spread(1, kEntryA, kLegB);
    // No tick runs in this test, so the price snapshot is set by hand. With it the shutdown values
    // the spread at these prices instead of asking the exchange.
    t.state = {60000.0, kLegB};
    // The answer is already waiting in the pipe when the question is asked, so the test needs no
    // second thread.
    input.write(c.input);
    if (c.end_of_input) input.close_writer();
    const double start = w.world.clock.steady_seconds();

    CaptureSink out;
    w.run(t._shutdown());
    // Restored before the checks, so that later cases and tests find the original standard input
    // again.
    if (c.on_stdin) {
      ::dup2(saved_stdin, STDIN_FILENO);
      ::close(saved_stdin);
    }
    const double waited = w.world.clock.steady_seconds() - start;
    const std::string text = out.text();
    const auto writes = out.writes();
    EXPECT_NE(std::find(writes.begin(), writes.end(), kPrompt), writes.end()) << c.name;
    // Comparing "found" with the expected flag checks both directions: the line must appear in the
    // timeout case and must be missing from the others.
    EXPECT_EQ(text.find("[TIMEOUT] No response \u2014 auto-closing positions for safety.") != std::string::npos,
              c.times_out)
        << c.name;
    // Without the 30-s wait, the close takes the second of its confirming
    // read.
    if (c.times_out)
      EXPECT_GE(waited, 30.0) << c.name;
    else
      EXPECT_LT(waited, 5.0) << c.name;

    const auto pnl = long_pnl(60000.0, kLegB);
    // The plus sign can be literal because the profit is positive at these prices: 0.5296 is shown
    // as $+0.53.
    const bool closed_line =
        text.find("[SHUTDOWN] Closed spread positions. Estimated PnL: $+" + fixed(pnl, 2)) != std::string::npos;
    EXPECT_EQ(closed_line, c.closes) << c.name;
    EXPECT_EQ(text.find("[SHUTDOWN] Positions LEFT OPEN on exchange. Bot state cleared.") != std::string::npos,
              !c.closes)
        << c.name;
    EXPECT_EQ(text.find("\n  NOTE: On next startup, the bot will auto-adopt the open positions.\n") !=
                  std::string::npos,
              !c.closes)
        << c.name;
    if (c.closes) {
      // Journaled, closed at market on both legs, and nothing left for the
      // next start to adopt.
      const double z = (std::log(60000.0 / kLegB) - std::log(20.0)) / test::kStd;
      // The ratio 60000 / 3000 is exactly 20, so the row ends in a z-score of 0.0000 and a profit
      // of 0.529613.
      EXPECT_EQ(w.journal_rows(), std::vector<std::string>{kPair + ",SHUTDOWN_CLOSE,60000.0000,3000.0000," +
                                                           fixed(z, 4) + "," + fixed(pnl, 6)})
          << c.name;
      // Exactly one order per leg: a retry or a resting limit order would raise the count.
      EXPECT_EQ(w.orders().size(), 2u) << c.name;
      EXPECT_EQ(w.fx.position("BTCUSDT").amount, 0.0) << c.name;
      EXPECT_EQ(w.fx.position("ETHUSDT").amount, 0.0) << c.name;
      EXPECT_FALSE(ExchangeWorld::entry_state_exists()) << c.name;
    } else {
      EXPECT_TRUE(w.journal_rows().empty()) << c.name;
      EXPECT_TRUE(w.orders().empty()) << c.name;
      // Although the log says the bot state is cleared, the entry-state file has to survive, since
      // the position is still on the exchange for the next start to adopt.
      EXPECT_TRUE(ExchangeWorld::entry_state_exists()) << c.name;
    }
    EXPECT_NE(text.find("] Shutdown complete.\n"), std::string::npos) << c.name;
  }
}

// Answers "n" so that no order is sent and only the printed block matters. The price 60060 puts
// the ratio ln(1.001) = 0.0009995 above ln 20, which at a deviation of 0.001 reads +1.00. That is
// past the long target of 0.0, hence WOULD EXIT.
TEST(Shutdown, PositionBlock) {
  Input input;
  input.write("n\n");
  ExchangeWorld w;
  w.input_fd = input.fd();
  PairsTrader& t = w.trader();
  w.hold_spread(1, kEntryA, kLegB);
  t.state = {60060.0, kLegB};
  CaptureSink out;
  w.run(t._shutdown());
  const auto lines = unstamped_lines(out);
  const std::vector<std::string> expected = {
      "",
      "Pairs Trader shutting down...",
      "",
      "============================================================",
      "  OPEN POSITION DETECTED",
      "============================================================",
      "  Direction:     LONG SPREAD (Long BTC, Short ETH)",
      "  Entry BTC:     $59730.61  |  Current: $60060.00",
      "  Entry ETH:     $3000.00  |  Current: $3000.00",
      "  Estimated PnL: $+" + fixed(long_pnl(60060.0, kLegB), 2),
      "  Hold Time:     0.2 hours",
      "  Z-Score:       +1.00  |  AnchoredZ: +1.00",
      "  Exit Target:   AnchoredZ=0.0 (dynamic Z) | WOULD EXIT",
      "============================================================",
  };
  // Has to be an assertion that stops the test, because the next statement steps expected.size()
  // lines into the output. Only that leading part is compared; the question and its outcome follow
  // it.
  ASSERT_GE(lines.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(expected.size())),
            expected);
}

// The exit target line: the verdict reads the anchored z-score as shown.
TEST(Shutdown, ExitTargetVerdicts) {
  struct Case {
    const char* name;
    int direction;
    double anchored_offset;  // current ratio - entry mean, in entry deviations
    // Zero means the anchored z-score cannot be computed: it shows as N/A and the verdict becomes
    // "waiting...".
    double entry_std;
    std::vector<std::string> symbols;
    std::size_t samples;  // history held
    std::string z_line, target_line;
  };
  const std::vector<std::string> btc_eth{test::kBtc, test::kEth};
  const std::vector<std::string> bnb_eth{"BNB/USDT:USDT", test::kEth};
  // A long would exit at or above the target and a short at or below it, so zero exits either way.
  // Without a target the verdict stays "not yet". The 50 and 51 sample rows sit on both sides of
  // the point where the plain z-score appears, and show that the verdict does not depend on it.
  const Case cases[] = {
      {"long at +0.00", 1, 0.0, 0.001, btc_eth, 0, "  Z-Score:       N/A  |  AnchoredZ: +0.00",
       "  Exit Target:   AnchoredZ=0.0 (dynamic Z) | WOULD EXIT"},
      {"long at -0.01", 1, -0.01, 0.001, btc_eth, 0, "  Z-Score:       N/A  |  AnchoredZ: -0.01",
       "  Exit Target:   AnchoredZ=0.0 (dynamic Z) | not yet"},
      {"short at -0.00", -1, -0.001, 0.001, btc_eth, 0, "  Z-Score:       N/A  |  AnchoredZ: -0.00",
       "  Exit Target:   AnchoredZ=0.0 (dynamic Z) | WOULD EXIT"},
      {"short at +0.01", -1, 0.01, 0.001, btc_eth, 0, "  Z-Score:       N/A  |  AnchoredZ: +0.01",
       "  Exit Target:   AnchoredZ=0.0 (dynamic Z) | not yet"},
      {"no entry deviation", 1, 0.0, 0.0, btc_eth, 0, "  Z-Score:       N/A  |  AnchoredZ: N/A",
       "  Exit Target:   AnchoredZ=0.0 (dynamic Z) | waiting..."},
      {"no profile", 1, 0.5, 0.001, bnb_eth, 0, "  Z-Score:       N/A  |  AnchoredZ: +0.50",
       "  Exit Target:   AnchoredZ=N/A (dynamic Z) | not yet"},
      {"50 samples: no z yet", 1, 0.5, 0.001, btc_eth, 50, "  Z-Score:       N/A  |  AnchoredZ: +0.50",
       "  Exit Target:   AnchoredZ=0.0 (dynamic Z) | WOULD EXIT"},
      {"51 samples: z", 1, 0.5, 0.001, btc_eth, 51, "  Z-Score:       +1.01  |  AnchoredZ: +0.50",
       "  Exit Target:   AnchoredZ=0.0 (dynamic Z) | WOULD EXIT"},
  };
  for (const auto& c : cases) {
    Input input;
    input.write("n\n");
    test::TraderWorld world;
    net::io_context ioc;
    PairsTraderOptions options = world.options();
    options.input_fd = input.fd();
    // The shutdown's cancel of resting orders reaches for the exchange
    // (here a closed port).
    options.executor = ioc.get_executor();
    // Catches what the constructor prints, so that the second sink holds the shutdown's output
    // alone.
    CaptureSink setup;
    PairsTrader t(test::make_cfg(c.symbols), options);
    // With 51 samples, 50 of them lie 0.001 from the mean and one on it. The deviation is 0.001 *
    // sqrt(50 / 51) = 0.00099, so the current ratio reads 0.001 / 0.00099 = +1.01.
    const double ratio = std::log(60000.0) - std::log(3000.0);
    // Pairs of samples one deviation either side of (ratio - 0.001), and an
    // odd one at that mean: the current ratio stands at z +1 (+1.01 with the
    // odd sample).
    for (std::size_t i = 0; i < c.samples; ++i)
      t.ratio_history.push_back(i + 1 == c.samples && c.samples % 2 ? ratio - 0.001 : ratio - 0.001 + (i % 2 ? 0.001 : -0.001));
    t.open_position = true;
    t.position_direction = c.direction;
    t.entry_mark_a = 60000.0;
    t.entry_mark_b = 3000.0;
    t.entry_std_ratio = c.entry_std;
    // Solved backwards from the wanted score: an offset of -0.01 puts the mean 0.00001 above the
    // ratio, and (ratio - mean) / 0.001 gives -0.01 again. With a zero deviation the mean is the
    // ratio itself.
    t.entry_mean_ratio = ratio - c.anchored_offset * c.entry_std;
    t.state = {60000.0, 3000.0};
    CaptureSink out;
    test::run_async(ioc, world.clock, t._shutdown());
    const auto lines = test::unstamped(out.lines());
    EXPECT_TRUE(has_line(lines, c.z_line)) << c.name << ": " << ::testing::PrintToString(lines);
    EXPECT_TRUE(has_line(lines, c.target_line)) << c.name << ": " << ::testing::PrintToString(lines);
  }
}

// Without a snapshot the prices come from the exchange (mark, else last);
// without those, each leg is closed at market on its own and nothing is
// journaled. A close that fails never reports success, journals nothing and
// keeps the entry state for the next start.
TEST(Shutdown, ClosePathsWithoutSnapshotPrices) {
  // A count of -1 keeps the fault in force for the whole shutdown, so retries cannot get past it.
  const fake::Fault no_ticker{.method = "GET", .path = "/fapi/v1/ticker/24hr", .times = -1, .http_status = 503,
                              .code = -1001, .msg = "Internal error."};
  const fake::Fault no_mark{.method = "GET", .path = "/fapi/v1/premiumIndex", .times = -1, .http_status = 503,
                            .code = -1001, .msg = "Internal error."};
  const fake::Fault no_orders{.method = "POST", .path = "/fapi/v1/order", .times = -1, .code = -2019,
                              .msg = "Margin is insufficient."};
  struct Case {
    const char* name;
    std::vector<fake::Fault> faults;
    std::vector<std::string> lines;  // the [SHUTDOWN] lines, by their start
    // Separate from state_kept because the close without prices sets neither: the legs are gone,
    // so no state is kept, but there is no price to journal.
    bool journaled;
    bool state_kept;
  };
  const Case cases[] = {
      {"mark prices, then the spread close", {},
       {"[SHUTDOWN] REST prices: BTC/USDT:USDT=$60000.00 | ETH/USDT:USDT=$3000.00",
        "[SHUTDOWN] Closed spread positions. Estimated PnL: $+"},
       true, false},
      {"the last prices when the marks do not answer", {no_mark},
       {"[SHUTDOWN] REST prices: BTC/USDT:USDT=$59990.00 | ETH/USDT:USDT=$2995.00",
        "[SHUTDOWN] Closed spread positions. Estimated PnL: $"},
       true, false},
      {"no prices: each leg at market", {no_mark, no_ticker},
       {"[SHUTDOWN] REST price fetch failed: ", "[SHUTDOWN] No price data \u2014 emergency market close.",
        "[SHUTDOWN] Emergency close complete. Check Binance for actual PnL."},
       false, false},
      {"no prices and the orders refused", {no_mark, no_ticker, no_orders},
       {"[SHUTDOWN] REST price fetch failed: ", "[SHUTDOWN] No price data \u2014 emergency market close.",
        "[SHUTDOWN] Emergency close failed for BTC/USDT:USDT: order not placed",
        "[SHUTDOWN] Emergency close failed for ETH/USDT:USDT: order not placed",
        "[SHUTDOWN] Emergency close INCOMPLETE \u2014 check Binance. Entry state kept; the next start re-adopts the "
        "spread."},
       false, true},
      {"mark prices and the orders refused", {no_orders},
       {"[SHUTDOWN] REST prices: BTC/USDT:USDT=$60000.00 | ETH/USDT:USDT=$3000.00",
        "[SHUTDOWN] Close FAILED \u2014 positions may still be open on the exchange. Entry state kept; the next start "
        "re-adopts the spread."},
       false, true},
  };
  for (const auto& c : cases) {
    Input input;
    input.write("y\n");
    ExchangeWorld w;
    w.input_fd = input.fd();
    PairsTrader& t = w.trader();
    w.quiet_books();
    w.hold_spread(1, kEntryA, kLegB);
    // The last prices differ from the marks of 60000 and 3000, so the logged figures show which
    // source was used. t.state is left unset here, which is what sends the shutdown to the
    // exchange for prices.
    w.fx.set_last_price("BTCUSDT", 59990.0);
    w.fx.set_last_price("ETHUSDT", 2995.0);
    // Added only after the spread is set up, so the faults hit nothing but the shutdown.
    for (const auto& f : c.faults) w.fx.add_fault(f);
    CaptureSink out;
    w.run(t._shutdown());
    std::vector<std::string> shutdown_lines;
    for (const auto& l : unstamped_lines(out)) {
      const auto at = l.find("[SHUTDOWN]");
      if (at != std::string::npos) shutdown_lines.push_back(l.substr(at));
    }
    // The exact count makes an unexpected extra line fail, such as a success message after a
    // refused close, and keeps the loop below within bounds.
    ASSERT_EQ(shutdown_lines.size(), c.lines.size()) << c.name << ": " << ::testing::PrintToString(shutdown_lines);
    for (std::size_t i = 0; i < c.lines.size(); ++i)
      EXPECT_EQ(shutdown_lines[i].rfind(c.lines[i], 0), 0u) << c.name << ": " << shutdown_lines[i];
    EXPECT_EQ(w.journal_rows().size(), c.journaled ? 1u : 0u) << c.name;
    EXPECT_EQ(ExchangeWorld::entry_state_exists(), c.state_kept) << c.name;
    const auto lines = unstamped_lines(out);
    ASSERT_FALSE(lines.empty()) << c.name;
    EXPECT_EQ(lines.back(), "Shutdown complete.") << c.name;
    // Dropping the entry state is only right when both legs are flat, so the two are checked
    // together.
    if (!c.state_kept) {
      EXPECT_EQ(w.fx.position("BTCUSDT").amount, 0.0) << c.name;
      EXPECT_EQ(w.fx.position("ETHUSDT").amount, 0.0) << c.name;
    }
  }
}

}  // namespace
}  // namespace orvane
