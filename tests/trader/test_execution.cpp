// Order execution against the fake exchange: what the resting entry does
// with the fills it finds after the rest, and what the spread close sends and
// answers.

#include <gtest/gtest.h>

#include "tests/trader/exchange_world.hpp"

namespace orvane {
namespace {

using test::CaptureSink;
using test::ExchangeWorld;
using test::kLegB;
using test::sent;
using test::SentOrder;
using test::unstamped_lines;

constexpr double kMarkA = 59730.61;

std::vector<std::string> exec_lines(const CaptureSink& out) {
  std::vector<std::string> lines;
  for (const auto& l : unstamped_lines(out))
    if (l.rfind("[EXEC]", 0) == 0 || l.rfind("[ERROR]", 0) == 0 || l.rfind("[WARN]", 0) == 0) lines.push_back(l);
  return lines;
}

// Long spread at 59730.61 / 3000 with 160 per leg and hedge 0.5: leg A buys
// 0.002, leg B sells 0.106. The books decide what fills at once; what is
// missing after the rest is completed at market unless it is dust against
// the leg (at most 5 % of it).
TEST(RestingEntry, FillsTopUpsAndDust) {
  using Book = std::pair<std::vector<fake::Level>, std::vector<fake::Level>>;
  struct Case {
    const char* name;
    Book btc, eth;
    std::vector<std::string> middle;  // the lines between "Sending" and "Real fills"
    std::vector<SentOrder> top_ups;
    double amount_a, amount_b;
  };
  const Book btc_fills{{{59600.0, 1.0}}, {{59700.0, 1.0}}};
  const Book btc_rests{{{50000.0, 1.0}}, {{70000.0, 1.0}}};
  const Book eth_fills{{{3000.0, 1.0}}, {{3001.0, 1.0}}};
  const Case cases[] = {
      {"both legs fill within the rest", btc_fills, eth_fills, {}, {}, 0.002, -0.106},
      {"leg A rests unfilled: all of it at market", btc_rests, eth_fills,
       {"[EXEC] BTC/USDT:USDT partial fill. Taker fallback for 0.002000"},
       {{"BTCUSDT", "BUY", "MARKET", "0.002", std::nullopt, std::nullopt, "false", std::nullopt}}, 0.002, -0.106},
      {"leg B misses 0.004 of 0.106: dust", btc_fills, {{{3000.0, 0.102}, {2900.0, 5.0}}, {{3001.0, 1.0}}},
       {"[EXEC] ETH/USDT:USDT dust (12.00 USD / 0.004000 qty) below min \u2014 skipping."}, {}, 0.002, -0.102},
  };
  for (const auto& c : cases) {
    ExchangeWorld w;
    PairsTrader& t = w.trader();
    w.fx.set_book("BTCUSDT", c.btc.first, c.btc.second);
    w.fx.set_book("ETHUSDT", c.eth.first, c.eth.second);
    t.open_position = true;
    t.position_direction = 1;
    t.entry_mark_a = kMarkA;
    t.entry_mark_b = kLegB;
    CaptureSink out;
    w.run(t._execute_entry_resting(1, kMarkA, kLegB));

    std::vector<std::string> expected{"[EXEC] Sending Post-Only Limit orders for BTC/USDT:USDT and ETH/USDT:USDT"};
    expected.insert(expected.end(), c.middle.begin(), c.middle.end());
    expected.push_back("[EXEC] Real fills: BTC/USDT:USDT=" + money(w.fx.position("BTCUSDT").entry_price) +
                       " | ETH/USDT:USDT=" + money(w.fx.position("ETHUSDT").entry_price));
    EXPECT_EQ(exec_lines(out), expected) << c.name;
    const auto orders = w.orders();
    ASSERT_EQ(orders.size(), 2 + c.top_ups.size()) << c.name;
    for (std::size_t i = 0; i < c.top_ups.size(); ++i) EXPECT_EQ(sent(orders[2 + i]), c.top_ups[i]) << c.name;
    EXPECT_DOUBLE_EQ(w.fx.position("BTCUSDT").amount, c.amount_a) << c.name;
    EXPECT_DOUBLE_EQ(w.fx.position("ETHUSDT").amount, c.amount_b) << c.name;
    EXPECT_DOUBLE_EQ(t.entry_mark_a, w.fx.position("BTCUSDT").entry_price) << c.name;
  }
}

// The positions cannot be read after the rest: the entry gives up, cancels
// and tries the spread close (which cannot read them either, and says so),
// then raises (its caller reverts) after saying why.
TEST(RestingEntry, UnreadablePositionsAfterTheRestRaise) {
  ExchangeWorld w;
  PairsTrader& t = w.trader();
  w.quiet_books();
  t._entry_plan = w.run(t._plan_entry(kMarkA, kLegB));  // the legs read flat before
  ASSERT_TRUE(t._entry_plan->ok()) << t._entry_plan->refusal;
  w.fx.add_fault({.method = "GET", .path = "/fapi/v3/positionRisk", .times = -1, .http_status = 503, .code = -1001,
                  .msg = "Internal error."});
  CaptureSink out;
  EXPECT_THROW(w.run(t._execute_entry_resting(-1, kMarkA, kLegB)), exchange::Error);
  const auto lines = exec_lines(out);
  ASSERT_EQ(lines.size(), 5u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[1].rfind("[EXEC] Reconcile fetch failed: ", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2], "[EXEC] Entry abandoned: cancelling both legs' orders and closing whatever filled.");
  EXPECT_EQ(lines[3].rfind("[EXEC] Failed to fetch position in emergency close: ", 0), 0u) << lines[3];
  EXPECT_EQ(lines[4], "[EXEC] What filled could not be closed now; the orphan check closes it within 60 s.");
  // A short spread: leg A sold, leg B bought; both cancelled after the rest.
  EXPECT_EQ(sent(w.orders("BTCUSDT").at(0)).side, "SELL");
  EXPECT_EQ(sent(w.orders("ETHUSDT").at(0)).side, "BUY");
  EXPECT_TRUE(w.fx.open_orders().empty());
}

TEST(SpreadClose, WhatItSendsAndAnswers) {
  struct Case {
    const char* name;
    int direction;
    double btc, eth;                  // positions on the exchange
    std::optional<fake::Fault> fault;
    bool answer;
    std::vector<SentOrder> orders;    // in symbol order
    std::optional<std::string> line;  // the one [EXEC] line, by its start
    std::size_t requests;             // everything sent to the exchange
  };
  const SentOrder sell_a{"BTCUSDT", "SELL", "MARKET", "0.002", std::nullopt, std::nullopt, "true", std::nullopt};
  const SentOrder buy_b{"ETHUSDT", "BUY", "MARKET", "0.106", std::nullopt, std::nullopt, "true", std::nullopt};
  const fake::Fault refused{.method = "POST", .path = "/fapi/v1/order", .code = -2022, .msg = "ReduceOnly Order is rejected."};
  const fake::Fault unreadable{.method = "GET", .path = "/fapi/v3/positionRisk", .http_status = 503, .code = -1001,
                               .msg = "Internal error."};
  const fake::Fault expired{.method = "POST", .path = "/fapi/v1/order", .params = {{"symbol", "ETHUSDT"}},
                            .expire = true};
  // A close that went through is confirmed by a read of both legs 1 s later
  // and ends with both legs' orders cancelled. Legs that read flat are read
  // again 1 s later before nothing is sent.
  const Case cases[] = {
      {"both legs flat: nothing to send", 0, 0.0, 0.0, std::nullopt, true, {}, std::nullopt, 6},
      {"long A and short B close together", 0, 0.002, -0.106, std::nullopt, true, {sell_a, buy_b}, std::nullopt, 8},
      {"only the open leg is closed", 0, 0.0, -0.106, std::nullopt, true, {buy_b}, std::nullopt, 7},
      {"an order accepted that executes nothing: false", 0, 0.002, -0.106, expired, false, {sell_a, buy_b},
       "[EXEC] Close not confirmed: ETH/USDT:USDT still holds -0.106 after the market close.", 6},
      {"another direction sends nothing", 1, 0.002, -0.106, std::nullopt, true, {}, std::nullopt, 0},
      {"positions unreadable: false, nothing sent", 0, 0.002, -0.106, unreadable, false, {},
       "[EXEC] Failed to fetch position in emergency close: ", 1},
      {"a refused close order, its leg still held on the read after: false", 0, 0.002, -0.106, refused, false,
       {sell_a, buy_b}, "[EXEC] Market close order for ", 6},
  };
  for (const auto& c : cases) {
    ExchangeWorld w;
    PairsTrader& t = w.trader();
    w.quiet_books();
    w.fx.set_position("BTCUSDT", c.btc, 60000.0);
    w.fx.set_position("ETHUSDT", c.eth, 3000.0);
    if (c.fault) w.fx.add_fault(*c.fault);
    w.fx.clear_requests();
    CaptureSink out;
    EXPECT_EQ(w.run(t._execute_spread(c.direction, 60000.0, kLegB)), c.answer) << c.name;
    std::vector<SentOrder> orders;
    for (const auto& o : w.orders()) orders.push_back(sent(o));
    std::sort(orders.begin(), orders.end(), [](const SentOrder& x, const SentOrder& y) { return x.symbol < y.symbol; });
    EXPECT_EQ(orders, c.orders) << c.name;
    const auto lines = exec_lines(out);
    if (c.line) {
      ASSERT_EQ(lines.size(), 1u) << c.name;
      EXPECT_EQ(lines[0].rfind(*c.line, 0), 0u) << c.name << ": " << lines[0];
    } else {
      EXPECT_TRUE(lines.empty()) << c.name;
    }
    EXPECT_EQ(w.fx.requests().size(), c.requests) << c.name;
  }
}

}  // namespace
}  // namespace orvane
