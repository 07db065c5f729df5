/*
 * Decides, from plain values, whether the strategy page may change pairs or save, and words the
 * refusals; no state is kept between calls. Both capital checks rest on margin_for: a save goes
 * through hard_cap_usage, hard_cap_exceeded and hard_cap_text, the wallet check through
 * usdt_total, sizing_notional, sizing_usage and sizing_text. They share the 95% cap but treat a
 * wallet of 0 differently. Entries are tested by refused_entry and unlisted_leg, whose result
 * refused_entry_text turns into a message.
 */
#include "control_panel/settings_rules.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "infrastructure/text_format.hpp"
#include "infrastructure/user_settings.hpp"

namespace orvane::control_panel {
namespace {

constexpr char kNotionalField[] = "Notional Per Leg ($):";
constexpr char kZField[] = "Z-Score Entry Threshold (Optional Override):";
// The full stop belongs to the text: refused_entry_text goes straight on to a blank line after it.
constexpr char kNotionalWanted[] = "a number above 0.";
constexpr char kZWanted[] = "a number above 0. Leave it empty for 3.0.";

}  // namespace

PairChange check_pair_change(const std::string& a, const std::string& b, const std::optional<std::string>& loaded_a,
                             const std::optional<std::string>& loaded_b, std::optional<double> last_change,
                             double now) {
  PairChange r;
  // An unset loaded name counts as empty, so a first non-empty pair is already a change.
  r.changed = a != loaded_a.value_or("") || b != loaded_b.value_or("");
  if (!r.changed) return r;
  // An unset last_change means time 0, so with present-day epoch seconds the first change passes.
  // With last_change 1000 and now 1120, elapsed is 120 and the wait 180; at exactly 300 the change
  // is accepted. Storing the accepted pair and time is left to the caller.
  const double elapsed = now - last_change.value_or(0.0);
  if (elapsed < kPairChangeIntervalSec) {
    r.refused = true;
    // Truncated towards zero: 299.5 s after a change asks for 0 seconds.
    r.wait_seconds = static_cast<int>(std::trunc(kPairChangeIntervalSec - elapsed));
  }
  return r;
}

std::string rate_limit_text(int wait_seconds) {
  return "Binance API Protection: You can only change trading pairs once every 5 minutes.\nPlease wait " +
         std::to_string(wait_seconds) + " seconds.";
}

double hedge_ratio_for_risk_mode(std::string_view risk_mode) {
  return risk_mode.find("1.0") != std::string_view::npos ? 1.0 : 0.5;
}

double margin_for(double notional) { return notional * 2.0 / kSizingLeverage; }

double hard_cap_usage(double notional, double wallet) {
  // Notional 1000 needs 400 of margin, so a wallet of 500 gives 80. The guard avoids a division by
  // 0, and its 0 passes hard_cap_exceeded, where sizing_usage leads to the blocked tier.
  return wallet > 0 ? margin_for(notional) / wallet * 100 : 0.0;
}

// Strictly above: exactly 95 passes, in line with sizing_tier, which still calls 95 caution.
bool hard_cap_exceeded(double usage) { return usage > kHardCapPercent; }

std::string hard_cap_text(double usage) {
  // The 95 is spelled out here and in sizing_text, so a new kHardCapPercent means editing both
  // texts.
  return "You are attempting to use " + fixed(usage, 1) +
         "% of your wallet capacity.\nThe maximum allowed is 95%.\nPlease lower your Notional Per Leg or contact the "
         "developer for 100% margin overrides.";
}

std::optional<RefusedEntry> refused_entry(std::string_view notional_text, std::string_view z_text) {
  // Each value alone through the settings file's own check, the other one
  // at a value it takes.
  const auto refused = [](const char* field, const char* wanted, std::string_view text, double notional,
                          double z) -> std::optional<RefusedEntry> {
    try {
      UserSettings s;
      s.notional_per_leg = notional;
      s.z_entry_threshold = z;
      check_user_settings(s);
      return std::nullopt;
    } catch (const SettingsError& e) {
      // Only a SettingsError becomes a refusal; another exception type passes on to the caller.
      return RefusedEntry{field, std::string(text), e.what(), wanted};
    }
  };
  const auto not_a_number = [](const char* field, const char* wanted, std::string_view text) {
    return RefusedEntry{field, std::string(text), "could not convert string to float: '" + std::string(text) + "'",
                        wanted};
  };
  const auto notional = parse_py_float(notional_text);
  if (!notional) return not_a_number(kNotionalField, kNotionalWanted, notional_text);
  // 3.0 only fills the z slot here. When both entries are bad, the notional is the one reported,
  // because z is not read until it has passed.
  if (auto r = refused(kNotionalField, kNotionalWanted, notional_text, *notional, 3.0)) return r;
  if (z_text.empty()) return std::nullopt;
  const auto z = parse_py_float(z_text);
  if (!z) return not_a_number(kZField, kZWanted, z_text);
  // The notional has passed by now, so a refusal is put down to z.
  return refused(kZField, kZWanted, z_text, *notional, *z);
}

std::optional<RefusedEntry> unlisted_leg(const std::string& leg_a, const std::string& leg_b,
                                         const std::vector<std::string>* listed) {
  // Null skips the check, but an empty list is a known list and refuses leg_a.
  if (!listed) return std::nullopt;
  for (const auto& [field, leg] : {std::pair<const char*, const std::string&>{"Symbol A (USDT Perpetual):", leg_a},
                                   std::pair<const char*, const std::string&>{"Symbol B (USDT Perpetual):", leg_b}}) {
    // The match is exact, so a leg needs the list's own spelling: "BTCUSDT" is not found where the
    // list holds "BTC/USDT:USDT".
    if (std::find(listed->begin(), listed->end(), leg) == listed->end())
      return RefusedEntry{field, leg, "'" + leg + "' is not a USDT perpetual the exchange lists",
                          "a USDT perpetual the exchange lists."};
  }
  return std::nullopt;
}

std::string refused_entry_text(const RefusedEntry& refused) {
  return refused.field + " \"" + refused.text + "\" is not " + refused.wanted +
         "\n\nThe settings were not saved: the file keeps its previous values.";
}

double usdt_total(const nlohmann::ordered_json& balance) {
  if (!balance.is_object()) throw std::runtime_error("balance answer is not a map");
  const auto usdt = balance.find("USDT");
  if (usdt == balance.end()) return 0.0;
  if (!usdt->is_object()) throw std::runtime_error("USDT balance is not a map");
  const auto total = usdt->find("total");
  if (total == usdt->end()) return 0.0;
  // A total that is present but null or a quoted number ends here; only an absent key counts as 0.
  if (!total->is_number()) throw std::runtime_error("USDT total is not a number: " + total->dump());
  return total->get<double>();
}

double sizing_usage(double notional, double wallet) {
  return wallet > 0 ? margin_for(notional) / wallet * 100 : kNoWalletUsage;
}

SizingTier sizing_tier(double usage) {
  // Both limits are inclusive: 80 is safe, 95 is caution. NaN fails both comparisons and ends up
  // blocked.
  if (usage <= kSafeTierPercent) return SizingTier::safe;
  if (usage <= kHardCapPercent) return SizingTier::caution;
  return SizingTier::blocked;
}

std::string sizing_text(double wallet, double usage) {
  std::string ending;
  // The tier comes from the unrounded usage, so 80.04 reads "80.0% (CAUTION TIER)".
  switch (sizing_tier(usage)) {
    case SizingTier::safe: ending = "% (SAFE TIER)"; break;
    case SizingTier::caution: ending = "% (CAUTION TIER)"; break;
    case SizingTier::blocked: ending = "% (BLOCKED: Exceeds 95% Hard Cap)"; break;
  }
  return "Wallet: $" + fixed(wallet, 2) + " | Usage: " + fixed(usage, 1) + ending;
}

// Unreadable text is no error here: with a positive wallet it shows as 0.0% in the safe tier.
double sizing_notional(std::string_view text) { return parse_py_float(text).value_or(0.0); }

std::vector<std::string> usdt_perpetual_symbols(const nlohmann::json& exchange_info) {
  std::vector<std::string> out;
  for (const auto& s : exchange_info.at("symbols")) {
    // The quote asset is looked up only for perpetual contracts, so other entries may lack that
    // key; an entry without contractType throws.
    if (s.at("contractType") != "PERPETUAL" || s.at("quoteAsset") != "USDT") continue;
    std::string symbol = s.at("symbol").get<std::string>();
    std::string unified;
    for (std::size_t i = 0; i < symbol.size();) {
      // Near the end compare() sees fewer than 4 characters and simply does not match. In
      // "BTCUSDT" three letters are copied, then the match at index 3 is replaced and skipped, so
      // inserted text is never scanned again.
      if (symbol.compare(i, 4, "USDT") == 0) {
        unified += "/USDT:USDT";
        i += 4;
      } else {
        unified += symbol[i++];
      }
    }
    out.push_back(std::move(unified));
  }
  // std::string compares bytes as unsigned: character-code order.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace orvane::control_panel
