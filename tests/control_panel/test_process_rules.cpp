// The decisions of process control, without a window.

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "control_panel/process_rules.hpp"

namespace orvane::test {
namespace {

using control_panel::ToggleAction;

// The decision needs both inputs. A stopped trader starts whatever its status says, and a running
// one leads to a question only when the status contains the exact text "IN SPREAD".
TEST(ProcessRules, StartStopButtonAsksOnlyWhileTheTraderReportsASpread) {
  struct Case {
    const char* name;
    bool running;
    const char* status;
    ToggleAction expected;
  };
  // The match is a case-sensitive substring test: "LIVE IN SPREAD (short)" asks, while "in spread"
  // simply stops.
  const Case cases[] = {
      {"stopped", false, "STOPPED", ToggleAction::start},
      {"stopped with a stale spread status", false, "IN SPREAD", ToggleAction::start},
      {"running, scanning", true, "SCANNING", ToggleAction::stop},
      {"running, nothing read yet", true, "STOPPED", ToggleAction::stop},
      {"running, in spread", true, "IN SPREAD", ToggleAction::ask_active_trade},
      {"running, spread inside a longer status", true, "LIVE IN SPREAD (short)", ToggleAction::ask_active_trade},
      {"running, other letter case", true, "in spread", ToggleAction::stop},
  };
  for (const auto& c : cases) EXPECT_EQ(control_panel::toggle_action(c.running, c.status), c.expected) << c.name;
}

// A positionAmt in the record outranks contracts, and its zero still counts as an answer, so no
// order follows from contracts 2. With contracts alone the side text gives the sign, in either
// letter case: 0.2 with "SHORT" is bought back. The printed size drops the sign, so -0.5 prints as
// 0.5.
TEST(ProcessRules, CloseOrderTakesTheOppositeSideOfTheSignedSize) {
  struct Case {
    const char* name;
    const char* record;
    std::optional<std::string> line;  // nothing: no order
  };
  const Case cases[] = {
      {"long by contracts", R"({"symbol": "BTC/USDT:USDT", "contracts": 0.01, "side": "long"})",
       "Force closing 0.01 of BTC/USDT:USDT (sell)"},
      {"short by contracts", R"({"symbol": "ETH/USDT:USDT", "contracts": 0.2, "side": "SHORT"})",
       "Force closing 0.2 of ETH/USDT:USDT (buy)"},
      {"signed positionAmt at the top", R"({"symbol": "SOL/USDT:USDT", "positionAmt": -0.5, "side": "short"})",
       "Force closing 0.5 of SOL/USDT:USDT (buy)"},
      {"positionAmt as text wins over contracts",
       R"({"symbol": "BNB/USDT:USDT", "positionAmt": "1", "contracts": 7, "side": "long"})",
       "Force closing 1.0 of BNB/USDT:USDT (sell)"},
      {"positionAmt zero wins over contracts", R"({"symbol": "BTC/USDT:USDT", "positionAmt": 0, "contracts": 2})",
       std::nullopt},
      {"flat record", R"({"symbol": "BTC/USDT:USDT", "contracts": 0.0, "side": null})", std::nullopt},
      {"size missing", R"({"symbol": "BTC/USDT:USDT", "contracts": null})", std::nullopt},
      {"empty record", R"({})", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto order = control_panel::close_order_for(exchange::Json::parse(c.record));
    // Presence is compared with ASSERT because the next step dereferences both optionals; a
    // mismatch ends the test before an empty one is read.
    ASSERT_EQ(order.has_value(), c.line.has_value()) << c.name;
    if (order) {
      EXPECT_EQ(control_panel::force_closing_line(*order), *c.line) << c.name;
    }
  }
  // Text that is not a number throws, unlike a null or missing size, which just means no order.
  EXPECT_THROW(control_panel::close_order_for(exchange::Json::parse(R"({"symbol": "X", "contracts": "abc"})")),
               std::invalid_argument);
}

}  // namespace
}  // namespace orvane::test
