#pragma once
// The strategy page's decisions, without widgets: the pair-change limit, the
// hard cap of a save, the tiers of the wallet sizing check and the symbol
// list of the exchange.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvane::control_panel {

// One accepted change of the traded pair per this many seconds.
inline constexpr double kPairChangeIntervalSec = 300.0;
// Margin usage, in percent of the USDT wallet, above which a save is refused.
inline constexpr double kHardCapPercent = 95.0;
// The sizing check's safe tier ends here.
inline constexpr double kSafeTierPercent = 80.0;
// Both legs are margined at this leverage.
inline constexpr double kSizingLeverage = 5.0;
// The sizing check's usage at a wallet of 0 or below.
inline constexpr double kNoWalletUsage = 999.0;
// Deadline of the balance request of the hard cap and of the sizing check:
// the time-out the window always gave its exchange requests.
inline constexpr std::chrono::milliseconds kBalanceTimeout{10000};

struct PairChange {
  bool changed = false;
  // Refused: `wait_seconds` is what the dialog asks the user to wait.
  bool refused = false;
  int wait_seconds = 0;
};

// The pair (a, b) against the pair last loaded or accepted (unset = ""), at
// wall time `now`, the last accepted change at `last_change` (unset = 0).
PairChange check_pair_change(const std::string& a, const std::string& b, const std::optional<std::string>& loaded_a,
                             const std::optional<std::string>& loaded_b, std::optional<double> last_change, double now);
// The "Rate Limit Error" dialog's text.
std::string rate_limit_text(int wait_seconds);

// 1.0 when the risk-mode text contains "1.0", else 0.5.
double hedge_ratio_for_risk_mode(std::string_view risk_mode);

// Margin of two legs of `notional` each at the sizing leverage.
double margin_for(double notional);
// The save's usage: 0 at a wallet of 0 or below.
double hard_cap_usage(double notional, double wallet);
bool hard_cap_exceeded(double usage);
// The "Hard Cap Exceeded" dialog's text.
std::string hard_cap_text(double usage);

// An entry of the strategy page whose text no settings file may hold.
struct RefusedEntry {
  std::string field;   // the entry's caption, as the page shows it
  std::string text;    // what the entry holds
  std::string reason;  // for the printed line: "could not convert string to float: 'abc'"
  std::string wanted;  // what the entry must hold: "a number above 0."
};
// The first entry a save refuses: a notional that is not a finite number
// above 0, a z threshold that is not empty and not a finite number above 0.
// Nothing when both can be written.
std::optional<RefusedEntry> refused_entry(std::string_view notional_text, std::string_view z_text);
// The first leg that is not in the exchange's symbol list `listed`;
// nothing when both are, or when the list is not known (null).
std::optional<RefusedEntry> unlisted_leg(const std::string& leg_a, const std::string& leg_b,
                                         const std::vector<std::string>* listed);
// The "Settings Not Saved" dialog's text: the field and the value.
std::string refused_entry_text(const RefusedEntry& refused);

// The `total` of USDT in a balance map as a real; 0.0 when either is absent.
// Throws std::runtime_error for a total that is not a number.
double usdt_total(const nlohmann::ordered_json& balance);

enum class SizingTier { safe, caution, blocked };
// The sizing check's usage: 999 at a wallet of 0 or below.
double sizing_usage(double notional, double wallet);
SizingTier sizing_tier(double usage);
// "Wallet: $1000.00 | Usage: 6.4% (SAFE TIER)".
std::string sizing_text(double wallet, double usage);
// The notional entry as the sizing check reads it: not a number = 0.0.
double sizing_notional(std::string_view text);

inline constexpr std::string_view kMissingKeysText = "Missing API Keys! Cannot verify limits.";
inline constexpr std::string_view kFetchingText = "Fetching wallet balance from Binance...";
inline constexpr std::string_view kBalanceErrorPrefix = "Error fetching balance: ";

// The exchange's USDT-margined perpetual symbols from an exchangeInfo
// answer, in unified form ("BTCUSDT" -> "BTC/USDT:USDT"), sorted by
// character code. Throws for an answer without the expected keys.
std::vector<std::string> usdt_perpetual_symbols(const nlohmann::json& exchange_info);

}  // namespace orvane::control_panel
