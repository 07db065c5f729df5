#pragma once
// The configuration record of a worker process and its loader.

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvane {

// Fields 1 to 21 have no default of their own and are always given; 22 to 39
// take the defaults below. A record is never changed after construction: a
// reload builds a new one.
struct BotConfig {
  std::string api_key;
  std::string api_secret;
  std::vector<std::string> symbols;
  std::vector<std::string> context_symbols;
  bool testnet;
  double start_balance;
  double usdt_per_level;
  bool auto_scale_qty;
  double max_usdt_per_level;
  double min_notional_usdt;
  double min_profit_pct;
  double dd_soft;
  double dd_hard;
  double lambda_dd;
  double lambda_trade;
  int leverage;
  int prometheus_port;
  double loop_interval_sec;
  int save_interval_sec;
  double rebuild_interval_sec;
  double price_dev_limit;
  double max_pos_notional = 500.0;
  double inventory_gate_pct = 0.6;
  double max_loss_per_stop_usdt = 0.15;
  double slippage_gate_pct = 0.002;
  // symbol -> setting name -> value ("min_notional")
  std::map<std::string, std::map<std::string, double>> symbol_configs{};
  double shock_drawdown_limit = 0.05;
  double trend_ema_alpha = 0.01;
  double max_global_leverage = 8.0;
  double max_corr_exposure = 0.5;
  double corr_threshold = 0.75;
  double trailing_stop_activation_sigma = 1.0;
  double trailing_stop_callback_sigma = 0.3;
  double trailing_stop_callback_ratio = 0.1;
  double trailing_stop_min_callback = 0.0005;
  // {"pairs_trading": {"notional_per_leg": real, "z_entry_threshold": real}}
  nlohmann::ordered_json raw_config = nlohmann::ordered_json::object();
  double stop_loss_pct = 0.005;
  double stop_loss_sigma = 5.0;
  bool ws_seed_snapshot = true;
};

// A settings file whose content the loader must refuse: the caller decides
// (a worker's start-up ends with its critical-error report).
class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Loads "key.env" into the environment (values already there win), reads the
// YAML settings file at `path` and builds a new record. A file that cannot be
// read or parsed prints "Error loading <path>: <error>" and gives the
// defaults; content of the wrong shape throws ConfigError.
BotConfig load_cfg(const std::string& path = "user_settings.yaml");

// A settings value as a real: integers, reals, flags (1.0/0.0) and texts
// holding a finite number. Throws ConfigError naming `what` otherwise.
double config_real(const nlohmann::ordered_json& value, const std::string& what);

}  // namespace orvane
