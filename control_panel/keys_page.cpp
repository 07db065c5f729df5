// The API keys page: the public-IP banner for the exchange's address
// whitelist, the key and the masked secret, and "Save Keys". The rules
// (where the keys come from, the key file's rewrite) live in api_keys.cpp.
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStringDecoder>
#include <QVBoxLayout>

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "control_panel/api_keys.hpp"
#include "control_panel/gui_main.hpp"
#include "control_panel/widgets.hpp"
#include "infrastructure/environment.hpp"
#include "infrastructure/error_report.hpp"
#include "infrastructure/output.hpp"

namespace orvane::control_panel {
namespace {

constexpr char kIpBannerPrefix[] = "Your Public IP Address (For Binance Whitelist): ";
constexpr char kIpBannerFailed[] = "Your Public IP Address: [Unable to fetch - check internet]";
// The lookup runs while the window is built: the window waits this long at
// most before it is first shown.
constexpr std::chrono::milliseconds kIpTimeout{3000};
// An address is a few dozen bytes; a bigger answer is no address.
constexpr std::uint64_t kIpBodyCap = 1024;

constexpr char kBannerBlue[] = "#1f538d";

// One GET of the echo service; the whole body, as UTF-8, is the address.
// Any failure (refused, time-out, an error status, a body that is not
// UTF-8 or is over the cap) gives the "Unable to fetch" text.
QString ip_banner_text(const Services& services) {
  try {
    if (!services.make_web_getter) return kIpBannerFailed;
    auto getter = services.make_web_getter();
    exchange::WebGetOptions options;
    options.timeout = kIpTimeout;  // the redirects included
    options.max_body = kIpBodyCap;
    options.headers = {{"Accept", "*/*"}};
    options.max_redirects = exchange::kWebRedirects;
    const auto response = getter->get(services.endpoints.ip_url, options);
    if (response.status < 200 || response.status > 299) return kIpBannerFailed;
    QStringDecoder utf8(QStringDecoder::Utf8);
    const QString address = utf8(QByteArrayView(response.body.data(), static_cast<qsizetype>(response.body.size())));
    if (utf8.hasError()) return kIpBannerFailed;
    return QString::fromLatin1(kIpBannerPrefix) + address;
  } catch (const std::exception&) {
    return kIpBannerFailed;
  }
}

// Surrounding white space removed, as the entries' texts are saved.
std::string trimmed_text(const QLineEdit* entry) { return entry->text().trimmed().toStdString(); }

// The window's key store as a load reads it: the first failure is kept, and
// after it every read fails at once with the same error instead of asking
// (and prompting) again.
class LoadingStore final : public platform::KeyStore {
 public:
  LoadingStore(platform::KeyStore* inner, std::exception_ptr failure) : inner_(inner), failure_(std::move(failure)) {}
  std::optional<std::string> read(const std::string& item) override {
    if (failure_) std::rethrow_exception(failure_);
    if (!inner_) return std::nullopt;
    try {
      return inner_->read(item);
    } catch (...) {
      failure_ = std::current_exception();
      throw;
    }
  }
  void write(const std::string& item, const std::string& value) override { inner_->write(item, value); }
  void remove(const std::string& item) override { inner_->remove(item); }
  const std::exception_ptr& failure() const { return failure_; }

 private:
  platform::KeyStore* inner_;
  std::exception_ptr failure_;
};

constexpr char kNoteColour[] = "#FFB020";
constexpr char kKeysSavedText[] = "Keys saved in the key store.";
constexpr char kKeysRemovedText[] = "Keys removed from the key store.";

bool is_unavailable(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const platform::KeyStoreUnavailable&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

void PairsTraderGUI::_build_apikeys() {
  frm_keys = named(make_frame(centralWidget(), "transparent", 0), "frm_keys");
  frm_keys->hide();
  PageColumn column(frm_keys);

  column.add(make_label(frm_keys, "API Keys (key.env)", ui_font(24, true)), 20, 20);

  auto* banner = make_frame(frm_keys, kBannerBlue, 6);
  auto* banner_box = new QVBoxLayout(banner);
  banner_box->setContentsMargins(0, 10, 0, 10);
  // Text from outside: make_label shows it as plain text, never markup.
  // Whatever the echo service sends (up to the body cap) stays on one line
  // of the banner.
  lbl_ip_banner =
      named(make_fitted_label(banner, ip_banner_text(services_), ui_font(13, true), "white", {}), "lbl_ip_banner");
  lbl_ip_banner->setAlignment(Qt::AlignCenter);
  banner_box->addWidget(lbl_ip_banner);
  column.add(banner, 10, 10, true);

  column.add(make_label(frm_keys, "Binance API Key:", ui_font(13)), 10, 0);
  entry_api_key = named(new QLineEdit(frm_keys), "entry_api_key");
  entry_api_key->setFixedWidth(500);
  column.add(entry_api_key, 0, 0);

  column.add(make_label(frm_keys, "Binance API Secret:", ui_font(13)), 10, 0);
  entry_api_secret = named(new QLineEdit(frm_keys), "entry_api_secret");
  entry_api_secret->setFixedWidth(500);
  entry_api_secret->setEchoMode(QLineEdit::Password);
  // Every character shown as "*". The entry takes its mask character when
  // its style changes, which a style sheet set before the entry is polished
  // never tells it.
  entry_api_secret->ensurePolished();
  WidgetStyle masked;
  masked.extra = "lineedit-password-character: 42;";
  set_style(entry_api_secret, masked);
  column.add(entry_api_secret, 0, 0);

  lbl_key_store_note =
      named(make_fitted_label(frm_keys, "", ui_font(13), kNoteColour, {.wrap_lines = 4}), "lbl_key_store_note");
  lbl_key_store_note->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  lbl_key_store_note->hide();
  column.add(lbl_key_store_note, 10, 0, true);

  auto* save = named(make_button(frm_keys, "Save Keys", WidgetStyle{}), "btn_save_keys");
  save->setMinimumWidth(140);
  connect(save, &QPushButton::clicked, this, [this] { save_env_config(); });
  column.add(save, 30, 30);
  column.end();
}

void PairsTraderGUI::load_env_config() {
  // A store that is not available (locked and given up on, no store at all)
  // holds nothing: the keys come from the environment or the key file. Any
  // other failure leaves the entries as they are.
  const std::exception_ptr known = key_store_failure_;
  LoadingStore store(services_.key_store.get(), known);
  try {
    const ApiKeys keys = resolve_api_keys(&store, services_.app_dir);
    entry_api_key->setText(QString::fromStdString(keys.key));
    entry_api_secret->setText(QString::fromStdString(keys.secret));
    if (!keys.key.empty()) env_set(kApiKeyName, keys.key);
    if (!keys.secret.empty()) env_set(kApiSecretName, keys.secret);
  } catch (const std::exception& e) {
    // A store failure the page names already is not printed again.
    if (!known || store.failure() != known) print(std::string("Failed to load env: ") + e.what());
  }
  if (store.failure() != known) {
    key_store_failure_ = store.failure();
    // The load went on without the store: its failure is printed here.
    if (is_unavailable(key_store_failure_)) print("Failed to load env: " + error_text(key_store_failure_));
  }
  show_key_store_note_();
}

void PairsTraderGUI::show_key_store_note_() {
  if (!key_store_failure_) {
    if (keys_saved_ == KeysSaved::no) {
      lbl_key_store_note->clear();
      lbl_key_store_note->hide();
      return;
    }
    // The page's only sign that "Save Keys" did what was asked; an erase
    // above all, after which the user believes a leaked key gone.
    set_text_colour(lbl_key_store_note, color_green);
    lbl_key_store_note->setText(keys_saved_ == KeysSaved::removed ? kKeysRemovedText : kKeysSavedText);
    lbl_key_store_note->show();
    return;
  }
  // A locked store that was given up on would otherwise look like a first
  // run: empty fields, or only what the key file holds.
  set_text_colour(lbl_key_store_note, kNoteColour);
  lbl_key_store_note->setText(
      QString::fromUtf8("\u26A0\uFE0F The saved keys could not be read from the key store, so they are not shown "
                        "here: ") +
      QString::fromStdString(error_text(key_store_failure_)) +
      "\nUnlock the key store and open the window again, or enter the keys and save them.");
  lbl_key_store_note->show();
}

void PairsTraderGUI::save_env_config() {
  const std::string key = trimmed_text(entry_api_key);
  const std::string secret = trimmed_text(entry_api_secret);
  try {
    // The item whose removal is under way, for the refusal's text.
    const char* removing = nullptr;
    try {
      auto* store = services_.key_store.get();
      if (!store) throw platform::KeyStoreUnavailable("no protected key store");
      for (const auto& [item, value] : {std::pair<const char*, const std::string&>{kApiKeyName, key},
                                        std::pair<const char*, const std::string&>{kApiSecretName, secret}}) {
        if (value.empty()) {
          removing = item;
          store->remove(item);
          removing = nullptr;
        } else {
          store->write(item, value);
        }
      }
    } catch (const std::exception& e) {
      // Nowhere safe to keep them, or the store refused them (a removal
      // too: the old value is still stored): say so, and keep them nowhere
      // else (no file, no environment change) rather than in clear.
      print(std::string("Failed to save env: ") + e.what());
      keys_saved_ = KeysSaved::no;
      show_key_store_note_();
      const bool unavailable = dynamic_cast<const platform::KeyStoreUnavailable*>(&e) != nullptr;
      const std::string lead =
          removing ? std::string("The protected key store did not remove the ") +
                         (removing == std::string_view(kApiKeyName) ? "API key" : "API secret") +
                         ", so it still holds it and the keys were not saved."
                   : std::string(unavailable ? "No protected key store is available"
                                             : "The protected key store failed") +
                         ", so the API key and secret were not saved.";
      services_.dialogs->error("Keys Not Saved", lead + "\n\n" + e.what());
      return;
    }
    // The store answered: what the page shows is what it holds now.
    key_store_failure_ = nullptr;
    keys_saved_ = key.empty() && secret.empty() ? KeysSaved::removed : KeysSaved::saved;
    show_key_store_note_();
    for (const auto& [name, value] : {std::pair<const char*, const std::string&>{kApiKeyName, key},
                                      std::pair<const char*, const std::string&>{kApiSecretName, secret}}) {
      if (value.empty())
        env_unset(name);
      else
        env_set(name, value);
    }
    clear_key_file_entries(services_.app_dir / kKeyFileName);
    print("Env config saved!");
  } catch (const std::exception& e) {
    print(std::string("Failed to save env: ") + e.what());
  }
}

}  // namespace orvane::control_panel
