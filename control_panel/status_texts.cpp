#include "control_panel/status_texts.hpp"

#include <QString>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "infrastructure/text_format.hpp"

namespace orvane::control_panel {
namespace {

using nlohmann::ordered_json;

std::string text_of(const ordered_json& record, const char* key, const char* absent) {
  const auto it = record.find(key);
  if (it == record.end()) return absent;
  if (!it->is_string()) throw std::invalid_argument(std::string(key) + " is not a text");
  return it->get<std::string>();
}

// A flag is not a number here: the trader writes reals and integers only,
// and a real that is not finite as null.
double number_of(const ordered_json& record, const char* key) {
  const auto it = record.find(key);
  if (it == record.end()) return 0.0;
  if (it->is_null()) return std::numeric_limits<double>::quiet_NaN();
  if (!it->is_number()) throw std::invalid_argument(std::string(key) + " is not a number");
  return it->get<double>();
}

}  // namespace

std::string z_text(double z) { return std::fabs(z) > 0.0001 ? signed_fixed(z, 2) : "Gathering Data..."; }

std::string pnl_text(double pnl) { return "$" + signed_fixed(pnl, 2); }

std::string short_symbol(std::string symbol) {
  static constexpr std::string_view kQuote = "/USDT:USDT";
  for (auto pos = symbol.find(kQuote); pos != std::string::npos; pos = symbol.find(kQuote, pos))
    symbol.erase(pos, kQuote.size());
  return symbol;
}

std::optional<double> ratio_sample(double mark_a, double mark_b) {
  if (!(mark_b > 0.0)) return std::nullopt;
  return mark_a / mark_b;
}

StatusTexts status_texts(const ordered_json& record) {
  if (!record.is_object()) throw std::invalid_argument("the record is not a map");
  StatusTexts t;
  t.status = text_of(record, "status", "UNKNOWN");
  t.mark_a_value = number_of(record, "mark_a");
  t.mark_b_value = number_of(record, "mark_b");
  t.mark_a = fixed(t.mark_a_value, 2);
  t.mark_b = fixed(t.mark_b_value, 2);
  t.sym_a = short_symbol(text_of(record, "sym_a", "SymA"));
  t.sym_b = short_symbol(text_of(record, "sym_b", "SymB"));
  t.leg_a = text_of(record, "sym_a", "");
  t.leg_b = text_of(record, "sym_b", "");
  t.z_score = z_text(number_of(record, "z_score"));
  t.anchored_z = z_text(number_of(record, "anchored_z"));
  t.pnl = pnl_text(number_of(record, "estimated_pnl"));
  t.wallet_advice = text_of(record, "wallet_advice", "No wallet data...");
  return t;
}

bool log_item_hidden(std::string_view item) {
  // Why the trader ended is never left out, whatever words its reason holds
  // ("threshold" holds "hold"): the window says what really runs.
  if (item.starts_with("CRITICAL ERROR IN TRADER: ")) return false;
  // Plain ASCII (nearly every line): lower-case it byte by byte. Anything
  // else goes through the full Unicode lower-casing, where a few non-ASCII
  // letters become ASCII ones (the Kelvin sign becomes "k").
  bool ascii = true;
  for (const char c : item) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    std::string lower(item);
    for (auto& c : lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (const auto word : kLogFilterWords)
      if (lower.find(word) != std::string::npos) return true;
    return false;
  }
  const QString lower = QString::fromUtf8(item.data(), static_cast<qsizetype>(item.size())).toLower();
  for (const auto word : kLogFilterWords) {
    if (lower.contains(QLatin1StringView(word.data(), static_cast<qsizetype>(word.size())))) return true;
  }
  return false;
}

std::string clock_text(const std::tm& t) {
  static constexpr const char* kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const int hour12 = t.tm_hour % 12 == 0 ? 12 : t.tm_hour % 12;
  const char* month = t.tm_mon >= 0 && t.tm_mon < 12 ? kMonths[t.tm_mon] : "???";
  // Plain digits, no locale involved.
  const auto digits = [](int v, int width) {
    std::string s = std::to_string(v < 0 ? -v : v);
    if (static_cast<int>(s.size()) < width) s.insert(0, static_cast<std::size_t>(width) - s.size(), '0');
    return v < 0 ? "-" + s : s;
  };
  return digits(hour12, 2) + ":" + digits(t.tm_min, 2) + (t.tm_hour < 12 ? " AM" : " PM") + "\n" + month + " " +
         digits(t.tm_mday, 2) + ", " + digits(t.tm_year + 1900, 4);
}

std::tm local_time(double wall_seconds) {
  const std::time_t secs = static_cast<std::time_t>(std::floor(wall_seconds));
  std::tm t{};
  ::localtime_r(&secs, &t);
  return t;
}

}  // namespace orvane::control_panel
