// The wallet sizing check: how much of the USDT wallet the notional per leg
// would tie up as margin, fetched on a worker and shown by the UI refresh.
#include <QLabel>
#include <QLineEdit>

#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "control_panel/api_keys.hpp"
#include "control_panel/gui_main.hpp"
#include "control_panel/settings_rules.hpp"
#include "control_panel/widgets.hpp"

namespace orvane::control_panel {

void PairsTraderGUI::verify_sizing() {
  lbl_sizing_warn->setText(QString::fromUtf8(kFetchingText.data(), static_cast<int>(kFetchingText.size())));
  set_text_colour(lbl_sizing_warn, "white");
  const std::string notional_text = entry_notional->text().toStdString();

  // The environment is read and written on the UI thread only: the worker
  // gets the keys, or the error of reading them.
  std::string key, secret;
  std::optional<std::string> handed_error;
  try {
    auto keys = keys_from_environment(services_.app_dir);
    key = std::move(keys.key);
    secret = std::move(keys.secret);
  } catch (const std::exception& e) {
    handed_error = e.what();
  }

  const std::string green = color_green.toStdString();
  const std::string red = color_red.toStdString();
  start_thread([this, notional_text, key, secret, handed_error, green, red,
                make_client = services_.make_exchange_client](std::stop_token) {
    SizingResult result;
    try {
      if (handed_error) throw std::runtime_error(*handed_error);
      if (key.empty() || secret.empty()) {
        result = {std::string(kMissingKeysText), red};
      } else {
        auto client = make_client(key, secret);
        const double wallet = usdt_total(client->fetch_balance(exchange::CallOptions{kBalanceTimeout}));
        const double usage = sizing_usage(sizing_notional(notional_text), wallet);
        const SizingTier tier = sizing_tier(usage);
        result = {sizing_text(wallet, usage),
                  tier == SizingTier::safe ? green : tier == SizingTier::caution ? std::string("yellow") : red};
      }
    } catch (const std::exception& e) {
      result = {std::string(kBalanceErrorPrefix) + e.what(), red};
    } catch (...) {
      result = {std::string(kBalanceErrorPrefix) + "unknown error", red};
    }
    auto fresh = std::make_shared<const SizingResult>(std::move(result));
    std::lock_guard lock(live_lock);
    sizing_result = std::move(fresh);
  });
}

}  // namespace orvane::control_panel
