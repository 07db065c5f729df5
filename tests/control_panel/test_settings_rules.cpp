// The strategy page's decisions without a window: the pair-change limit,
// the hard cap, the sizing tiers and the exchange's symbol list.

#include "control_panel/settings_rules.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace orvane::control_panel {
namespace {

// Calls the free functions behind the strategy page with plain values and compares their results,
// so no window, network or clock is involved. The tests share no state and can run in any order.
// Pair changes and sizing are tabled, and each row's name is printed when it fails. The sizing
// table sends one notional and wallet down two paths, the percentage used by the save and the one
// shown by the check, because the two differ when the wallet is zero or negative.
TEST(SettingsRules, PairChangeLimit) {
  struct Case {
    const char* name;
    std::string a, b;
    std::optional<std::string> loaded_a, loaded_b;
    std::optional<double> last;
    double now;
    bool changed, refused;
    // Whole seconds left of the 300, rounded down: 0.5 s after a change leaves 299.5, so 299. At
    // 299.5 s it is 0 while the change is still refused, so a zero wait does not mean accepted. A
    // clock 100 s behind gives 300 + 100 = 400.
    int wait;
  };
  const std::string A = "BTC/USDT:USDT", B = "ETH/USDT:USDT", S = "SOL/USDT:USDT";
  const Case cases[] = {
      {"nothing loaded: a change, always accepted", A, B, {}, {}, {}, 1750000000.0, true, false, 0},
      {"same pair", A, B, A, B, 1750000000.0, 1750000000.5, false, false, 0},
      {"leg B alone changed, no change before", A, S, A, B, {}, 1750000000.0, true, false, 0},
      {"0.5 s after a change", S, B, A, B, 1000.0, 1000.5, true, true, 299},
      {"299.5 s after", S, B, A, B, 1000.0, 1299.5, true, true, 0},
      {"300 s after", S, B, A, B, 1000.0, 1300.0, true, false, 0},
      {"clock stepped back", S, B, A, B, 1000.0, 900.0, true, true, 400},
  };
  for (const auto& c : cases) {
    const PairChange r = check_pair_change(c.a, c.b, c.loaded_a, c.loaded_b, c.last, c.now);
    EXPECT_EQ(r.changed, c.changed) << c.name;
    EXPECT_EQ(r.refused, c.refused) << c.name;
    EXPECT_EQ(r.wait_seconds, c.wait) << c.name;
  }
  EXPECT_EQ(rate_limit_text(299),
            "Binance API Protection: You can only change trading pairs once every 5 minutes.\nPlease wait 299 seconds.");
}

TEST(SettingsRules, HedgeRatioFromTheRiskMode) {
  EXPECT_EQ(hedge_ratio_for_risk_mode("Pure Neutral (Hedge 1.0)"), 1.0);
  EXPECT_EQ(hedge_ratio_for_risk_mode("Conservative (Hedge 0.5)"), 0.5);
  // A text naming no known mode falls back to the 0.5 ratio.
  EXPECT_EQ(hedge_ratio_for_risk_mode(""), 0.5);
}

TEST(SettingsRules, HardCapAndSizingTiers) {
  struct Case {
    const char* name;
    double notional, wallet;
    // A percentage: 160 * 0.4 = 64, and 64 of a 1000 wallet is 6.4.
    double cap_usage;  // what the save sees
    bool refused;
    std::string sizing;  // what the sizing check shows
    SizingTier tier;
  };
  // Both limits belong to the lower tier: exactly 80 is safe and exactly 95 still saves. The tier
  // comes from the unrounded figure, so 80.05 is caution although its text reads 80.0%.
  const Case cases[] = {
      {"example", 160, 1000, 6.4, false, "Wallet: $1000.00 | Usage: 6.4% (SAFE TIER)", SizingTier::safe},
      {"80.0 is safe", 20000, 10000, 80.0, false, "Wallet: $10000.00 | Usage: 80.0% (SAFE TIER)", SizingTier::safe},
      {"80.05 is caution", 20012.5, 10000, 80.05, false, "Wallet: $10000.00 | Usage: 80.0% (CAUTION TIER)",
       SizingTier::caution},
      {"95.0 is caution and saves", 23750, 10000, 95.0, false, "Wallet: $10000.00 | Usage: 95.0% (CAUTION TIER)",
       SizingTier::caution},
      {"95.05 is blocked", 23762.5, 10000, 95.05, true,
       "Wallet: $10000.00 | Usage: 95.0% (BLOCKED: Exceeds 95% Hard Cap)", SizingTier::blocked},
      {"wallet 0: the save passes, the check blocks", 160, 0, 0.0, false,
       "Wallet: $0.00 | Usage: 999.0% (BLOCKED: Exceeds 95% Hard Cap)", SizingTier::blocked},
      {"negative wallet", 160, -5, 0.0, false, "Wallet: $-5.00 | Usage: 999.0% (BLOCKED: Exceeds 95% Hard Cap)",
       SizingTier::blocked},
      {"empty notional", sizing_notional(""), 1000, 0.0, false, "Wallet: $1000.00 | Usage: 0.0% (SAFE TIER)",
       SizingTier::safe},
      {"no thousands separators", 1e6, 1234567.891, 400000.0 / 1234567.891 * 100, false,
       "Wallet: $1234567.89 | Usage: 32.4% (SAFE TIER)", SizingTier::safe},
  };
  for (const auto& c : cases) {
    // With no positive wallet this gives 0, which passes the cap, while sizing_usage gives 999,
    // which blocks.
    const double cap = hard_cap_usage(c.notional, c.wallet);
    EXPECT_DOUBLE_EQ(cap, c.cap_usage) << c.name;
    EXPECT_EQ(hard_cap_exceeded(cap), c.refused) << c.name;
    const double usage = sizing_usage(c.notional, c.wallet);
    EXPECT_EQ(sizing_tier(usage), c.tier) << c.name;
    EXPECT_EQ(sizing_text(c.wallet, usage), c.sizing) << c.name;
  }
  EXPECT_EQ(hard_cap_text(128.0),
            "You are attempting to use 128.0% of your wallet capacity.\nThe maximum allowed is 95%.\nPlease lower your "
            "Notional Per Leg or contact the developer for 100% margin overrides.");
  // Text that is no number counts as 0 instead of raising an error; the next line shows that outer
  // spaces and underscores between digits are accepted.
  EXPECT_EQ(sizing_notional("abc"), 0.0);
  EXPECT_EQ(sizing_notional(" 1_000 "), 1000.0);
}

TEST(SettingsRules, WalletFromTheBalance) {
  using J = nlohmann::ordered_json;
  EXPECT_EQ(usdt_total(J::parse(R"({"USDT":{"total":1234.5,"free":1000}})")), 1234.5);
  // A missing asset or a missing total means an empty wallet, 0.0. A total that is null, or a
  // reply that is not an object, throws instead, so a malformed reply is not mistaken for no
  // money.
  EXPECT_EQ(usdt_total(J::parse(R"({"BNB":{"total":3}})")), 0.0);
  EXPECT_EQ(usdt_total(J::parse(R"({"USDT":{"free":3}})")), 0.0);
  EXPECT_THROW(usdt_total(J::parse(R"({"USDT":{"total":null}})")), std::runtime_error);
  EXPECT_THROW(usdt_total(J::parse(R"([])")), std::runtime_error);
}

TEST(SettingsRules, UsdtPerpetualSymbols) {
  const auto info = nlohmann::json::parse(R"({"symbols":[
    {"symbol":"ETHUSDT","contractType":"PERPETUAL","quoteAsset":"USDT"},
    {"symbol":"BTCUSDT_250627","contractType":"CURRENT_QUARTER","quoteAsset":"USDT"},
    {"symbol":"1000PEPEUSDT","contractType":"PERPETUAL","quoteAsset":"USDT"},
    {"symbol":"BTCUSDC","contractType":"PERPETUAL","quoteAsset":"USDC"},
    {"symbol":"BTCUSDT","contractType":"PERPETUAL","quoteAsset":"USDT"},
    {"symbol":"USDTUSDT","contractType":"PERPETUAL","quoteAsset":"USDT"},
    {"symbol":"aUSDT","contractType":"PERPETUAL","quoteAsset":"USDT"}]})");
  // The quarterly contract and the USDC pair are dropped, and the rest is sorted by byte value:
  // "/" before digits, digits before capitals, capitals before "a". Both USDT parts of USDTUSDT
  // are replaced, hence the first entry.
  EXPECT_EQ(usdt_perpetual_symbols(info),
            (std::vector<std::string>{"/USDT:USDT/USDT:USDT", "1000PEPE/USDT:USDT", "BTC/USDT:USDT", "ETH/USDT:USDT",
                                      "a/USDT:USDT"}));
  EXPECT_TRUE(usdt_perpetual_symbols(nlohmann::json::parse(R"({"symbols":[]})")).empty());
  // An empty list is a valid answer, but a reply without "symbols", or an entry lacking its
  // contract type, throws.
  EXPECT_ANY_THROW(usdt_perpetual_symbols(nlohmann::json::parse(R"({"code":-1})")));
  EXPECT_ANY_THROW(usdt_perpetual_symbols(nlohmann::json::parse(R"({"symbols":[{"symbol":"XUSDT"}]})")));
}

}  // namespace
}  // namespace orvane::control_panel
