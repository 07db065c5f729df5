/*
 * Builds a worker's settings record from built-in values and the few entries a YAML file may
 * override. load_cfg loads the key file first, parses the settings, checks their shape with
 * symbol_list and config_real, and then fills the record in one step. Apart from the symbols list
 * and two numbers under pairs_trading, nothing in the file reaches the record.
 */
#include "infrastructure/config.hpp"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "infrastructure/environment.hpp"
#include "infrastructure/output.hpp"
#include "infrastructure/text_format.hpp"
#include "infrastructure/yaml_values.hpp"
#include "platform/files.hpp"

namespace orvane {
namespace {

using json = nlohmann::ordered_json;

// Gives Python's type names for error texts; signed and unsigned integers both read as "int".
const char* type_name(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "bool";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "int";
    case json::value_t::number_float: return "float";
    case json::value_t::string: return "str";
    case json::value_t::array: return "list";
    case json::value_t::object: return "dict";
    default: return "value";
  }
}

// Keeps the file's order and any duplicates; the first item that is not a text refuses the whole
// list.
std::vector<std::string> symbol_list(const json& v) {
  std::vector<std::string> out;
  if (v.is_null()) return out;  // "symbols:" with no value: no symbols
  if (!v.is_array()) throw ConfigError(std::string("symbols must be a list of symbol texts, not ") + type_name(v));
  for (const auto& item : v) {
    if (!item.is_string()) throw ConfigError(std::string("symbols must hold texts only, found ") + type_name(item));
    out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace

double config_real(const json& value, const std::string& what) {
  double d = 0;
  if (value.is_boolean()) {
    d = value.get<bool>() ? 1.0 : 0.0;
  } else if (value.is_number()) {
    d = value.get<double>();
  } else if (value.is_string()) {
    const auto parsed = parse_py_float(value.get_ref<const std::string&>());
    // The message quotes the text as it was given, so the user can find it in the file.
    if (!parsed) throw ConfigError(what + ": could not convert string to float: '" + value.get<std::string>() + "'");
    d = *parsed;
  } else {
    throw ConfigError(what + ": must be a number, not " + type_name(value));
  }
  // A non-finite setting would silently disable every comparison it meets.
  if (!std::isfinite(d)) throw ConfigError(what + ": must be a finite number, not " + py_repr(d));
  return d;
}

BotConfig load_cfg(const std::string& path) {
  // Has to run before the record is built, because api_key and api_secret are read from the
  // environment there. The name is relative to the working directory, whatever `path` is.
  load_key_file("key.env");

  json settings = json::object();
  std::error_code ec;
  // With the error_code form, a path that cannot be examined counts as absent and gives the
  // defaults without a message.
  if (std::filesystem::exists(path, ec)) {
    try {
      json doc = parse_yaml(read_file(path));
      // A document that is not truthy leaves the empty map in place, so it gives the defaults and
      // never meets the shape check below.
      if (yaml_truthy(doc)) settings = std::move(doc);
    } catch (const std::system_error& e) {
      // Caught ahead of std::exception, its base, to print the system's message alone without the
      // what() prefix.
      print("Error loading " + path + ": " + e.code().message());
    } catch (const std::exception& e) {
      print("Error loading " + path + ": " + e.what());
    }
  }

  // Without this check a top-level list would pass unnoticed: contains() is false for anything but
  // a map, so every setting would take its default.
  if (!settings.is_object())
    throw ConfigError(std::string("settings file ") + path + " must hold a map at its top level, not " + type_name(settings));

  json pairs = json::object();
  if (settings.contains("pairs_trading")) {
    // A bare "pairs_trading:" is null, not a map, and is refused, whereas a bare "symbols:" means
    // an empty list.
    pairs = settings["pairs_trading"];
    if (!pairs.is_object())
      throw ConfigError(std::string("pairs_trading must be a map, not ") + type_name(pairs));
  }
  // Built afresh rather than copied, so raw_config holds exactly these two keys, both as finite
  // reals; other keys of the section are dropped.
  json pair_values = json::object();
  pair_values["notional_per_leg"] =
      pairs.contains("notional_per_leg") ? config_real(pairs["notional_per_leg"], "pairs_trading.notional_per_leg") : 160.0;
  pair_values["z_entry_threshold"] =
      pairs.contains("z_entry_threshold") ? config_real(pairs["z_entry_threshold"], "pairs_trading.z_entry_threshold") : 4.0;

  // Designated initialisers must follow the order of declaration in BotConfig. Fields left out,
  // such as stop_loss_sigma, keep the struct's defaults, while some given here differ from them:
  // max_pos_notional is 55, not 500. A symbols entry replaces the default pair entirely, even when
  // it is empty.
  BotConfig cfg{
      .api_key = env_or_empty("BINANCE_API_KEY"),
      .api_secret = env_or_empty("BINANCE_API_SECRET"),
      .symbols = settings.contains("symbols") ? symbol_list(settings["symbols"])
                                              : std::vector<std::string>{"BTC/USDT:USDT", "ETH/USDT:USDT"},
      .context_symbols = {"BTC/USDT:USDT", "SOL/USDT:USDT", "BNB/USDT:USDT", "ETH/USDT:USDT"},
      .testnet = false,
      .start_balance = 150.0,
      .usdt_per_level = 5.0,
      .auto_scale_qty = false,
      .max_usdt_per_level = 1000.0,
      .min_notional_usdt = 5.0,
      .min_profit_pct = 0.001,
      .dd_soft = 0.03,
      .dd_hard = 0.05,
      .lambda_dd = 2.0,
      .lambda_trade = 1.0,
      .leverage = 5,
      .prometheus_port = 8000,
      .loop_interval_sec = 1.0,
      .save_interval_sec = 1800,
      .rebuild_interval_sec = 25.0,
      .price_dev_limit = 0.035,
      .max_pos_notional = 55.0,
      .inventory_gate_pct = 0.6,
      .max_loss_per_stop_usdt = 0.15,
      .slippage_gate_pct = 0.002,
      .symbol_configs = {{"SOL/USDT:USDT", {{"min_notional", 6.0}}}, {"ETH/USDT:USDT", {{"min_notional", 21.0}}}},
      .shock_drawdown_limit = 0.05,
      .trend_ema_alpha = 0.01,
      .max_global_leverage = 5.0,
      .max_corr_exposure = 0.5,
      .corr_threshold = 0.75,
      .trailing_stop_callback_ratio = 0.1,
      .trailing_stop_min_callback = 0.0005,
      .raw_config = json::object({{"pairs_trading", pair_values}}),
      .stop_loss_pct = 0.005,
      .ws_seed_snapshot = true,
  };
  return cfg;
}

}  // namespace orvane
