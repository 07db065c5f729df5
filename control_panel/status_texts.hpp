#pragma once
// The dashboard's rules, apart from any widget: the texts the status-record
// reader makes from the trader's status record, the ratio it feeds to the
// chart, the log filter and the clock text.

#include <array>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orvane::control_panel {

// The nine texts the UI refresh shows, and the two prices as numbers.
struct StatusTexts {
  std::string status;         // live_status_shm
  std::string mark_a;         // live_btc
  std::string mark_b;         // live_eth
  std::string sym_a;          // live_sym_a
  std::string sym_b;          // live_sym_b
  // The legs as the record names them ("BTC/USDT:USDT"); empty when absent.
  std::string leg_a;          // live_leg_a
  std::string leg_b;          // live_leg_b
  std::string z_score;        // live_z_score
  std::string anchored_z;     // live_anchored_z
  std::string pnl;            // live_pnl
  std::string wallet_advice;  // wallet_advice
  double mark_a_value = 0.0;
  double mark_b_value = 0.0;
};

// The texts of one record (a map). A key that is absent takes its default;
// a key that holds a value of the wrong kind (a price that is not a number,
// a symbol that is not a text) throws std::invalid_argument, and the reader
// then lets go of its block.
StatusTexts status_texts(const nlohmann::ordered_json& record);

// "+1.23" / "-0.00" when |z| is above 0.0001, else "Gathering Data...".
std::string z_text(double z);
// "$+0.00", "$-3.60".
std::string pnl_text(double pnl);
// The symbol with every "/USDT:USDT" removed.
std::string short_symbol(std::string symbol);
// The chart's value for one record: mark_a / mark_b while mark_b is above 0.
std::optional<double> ratio_sample(double mark_a, double mark_b);

// Items of the trader's output that the log view leaves out: any whose
// lower-case form contains one of these, also inside a longer word, except
// the line that says why the trader ended ("CRITICAL ERROR IN TRADER: ").
inline constexpr std::array<std::string_view, 19> kLogFilterWords{
    "z-score", "half-life", "mean",     "deviation", "ratio",    "kalman",   "zscore",
    "shm",     "math",      "z=",       "dynz",      "decay",    "hedge",    "hold",
    "corrmin", "sizing",    "notional", "stoploss",  "profile"};
bool log_item_hidden(std::string_view item);

// "%I:%M %p\n%b %d, %Y" with the C locale's English names, whatever the
// user's locale: "03:07 PM\nJan 05, 2026".
std::string clock_text(const std::tm& local);
// The local time of an instant (seconds since the epoch).
std::tm local_time(double wall_seconds);

}  // namespace orvane::control_panel
