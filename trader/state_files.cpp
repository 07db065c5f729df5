// The trader's own files in "data": the trade journal, the entry state and
// the average state.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "infrastructure/json_text.hpp"
#include "infrastructure/output.hpp"
#include "infrastructure/tee_logger.hpp"
#include "infrastructure/text_format.hpp"
#include "platform/files.hpp"
#include "trader/json_values.hpp"
#include "trader/trader_pairs.hpp"

namespace orvane {

using trader_detail::read_state_file;
using trader_detail::to_finite_real;
using trader_detail::to_integer;
using trader_detail::to_real;

namespace {

constexpr char kJournalHeader[] = "timestamp,pair,action,sym_a_price,sym_b_price,z_score,pnl";

// One CSV field: enclosed in double quotes only when it holds a comma, a
// double quote or a line break; a double quote inside is doubled.
void append_csv_field(std::string& line, std::string_view field) {
  if (field.find_first_of(",\"\r\n") == std::string_view::npos) {
    line.append(field);
    return;
  }
  line.push_back('"');
  for (char c : field) {
    if (c == '"') line.push_back('"');
    line.push_back(c);
  }
  line.push_back('"');
}

// Appends `text` to the file with one open-write-close, creating the file
// when missing. Throws std::system_error naming the file.
void append_to_file(const std::string& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), path);
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      throw std::system_error(error, std::generic_category(), path);
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) throw std::system_error(errno, std::generic_category(), path);
}

// A key the entry state must hold; its absence reads as the key in quotes.
const nlohmann::ordered_json& required(const nlohmann::ordered_json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) throw std::out_of_range(std::string("'") + key + "'");
  return *it;
}


}  // namespace

void PairsTrader::_init_trade_log() {
  std::filesystem::create_directories("data");
  if (std::filesystem::exists(trade_log_file)) return;
  append_to_file(trade_log_file, std::string(kJournalHeader) + "\r\n");
}

void PairsTrader::log_trade(const std::string& action, double price_a, double price_b, double z_score, double pnl) {
  std::string row;
  row.reserve(160);
  append_csv_field(row, ts_iso(clock().wall()));
  row.push_back(',');
  append_csv_field(row, sym_a + " / " + sym_b);
  row.push_back(',');
  append_csv_field(row, action);
  for (const auto& [value, decimals] : {std::pair{price_a, 4}, {price_b, 4}, {z_score, 4}, {pnl, 6}}) {
    row.push_back(',');
    append_csv_field(row, fixed(value, decimals));
  }
  try {
    append_to_file(trade_log_file, row + "\r\n");
  } catch (const std::exception& e) {
    // The journal records; it never decides. The row's text goes into the
    // log instead, so nothing is lost.
    print(_stamp() + "[ERROR] Journal row not written (" + e.what() + "): " + row);
  }
}

void PairsTrader::_log_close(const std::string& action, double price_a, double price_b, double z_score, double pnl) {
  if (held_legs.pending) return;
  log_trade(action, price_a, price_b, z_score, pnl);
}

void PairsTrader::_save_entry_state() {
  try {
    nlohmann::ordered_json state_record = {
        {"entry_mean_ratio", entry_mean_ratio},
        {"entry_std_ratio", entry_std_ratio},
        {"entry_ts", entry_ts},
        {"entry_mark_a", entry_mark_a},
        {"entry_mark_b", entry_mark_b},
        {"entry_z", entry_z},
        {"position_direction", position_direction},
        // The ratio the spread was opened at: a restart values it the same.
        {"hedge_ratio", HEDGE_RATIO},
    };
    // What the legs hold (or, while the entry's fills are not confirmed,
    // what it aims for): a restart holds the same.
    held_legs.write_keys(state_record);
    // Replaced whole: a crash mid-write leaves the previous state, never a
    // truncated one that the next start would refuse.
    write_file_atomic(ENTRY_STATE_FILE, dump_json(state_record));
  } catch (const std::exception& e) {
    print(_stamp() + "[WARN] Failed to save entry state: " + e.what());
  }
}

bool PairsTrader::_load_entry_state() {
  std::error_code ec;
  if (!std::filesystem::exists(ENTRY_STATE_FILE, ec)) return false;
  try {
    const auto data = read_state_file(ENTRY_STATE_FILE);
    if (!data.is_object()) throw std::invalid_argument("entry state is not a JSON object");
    // Assigned one by one: a failing key leaves the earlier ones set, which
    // means nothing while no position is open.
    entry_mean_ratio = to_finite_real(required(data, "entry_mean_ratio"), "entry_mean_ratio");
    entry_std_ratio = to_finite_real(required(data, "entry_std_ratio"), "entry_std_ratio");
    entry_ts = to_finite_real(required(data, "entry_ts"), "entry_ts");
    entry_mark_a = to_finite_real(required(data, "entry_mark_a"), "entry_mark_a");
    entry_mark_b = to_finite_real(required(data, "entry_mark_b"), "entry_mark_b");
    entry_z = data.contains("entry_z") ? to_finite_real(data["entry_z"], "entry_z") : 0.0;
    if (data.contains("position_direction"))
      position_direction = static_cast<int>(to_integer(data["position_direction"]));
    // Files written before the key existed: the base ratio, as before.
    if (data.contains("hedge_ratio")) {
      const double ratio = to_real(data["hedge_ratio"]);
      // The leg notionals divide by it.
      if (!(ratio > 0.0) || !std::isfinite(ratio))
        throw std::invalid_argument("hedge_ratio " + py_repr(ratio) + " is not a positive number");
      HEDGE_RATIO = ratio;
    } else {
      HEDGE_RATIO = BASE_HEDGE_RATIO;
    }
    // Files written before the quantities were kept hold none: the spread
    // is valued and checked as before.
    held_legs = HeldLegs::read_keys(data);
    print(_stamp() + "[RECONCILE] Restored entry state from disk: mean=" + fixed(entry_mean_ratio, 6) +
          ", std=" + fixed(entry_std_ratio, 6) + ", entryZ=" + signed_fixed(entry_z, 2));
    return true;
  } catch (const std::exception& e) {
    print(_stamp() + "[WARN] Failed to load entry state: " + e.what());
    return false;
  }
}

void PairsTrader::_clear_entry_state() {
  std::error_code ec;
  std::filesystem::remove(ENTRY_STATE_FILE, ec);
}

void PairsTrader::_load_ema_state() {
  try {
    std::error_code ec;
    if (!std::filesystem::exists(ema_state_file, ec)) return;
    const auto data = read_state_file(ema_state_file);
    if (!data.is_object()) return;
    // The average of another symbol (a run of another pair) says nothing
    // about leg A's regime: it starts afresh. A file without the key is
    // leg A's.
    if (const auto symbol = data.find("symbol"); symbol != data.end()) {
      if (!symbol->is_string()) return;
      if (symbol->get<std::string>() != sym_a) {
        btc_ema = 0.0;
        return;
      }
    }
    btc_ema = data.contains("btc_ema") ? to_finite_real(data["btc_ema"], "btc_ema") : 0.0;
  } catch (const std::exception&) {
    // An unreadable average starts over from the next sample.
  }
}

void PairsTrader::_save_ema_state() {
  try {
    // Named after the symbol it averages, so that another pair's run does
    // not take it for its own.
    const nlohmann::ordered_json record{{"btc_ema", btc_ema}, {"symbol", sym_a}};
    write_file_atomic(ema_state_file, dump_json(record));
  } catch (const std::exception&) {
    // The average stays in memory; the next sample tries again.
  }
}

}  // namespace orvane
