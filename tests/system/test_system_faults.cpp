// The faults a user meets, on the running system: a worker killed with
// kill -9, market streams that go silent, a REST side that answers 5xx, 429
// and nothing at all for a while, and exchange errors that echo the signed
// request. Every run ends with the secret scan of its whole folder (the
// fixture's TearDown).

#include <signal.h>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/shared_memory.hpp"
#include "tests/system/system_harness.hpp"

namespace orvane::systest {
namespace {

double wall_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + what.size())) ++n;
  return n;
}

bool is_entry(const std::vector<std::string>& row) { return row.size() > 2 && row[2].rfind("ENTRY_", 0) == 0; }

// Journal rows after the header: entries and closes.
struct JournalCounts {
  std::size_t entries = 0;
  std::size_t closes = 0;
};
JournalCounts journal_counts(const std::vector<std::vector<std::string>>& rows) {
  JournalCounts c;
  for (std::size_t i = 1; i < rows.size(); ++i) (is_entry(rows[i]) ? c.entries : c.closes)++;
  return c;
}

double record_ts(const std::optional<Json>& r) { return r ? r->value("ts", 0.0) : 0.0; }

// kill -9 of the trader while it holds a spread: the next trader adopts the
// position from its entry-state file and closes it once.
TEST_F(SystemTest, TraderKilledInASpreadIsAdoptedAndClosedOnce) {
  run.start_fakes();
  run.start_recorder();
  Process& first = run.start_trader();
  ASSERT_TRUE(run.wait_scanning());
  ASSERT_TRUE(run.enter_short_spread());

  const std::string state_before = read_text(run.app() / "data" / "entry_state.json");
  const double btc = run.position("BTCUSDT"), eth = run.position("ETHUSDT");
  run.kill9(first);
  const double killed_at = wall_now();
  EXPECT_EQ(read_text(run.app() / "data" / "entry_state.json"), state_before);
  EXPECT_EQ(run.position("BTCUSDT"), btc);
  EXPECT_EQ(run.position("ETHUSDT"), eth);

  Process& second = run.start_trader();
  ASSERT_TRUE(run.wait_until("the new trader adopts the position", [&] {
    return second.output().find("[BOOTSTRAP] Auto-adopted open position from disk.") != std::string::npos;
  }));
  ASSERT_TRUE(run.wait_until("the new trader's status record says IN SPREAD", [&] {
    const auto s = run.status_record();
    return s && s->value("ts", 0.0) > killed_at && s->value("status", "") == "IN SPREAD";
  }));
  EXPECT_EQ(run.status_record().value()["position_direction"], -1);

  ASSERT_TRUE(run.exit_spread());
  const auto counts = journal_counts(run.journal());
  EXPECT_EQ(counts.entries, 1u);
  EXPECT_EQ(counts.closes, 1u) << "the adopted spread must be closed exactly once";
  EXPECT_EQ(run.position("BTCUSDT"), 0.0);
  EXPECT_EQ(run.position("ETHUSDT"), 0.0);
  const std::string out = second.output();
  EXPECT_EQ(out.find("Orphan Position Detected"), std::string::npos) << out;
  EXPECT_EQ(out.find("MANUAL CLOSE"), std::string::npos) << out;
  // The adopted spread went on being watched, then closed.
  EXPECT_NE(out.find("[PAIRS EXIT] DYNAMIC_Z_REVERSION"), std::string::npos) << out;
}

// kill -9 of the recorder. Alone, it leaves a block name that nobody holds:
// no side takes it for a live block, and a reader finds no record in it. With
// a trader holding the block, the block lives on with its last record (as a
// block does while a process holds it): the trader keeps exporting its
// status, and the next recorder attaches to the block and feeds it again.
TEST_F(SystemTest, KilledRecorderIsReplacedAndTheTraderCarriesOn) {
  run.start_fakes();

  Process& first = run.start_recorder();
  ASSERT_TRUE(run.wait_until("the first recorder publishes", [&] { return run.market_record().has_value(); }));
  EXPECT_TRUE(platform::held_block_exists(run.market_block()));
  run.kill9(first);
  EXPECT_FALSE(platform::held_block_exists(run.market_block())) << "the killed recorder's block still counts as held";
  EXPECT_FALSE(run.market_record().has_value()) << "a reader found the killed recorder's record";

  Process& second = run.start_recorder();
  Process& trader = run.start_trader();
  ASSERT_TRUE(run.wait_scanning());
  EXPECT_EQ(second.output().find("SHM exists, attaching to existing..."), std::string::npos)
      << "the second recorder should have made a new block";

  const double last_published = record_ts(run.market_record());
  const std::size_t trader_output_before = trader.output().size();
  run.kill9(second);
  const double killed_at = wall_now();
  EXPECT_TRUE(platform::held_block_exists(run.market_block())) << "the trader holds the block";

  // The third recorder needs 120 frames (12 s at the least) before it
  // publishes; meanwhile the trader goes on with the record it holds. A new
  // mark of leg A (well inside the entry threshold) comes only through the
  // new recorder.
  Process& third = run.start_recorder();
  const double btc = 60060.0;
  run.move_market({btc, run.market().eth});
  ASSERT_TRUE(run.wait_until("the trader exports its status without a recorder", [&] {
    const auto s = run.status_record();
    return s && s->value("ts", 0.0) > killed_at + 1.0;
  }));
  EXPECT_EQ(record_ts(run.market_record()), last_published) << "nobody should publish while no recorder is ready";
  EXPECT_EQ(trader.output().find("SHM unavailable", trader_output_before), std::string::npos)
      << "the block the trader holds kept its last record";

  ASSERT_TRUE(run.wait_until("the third recorder publishes into the block the trader holds", [&] {
    return record_ts(run.market_record()) > last_published;
  }));
  EXPECT_NE(third.output().find("SHM exists, attaching to existing..."), std::string::npos) << third.describe();
  ASSERT_TRUE(run.wait_until("the trader's status shows the new recorder's mark", [&] {
    const auto s = run.status_record();
    return s && std::fabs(s->value("mark_a", 0.0) - btc) < btc * 2e-4;
  }));
  EXPECT_EQ(run.status_record().value()["status"], "SCANNING");
  EXPECT_TRUE(trader.running());
}

// The market streams go silent with their connections open: the recorder's
// receive deadline ends both connections, it connects again, and publication
// resumes once messages flow.
TEST_F(SystemTest, SilentStreamsAreReconnectedAndPublicationResumes) {
  run.start_fakes();
  Process& recorder = run.start_recorder();
  ASSERT_TRUE(run.wait_until("the recorder publishes", [&] { return run.market_record().has_value(); }));

  const Json before = run.stream_stats()["connections"];
  EXPECT_EQ(before["public"], 1);
  EXPECT_EQ(before["market"], 1);
  run.set_streams_silent(true);
  const double silent_since = wall_now();
  ASSERT_TRUE(run.wait_until("both routes are connected again", [&] {
    const Json now = run.stream_stats()["connections"];
    return now["public"] > before["public"] && now["market"] > before["market"];
  }));
  EXPECT_NE(recorder.output().find("WS error/reconnect: WS watchdog timeout"), std::string::npos)
      << recorder.describe();
  // Nothing new was published while the streams were silent.
  EXPECT_LT(record_ts(run.market_record()), silent_since + 0.5);

  run.set_streams_silent(false);
  const double resumed_at = wall_now();
  ASSERT_TRUE(run.wait_until("publication resumes", [&] { return record_ts(run.market_record()) > resumed_at; }));
  EXPECT_TRUE(recorder.running());
}

// The REST side fails for a while: depth snapshots answer 503, a leverage
// call 429 with Retry-After, the trader's balance read gets no answer within
// the client's time-out, then orders answer 503 and 429, cancels 502 and the
// exit's position reads 500. Both workers carry on, and the trade goes
// through once the faults are spent.
TEST_F(SystemTest, RestFaultsAreSurvivedAndOrdersGoThroughAfterwards) {
  run.start_fakes();
  const auto too_many = [](const char* method, const char* path, const char* msg, int times) {
    return Json{{"method", method}, {"path", path},       {"status", 429},
                {"code", -1003},    {"msg", msg},         {"retry_after", 1}, {"times", times}};
  };
  run.add_fault({{"method", "GET"}, {"path", "/fapi/v1/depth"}, {"status", 503}, {"times", 2}});
  run.add_fault(too_many("POST", "/fapi/v1/leverage", "Too many requests; current limit is 2400 requests per minute.", 1));
  // Longer than the client's 20-s request time-out.
  run.add_fault({{"method", "GET"}, {"path", "/fapi/v3/account"}, {"delay_ms", 21000}, {"pass_through", true}});
  Process& recorder = run.start_recorder();
  Process& trader = run.start_trader();
  ASSERT_TRUE(run.wait_scanning());
  EXPECT_NE(recorder.output().find("Initial snapshot failed"), std::string::npos) << recorder.describe();
  EXPECT_NE(trader.output().find("[RECONCILE] Failed to fetch positions: "), std::string::npos) << trader.describe();

  run.add_fault({{"method", "POST"}, {"path", "/fapi/v1/order"}, {"status", 503}, {"times", 2}});
  run.add_fault(too_many("POST", "/fapi/v1/order", "Too many requests.", 2));
  run.add_fault({{"method", "DELETE"}, {"path", "/fapi/v1/allOpenOrders"}, {"status", 502}, {"times", 2}});
  ASSERT_TRUE(run.enter_short_spread());
  EXPECT_GE(count(trader.output(), "[ERROR] Entry execution aborted"), 2u) << trader.describe();

  std::vector<int> order_statuses;
  for (const Json& r : run.requests())
    if (r["method"] == "POST" && r["path"] == "/fapi/v1/order") order_statuses.push_back(r["status"].get<int>());
  const std::vector<int> expected = {503, 503, 429, 429, 200, 200};
  EXPECT_EQ(order_statuses, expected);

  run.add_fault({{"method", "GET"}, {"path", "/fapi/v3/positionRisk"}, {"status", 500}, {"times", 2}});
  ASSERT_TRUE(run.exit_spread());
  const std::string out = trader.output();
  EXPECT_TRUE(out.find("[PAIRS EXIT] fetch_position failed during chase") != std::string::npos ||
              out.find("[RECONCILE] Position check failed") != std::string::npos)
      << out;

  const auto counts = journal_counts(run.journal());
  EXPECT_EQ(counts.entries, 1u);
  EXPECT_EQ(counts.closes, 1u);
  EXPECT_EQ(run.position("BTCUSDT"), 0.0);
  EXPECT_EQ(run.position("ETHUSDT"), 0.0);
  EXPECT_TRUE(recorder.running());
  EXPECT_TRUE(trader.running());
  EXPECT_EQ(out.find("Loop error"), std::string::npos) << out;
}

// Exchange errors that echo the whole signed request (the key header, the
// query, the signature) into their message: the workers log the errors, and
// the scan at the end finds neither the secret, nor the key, nor any
// signature in any file, output, log or diagnostics record. The workers end
// by their own orderly shutdown here, so its lines are scanned too.
TEST_F(SystemTest, EchoedSignedRequestsLeaveNoSecretBehind) {
  run.start_fakes();
  const auto echo = [](const char* method, const char* path, int status, int times) {
    return Json{{"method", method}, {"path", path},         {"status", status},
                {"code", -1000},    {"echo_request", true}, {"times", times}};
  };
  run.add_fault(echo("POST", "/fapi/v1/leverage", 400, 2));
  run.add_fault(echo("GET", "/fapi/v3/account", 401, 1));
  Process& recorder = run.start_recorder();
  Process& trader = run.start_trader();
  ASSERT_TRUE(run.wait_scanning());

  run.add_fault(echo("POST", "/fapi/v1/order", 400, 2));
  run.add_fault(echo("DELETE", "/fapi/v1/allOpenOrders", 400, 2));
  ASSERT_TRUE(run.enter_short_spread());
  run.add_fault(echo("GET", "/fapi/v3/positionRisk", 500, 1));
  ASSERT_TRUE(run.exit_spread());

  trader.signal(SIGTERM);
  recorder.signal(SIGINT);
  EXPECT_TRUE(trader.wait_exit(30s).has_value()) << trader.describe();
  EXPECT_TRUE(recorder.wait_exit(30s).has_value()) << recorder.describe();

  // The echoed errors did reach the output (scrubbed); the fixture's scan
  // then looks for the secrets everywhere.
  const std::string out = run.trader_output();
  for (const char* echoed : {"echo POST /fapi/v1/order", "echo GET /fapi/v3/account", "echo GET /fapi/v3/positionRisk"})
    EXPECT_NE(out.find(echoed), std::string::npos) << echoed << "\n" << out;
  EXPECT_NE(out.find("Shutdown complete."), std::string::npos) << out;
}

}  // namespace
}  // namespace orvane::systest
