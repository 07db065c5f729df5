// Pair profiles and the trader's construction.

#include <stdexcept>
#include <string>

#include "infrastructure/output.hpp"
#include "infrastructure/tee_logger.hpp"
#include "infrastructure/text_format.hpp"
#include "trader/json_values.hpp"
#include "trader/trader_pairs.hpp"

namespace orvane {

using trader_detail::to_real;

// Keys are the exact symbol strings in leg order, so a changed suffix finds no profile. Hold times
// are in seconds: 86400 is 24 hours, 43200 is 12. An empty Z_DECAY_ENABLED does not mean off: the
// constructor turns it into true.
const std::map<std::pair<std::string, std::string>, PairProfile> PairsTrader::PAIR_PROFILES = {
    {{"BTC/USDT:USDT", "ETH/USDT:USDT"},
     {.Z_ENTRY_THRESHOLD = 4.0,
      .OVERSHOOT_PCT = 0.008,
      .DYNAMIC_Z_TARGET = 0.0,
      .HEDGE_RATIO = 0.5,
      .MAX_HOLD_SEC = 86400,
      .CORR_MIN = 0.5,
      .Z_DECAY_ENABLED = true}},
    {{"ETH/USDT:USDT", "SOL/USDT:USDT"},
     {.Z_ENTRY_THRESHOLD = 3.0,
      .OVERSHOOT_PCT = 0.008,
      .DYNAMIC_Z_TARGET = 0.0,
      .HEDGE_RATIO = 1.5,
      .MAX_HOLD_SEC = 86400,
      .CORR_MIN = 0.5,
      .Z_DECAY_ENABLED = std::nullopt}},
    {{"BTC/USDT:USDT", "SOL/USDT:USDT"},
     {.Z_ENTRY_THRESHOLD = 2.0,
      .OVERSHOOT_PCT = 0.006,
      .DYNAMIC_Z_TARGET = 0.0,
      .HEDGE_RATIO = 2.0,
      .MAX_HOLD_SEC = 43200,
      .CORR_MIN = 0.5,
      .Z_DECAY_ENABLED = std::nullopt}},
};

namespace {

// The settings' `pairs_trading` map; an absent one (or null) is empty.
nlohmann::ordered_json pairs_trading_settings(const nlohmann::ordered_json& raw_config) {
  if (!raw_config.is_object() || !raw_config.contains("pairs_trading")) return nlohmann::ordered_json::object();
  // The map is const, so `[]` may be used only on a key known to exist; the check above ensures
  // that.
  const auto& pairs = raw_config["pairs_trading"];
  if (pairs.is_null()) return nlohmann::ordered_json::object();
  // A list or a plain value is refused instead of being taken as empty, which would silently put
  // the defaults in force.
  if (!pairs.is_object()) throw std::invalid_argument("pairs_trading settings are not a map");
  return pairs;
}

// Callers must check first that the key exists, because `[]` on a const map does not add a missing
// one. The error is thrown again with the setting's name in front, so the message tells which
// entry to correct.
double setting_real(const nlohmann::ordered_json& settings, const char* key) {
  try {
    return to_real(settings[key]);
  } catch (const std::invalid_argument& e) {
    throw std::invalid_argument(std::string("pairs_trading.") + key + ": " + e.what());
  }
}

}  // namespace

// Settles the parameters first, then loads saved state, then opens the two shared-memory blocks. A
// bad setting throws and no trader is made, while a failed block only leaves its pointer empty.
// Members are initialised in the order the class declares them, not the order listed here, and
// `exchange_manager` reads the member `cfg` because `config` has already been moved from, so `cfg`
// must stay declared ahead of it.
PairsTrader::PairsTrader(BotConfig config, PairsTraderOptions options)
    : cfg(std::move(config)),
      // Made before anything can fail; it makes no exchange call.
      exchange_manager(cfg, options.executor, options.clock.get(),
                       options.endpoints ? *options.endpoints : exchange::Endpoints::from_environment()),
      ratio_history(HISTORY_LENGTH),
      _ret_a_buf(3600),
      _ret_b_buf(3600),
      clock_(options.clock.get()),
      input_fd_(options.input_fd) {

  // Guards the two index reads below. Symbols after the second are not used as legs.
  if (cfg.symbols.size() < 2)
    throw std::invalid_argument("PairsTrader requires at least two symbols in the configuration.");
  sym_a = cfg.symbols[0];
  sym_b = cfg.symbols[1];

  // A profile found under the reversed key applies unchanged: the legs are
  // never swapped.
  const PairProfile* profile = nullptr;
  if (auto it = PAIR_PROFILES.find({sym_a, sym_b}); it != PAIR_PROFILES.end())
    profile = &it->second;
  else if (auto rev = PAIR_PROFILES.find({sym_b, sym_a}); rev != PAIR_PROFILES.end())
    profile = &rev->second;

  const nlohmann::ordered_json settings = pairs_trading_settings(cfg.raw_config);
  // True also for a key whose value is null, so such a key goes to setting_real and does not fall
  // back to the profile or default.
  const auto has = [&](const char* key) { return settings.contains(key); };

  if (profile) {
    // Of the profile's values only the entry threshold and the hedge ratio give way to a setting;
    // the others are fixed by the pair.
    Z_ENTRY_THRESHOLD = has("z_entry_threshold") ? setting_real(settings, "z_entry_threshold")
                                                 : profile->Z_ENTRY_THRESHOLD;
    OVERSHOOT_PCT = profile->OVERSHOOT_PCT;
    DYNAMIC_Z_TARGET = profile->DYNAMIC_Z_TARGET;
    // By the rule in leg_notionals, a ratio of 0.5 at 100 per leg means 100 on the first leg and
    // 200 on the second, while 1.5 means 150 and 100.
    BASE_HEDGE_RATIO = has("hedge_ratio") ? setting_real(settings, "hedge_ratio") : profile->HEDGE_RATIO;
    HEDGE_RATIO = BASE_HEDGE_RATIO;
    MAX_HOLD_SEC = profile->MAX_HOLD_SEC;
    // The fallbacks here and on the next line equal the values a pair without a profile gets.
    CORR_MIN = profile->CORR_MIN.value_or(0.0);
    Z_DECAY_ENABLED = profile->Z_DECAY_ENABLED.value_or(true);
  } else {
    Z_ENTRY_THRESHOLD = has("z_entry_threshold") ? setting_real(settings, "z_entry_threshold") : 3.5;
    OVERSHOOT_PCT = 0.008;
    DYNAMIC_Z_TARGET = std::nullopt;
    BASE_HEDGE_RATIO = has("hedge_ratio") ? setting_real(settings, "hedge_ratio") : 1.0;
    HEDGE_RATIO = BASE_HEDGE_RATIO;
    MAX_HOLD_SEC = 86400;
    CORR_MIN = 0.0;
    Z_DECAY_ENABLED = true;
    print("[PAIRS] WARNING: No profile for " + sym_a + " vs " + sym_b + ". Using defaults.");
  }

  // A threshold at or below 0 enters at every flat tick and pays fees in a
  // loop: no start on it.
  if (!(Z_ENTRY_THRESHOLD > 0.0) || !std::isfinite(Z_ENTRY_THRESHOLD))
    throw std::invalid_argument("z_entry_threshold " + py_repr(Z_ENTRY_THRESHOLD) +
                                " is not above 0: the trader would enter a spread at every tick");

  // Must be set before the stop loss, whose default is a loss of 15 % of it: 160 per leg gives
  // -24.
  NOTIONAL_PER_LEG = has("notional_per_leg") ? setting_real(settings, "notional_per_leg")
                                             : ClassDefaults::NOTIONAL_PER_LEG;
  // A stop loss from the settings is used as given, whatever its sign.
  STOP_LOSS_USD = has("stop_loss_usd") ? setting_real(settings, "stop_loss_usd") : -(NOTIONAL_PER_LEG * 0.15);

  // Tests whether a target is present, not whether it is nonzero: a profile's 0.0 is shown as
  // DynZ, and the overshoot appears only for a pair without a profile.
  const std::string exit_text =
      DYNAMIC_Z_TARGET ? "DynZ=" + py_repr(*DYNAMIC_Z_TARGET) : "OvSht=" + py_repr(OVERSHOOT_PCT);
  print("[PAIRS] Loaded profile for " + sym_a + " vs " + sym_b + ": Z=" + py_repr(Z_ENTRY_THRESHOLD) +
        ", Exit=" + exit_text + ", Z-Decay=" + py_bool(Z_DECAY_ENABLED) + ", Hedge=" + py_repr(HEDGE_RATIO) +
        ", Hold=" + std::to_string(MAX_HOLD_SEC / 3600) + "h, CorrMin=" + py_repr(CORR_MIN));
  print("[PAIRS] Sizing: Notional=$" + fixed(NOTIONAL_PER_LEG, 0) + "/leg, StopLoss=" + money(STOP_LOSS_USD));

  // The ring buffers and runtime fields already hold their initial values.
  ema_state_file = std::filesystem::current_path() / "data" / "ema_state.json";
  // The path was made absolute from the working directory just above, so a later change of
  // directory does not move it, but a start from elsewhere uses another file.
  _load_ema_state();
  _init_trade_log();

  // Without a reader the trader is still built: `run` tests the pointer on every pass and treats
  // an empty one as a pass without a record.
  try {
    shm_mgr = std::make_unique<SharedMemoryManager>(false, options.market_shm_name, options.market_shm_size, clock_);
  } catch (const std::exception& e) {
    print(_stamp() + "Failed to init market SHM reader: " + e.what());
    shm_mgr.reset();
  }
  // Has its own try block, so a failure of the market reader does not keep the signals block from
  // being opened.
  try {
    shm_writer =
        std::make_unique<SharedMemoryManager>(true, options.signals_shm_name, options.signals_shm_size, clock_);
    // Printed whenever the manager exists, also when it holds no block: the
    // manager reports its own block failures.
    print(_stamp() + "Signals SHM connected");
  } catch (const std::exception& e) {
    print(_stamp() + "Failed to init Signals SHM: " + e.what());
    shm_writer.reset();
  }
}

// A std::unique_ptr member can be destroyed only where its type is complete, so a move of this
// line needs those includes there too.
PairsTrader::~PairsTrader() = default;

// Takes the time from the trader's own clock, so log lines agree with the times the main loop
// works with. The trailing space lets callers append their tag directly.
std::string PairsTrader::_stamp() const { return "[" + ts_iso(clock_.wall()) + "] "; }

// The fields are reset together because _estimate_pnl reads the open flag, the held quantities and
// the direction as one state. The stored entry state has to go as well, since `run` adopts a
// spread at the next start whenever _load_entry_state succeeds.
void PairsTrader::_return_to_flat() {
  open_position = false;
  closing_position = false;
  position_direction = 0;
  held_legs.clear();
  _clear_entry_state();
}

}  // namespace orvane
