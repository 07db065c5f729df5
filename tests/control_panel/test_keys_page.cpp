// The API keys page: the public-IP banner, loading the entries, "Save
// Keys", and that no printed line carries the secret.

#include <sys/stat.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "control_panel/widgets.hpp"
#include "infrastructure/environment.hpp"
#include "tests/control_panel/gui_fixture.hpp"
#include "tests/control_panel/loopback_http.hpp"
#include "tests/support/scripted_lookup.hpp"

namespace orvane::test {
namespace {

using namespace std::chrono_literals;

constexpr char kSecret[] = "S3cr3t-Value-0123456789abcdef";
constexpr char kBannerFailed[] = "Your Public IP Address: [Unable to fetch - check internet]";
constexpr char kBannerPrefix[] = "Your Public IP Address (For Binance Whitelist): ";

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A store that can be switched to fail as a broken one does, as one given
// up on (locked, its prompt not answered), or as a locked one that keeps
// its items when asked to remove them (its unlock prompt dismissed). Every
// request is one ask, and of a locked store one prompt of the desktop.
class SwitchableStore final : public platform::KeyStore {
 public:
  platform::InMemoryKeyStore inner;
  bool broken = false;
  bool locked = false;
  bool refuse_removal = false;
  int reads = 0;
  int asks = 0;
  std::optional<std::string> read(const std::string& item) override {
    ++reads;
    check("read", item);
    return inner.read(item);
  }
  void write(const std::string& item, const std::string& value) override {
    check("write", item);
    inner.write(item, value);
  }
  void remove(const std::string& item) override {
    check("remove", item);
    if (refuse_removal)
      throw platform::KeyStoreUnavailable("cannot remove " + item +
                                          ": the key store stayed locked (its unlock prompt was dismissed)");
    inner.remove(item);
  }

 private:
  void check(const std::string& op, const std::string& item) {
    ++asks;
    if (broken) throw platform::KeyStoreError("key store: cannot reach " + item + ": the service crashed");
    if (locked)
      throw platform::KeyStoreUnavailable("cannot " + op + " " + item +
                                          ": the key store's prompt was not answered within 300 s (the key store "
                                          "stays locked)");
  }
};

// Every test: the two variables unset around it, standard output and
// standard error captured, and no captured line holding the secret.
class KeysPage : public ::testing::Test {
 protected:
  void SetUp() override { clear_env(); }
  void TearDown() override {
    clear_env();
    EXPECT_EQ(output.text().find(kSecret), std::string::npos) << "the secret was printed:\n" << output.text();
  }
  static void clear_env() {
    env_unset("BINANCE_API_KEY");
    env_unset("BINANCE_API_SECRET");
  }
  void save(control_panel::PairsTraderGUI& w) {
    QTest::mouseClick(find<QPushButton>(w, "btn_save_keys"), Qt::LeftButton);
  }

  CaptureSink output{true};
  GuiWorld world;
};

TEST_F(KeysPage, ThePageHasItsWidgetsInPlaceWithTheSecretMasked) {
  auto w = world.make_window();
  w->select_frame("keys");
  w->show();
  auto* key = find<QLineEdit>(*w, "entry_api_key");
  auto* secret = find<QLineEdit>(*w, "entry_api_secret");
  ASSERT_TRUE(key && secret);
  EXPECT_EQ(key->width(), 500);
  EXPECT_EQ(secret->width(), 500);
  EXPECT_EQ(key->echoMode(), QLineEdit::Normal);
  EXPECT_EQ(secret->echoMode(), QLineEdit::Password);
  secret->setText("abc");
  EXPECT_EQ(secret->displayText(), "***");
  EXPECT_EQ(find<QPushButton>(*w, "btn_save_keys")->text(), "Save Keys");
  QStringList labels;
  for (auto* l : w->frm_keys->findChildren<QLabel*>()) labels << l->text();
  for (const char* text : {"API Keys (key.env)", "Binance API Key:", "Binance API Secret:"})
    EXPECT_TRUE(labels.contains(text)) << text;
  // Nothing answers on the fixture's echo address.
  EXPECT_EQ(w->lbl_ip_banner->text(), kBannerFailed);
}

TEST_F(KeysPage, TheBannerShowsTheEchoedAddressAsPlainTextOrSaysItCouldNot) {
  struct Case {
    const char* name;
    std::string answer;  // raw HTTP answer; empty = nothing listens
    std::chrono::milliseconds delay;
    std::string banner;
  };
  const Case cases[] = {
      {"address", LoopbackHttp::ok("203.0.113.7"), 0ms, std::string(kBannerPrefix) + "203.0.113.7"},
      {"the whole body, line end included", LoopbackHttp::ok("203.0.113.7\n"), 0ms,
       std::string(kBannerPrefix) + "203.0.113.7\n"},
      {"markup shown as it is", LoopbackHttp::ok("<b>1.2.3.4</b><img src=x>"), 0ms,
       std::string(kBannerPrefix) + "<b>1.2.3.4</b><img src=x>"},
      {"refused", "", 0ms, kBannerFailed},
      {"error status", LoopbackHttp::ok("oops", "500 Internal Server Error"), 0ms, kBannerFailed},
      {"not UTF-8", LoopbackHttp::ok("1.2.3.\xff"), 0ms, kBannerFailed},
      {"a body far too big for an address", LoopbackHttp::ok(std::string(64 * 1024, '1')), 0ms, kBannerFailed},
      // Answers after 4 s: past the lookup's 3-s deadline.
      {"slower than the deadline", LoopbackHttp::ok("203.0.113.7"), 4000ms, kBannerFailed},
  };
  for (const auto& c : cases) {
    GuiWorld local;
    std::optional<LoopbackHttp> server;
    if (!c.answer.empty()) {
      server.emplace(c.answer, c.delay);
      local.services.endpoints.ip_url = server->url("/ip");
    }
    auto w = local.make_window();
    EXPECT_EQ(w->lbl_ip_banner->text().toStdString(), c.banner) << c.name;
    EXPECT_EQ(w->lbl_ip_banner->textFormat(), Qt::PlainText) << c.name;
    if (server) {
      EXPECT_EQ(server->requests(), 1) << c.name;
    }
  }
}

// The echo service moved: the banner follows it within the one 3-s limit,
// and asks for an answer of any type (the echo answers in plain text).
TEST_F(KeysPage, TheBannerFollowsTheEchoServiceWhereItMoved) {
  LoopbackHttp server({{"/ip", LoopbackHttp::redirect("/v2/ip", "301 Moved Permanently")},
                       {"/v2/ip", LoopbackHttp::ok("203.0.113.7")}});
  world.services.endpoints.ip_url = server.url("/ip");
  auto w = world.make_window();
  EXPECT_EQ(w->lbl_ip_banner->text().toStdString(), std::string(kBannerPrefix) + "203.0.113.7");
  const auto heads = server.heads();
  ASSERT_EQ(heads.size(), 2u);
  for (const auto& head : heads) {
    EXPECT_NE(head.find("\r\nAccept: */*\r\n"), std::string::npos) << head;
    EXPECT_EQ(head.find("application/json"), std::string::npos) << head;
  }
}

// Names that do not resolve (an offline laptop, a DNS server that drops
// packets): the window waits the lookup's 3 s, not the resolver's own
// time-outs.
TEST_F(KeysPage, TheBannerGivesUpAtItsLimitWhenNamesDoNotResolve) {
  ScriptedLookup lookup(ScriptedLookup::Mode::stall);
  world.services.endpoints.ip_url = "http://localhost:9/ip";
  world.services.make_web_getter = [resolver = lookup.resolver()] {
    return std::make_unique<exchange::WebGetter>("", system_clock(), resolver);
  };
  auto w = world.make_window();
  EXPECT_EQ(w->lbl_ip_banner->text(), kBannerFailed);
  EXPECT_EQ(lookup.returned(), 0) << "the window waited for the lookup";
}

TEST_F(KeysPage, LoadingFillsTheEntriesAndSetsTheVariablesOfNonEmptyValues) {
  world.key_store->write("BINANCE_API_KEY", "store-key");
  write_text(world.app / "key.env", std::string("BINANCE_API_KEY=file-key\nBINANCE_API_SECRET=") + kSecret + "\n");
  auto w = world.make_window();
  EXPECT_EQ(w->entry_api_key->text(), "store-key");
  EXPECT_EQ(w->entry_api_secret->text(), kSecret);
  EXPECT_EQ(env_get("BINANCE_API_KEY"), "store-key");
  EXPECT_EQ(env_get("BINANCE_API_SECRET"), kSecret);

  // First run: nothing anywhere, both empty and neither variable set.
  clear_env();
  GuiWorld fresh;
  write_text(fresh.app / "key.env", "BINANCE_API_KEY=\nBINANCE_API_SECRET=\n");
  auto w2 = fresh.make_window();
  EXPECT_TRUE(w2->entry_api_key->text().isEmpty());
  EXPECT_TRUE(w2->entry_api_secret->text().isEmpty());
  EXPECT_FALSE(env_get("BINANCE_API_KEY"));
  EXPECT_FALSE(env_get("BINANCE_API_SECRET"));
}

TEST_F(KeysPage, ALoadThatFailsIsPrintedAndLeavesTheEntriesAsTheyWere) {
  auto store = std::make_shared<SwitchableStore>();
  world.services.key_store = store;
  auto w = world.make_window();
  EXPECT_FALSE(w->lbl_key_store_note->isVisibleTo(w->frm_keys));
  w->entry_api_key->setText("typed");
  store->broken = true;
  w->load_env_config();
  EXPECT_EQ(w->entry_api_key->text(), "typed");
  EXPECT_NE(output.text().find("Failed to load env: key store: cannot reach BINANCE_API_KEY: the service crashed\n"),
            std::string::npos)
      << output.text();
  EXPECT_TRUE(w->lbl_key_store_note->isVisibleTo(w->frm_keys));
  EXPECT_NE(w->lbl_key_store_note->text().indexOf("cannot reach BINANCE_API_KEY: the service crashed"), -1);
}

// A start that gave up on a locked store says so on the keys page rather
// than showing the fields as on a first run; the store is asked once, not
// again (with another prompt) for the secret or by the constructor's
// second load. A save that the store takes clears the note.
TEST_F(KeysPage, AStoreGivenUpOnAtTheStartIsNamedOnThePage) {
  auto store = std::make_shared<SwitchableStore>();
  store->inner.write("BINANCE_API_KEY", "stored-key");
  store->locked = true;
  world.services.key_store = store;
  write_text(world.app / "key.env", "BINANCE_API_KEY=file-key\nBINANCE_API_SECRET=\n");
  auto w = world.make_window();
  EXPECT_EQ(store->reads, 1);
  // What the key file holds still applies.
  EXPECT_EQ(w->entry_api_key->text(), "file-key");
  EXPECT_EQ(env_get("BINANCE_API_KEY"), "file-key");
  auto* note = w->lbl_key_store_note;
  EXPECT_TRUE(note->isVisibleTo(w->frm_keys));
  EXPECT_EQ(note->textFormat(), Qt::PlainText);
  EXPECT_NE(note->text().indexOf("The saved keys could not be read from the key store"), -1) << note->text().toStdString();
  EXPECT_NE(note->text().indexOf("prompt was not answered within 300 s"), -1) << note->text().toStdString();
  const auto lines = output.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "Failed to load env: cannot read BINANCE_API_KEY: the key store's prompt was not answered "
                       "within 300 s (the key store stays locked)"),
            1);

  store->locked = false;
  w->entry_api_key->setText("new-key");
  w->entry_api_secret->setText(kSecret);
  save(*w);
  EXPECT_TRUE(world.dialogs->calls.empty());
  EXPECT_EQ(note->text(), "Keys saved in the key store.");
  EXPECT_EQ(control_panel::style_of(note).text, w->color_green);
  EXPECT_EQ(store->inner.items().at("BINANCE_API_KEY"), "new-key");
}

// A locked store is asked once per action of the user, whatever the action
// needs of it: the window's start (both loads of the keys), a START, a
// "Save Keys". Each ask is one prompt of the desktop; once it is dismissed
// the action goes on without the store, or ends.
TEST_F(KeysPage, ALockedStoreIsAskedOncePerAction) {
  auto store = std::make_shared<SwitchableStore>();
  store->inner.write("BINANCE_API_KEY", "stored-key");
  store->inner.write("BINANCE_API_SECRET", kSecret);
  store->locked = true;
  world.services.key_store = store;
  auto w = world.make_window();
  EXPECT_EQ(store->asks, 1) << "the window's start";
  struct Step {
    const char* name;
    std::function<void()> act;
  };
  const Step steps[] = {
      {"START", [&] { QTest::mouseClick(w->btn_toggle, Qt::LeftButton); }},
      {"Save Keys with both values",
       [&] {
         w->entry_api_key->setText("k");
         w->entry_api_secret->setText(kSecret);
         save(*w);
       }},
      {"Save Keys with both entries emptied",
       [&] {
         w->entry_api_key->clear();
         w->entry_api_secret->clear();
         save(*w);
       }},
  };
  for (const auto& s : steps) {
    const int before = store->asks;
    s.act();
    EXPECT_EQ(store->asks - before, 1) << s.name;
  }
  EXPECT_EQ(store->inner.items().size(), 2u);
}

// Erasing keys that the store keeps (locked, its prompt dismissed) is
// refused on the page as a failed save, with the store's reason; nothing
// else changes. Once the store takes the erase, the page says so.
TEST_F(KeysPage, AnEraseTheStoreRefusesIsRefusedOnThePage) {
  const std::string reason = "the key store stayed locked (its unlock prompt was dismissed)";
  struct Case {
    const char* name;
    QString key;  // the entry when saved; the secret's is emptied
    std::string dialog;
  };
  const Case cases[] = {
      {"both emptied", "", "The protected key store did not remove the API key, so it still holds it and the keys "
                           "were not saved.\n\ncannot remove BINANCE_API_KEY: " + reason},
      {"the secret emptied", "stored-key",
       "The protected key store did not remove the API secret, so it still holds it and the keys were not saved."
       "\n\ncannot remove BINANCE_API_SECRET: " + reason},
  };
  const std::string file = "BINANCE_API_KEY=\nBINANCE_API_SECRET=\nOTHER=1\n";
  for (const auto& c : cases) {
    clear_env();
    GuiWorld local;
    auto store = std::make_shared<SwitchableStore>();
    store->inner.write("BINANCE_API_KEY", "stored-key");
    store->inner.write("BINANCE_API_SECRET", kSecret);
    local.services.key_store = store;
    write_text(local.app / "key.env", file);
    auto w = local.make_window();
    store->refuse_removal = true;
    w->entry_api_key->setText(c.key);
    w->entry_api_secret->clear();
    CaptureSink cap(true);
    save(*w);
    ASSERT_EQ(local.dialogs->calls.size(), 1u) << c.name;
    EXPECT_EQ(local.dialogs->calls[0].kind, "error") << c.name;
    EXPECT_EQ(local.dialogs->calls[0].title, "Keys Not Saved") << c.name;
    EXPECT_EQ(local.dialogs->calls[0].text, c.dialog) << c.name;
    EXPECT_EQ(store->inner.items().at("BINANCE_API_SECRET"), kSecret) << c.name;
    EXPECT_EQ(env_get("BINANCE_API_KEY"), "stored-key") << c.name;
    EXPECT_EQ(env_get("BINANCE_API_SECRET"), kSecret) << c.name;
    EXPECT_EQ(read_text(local.app / "key.env"), file) << c.name;
    EXPECT_EQ(cap.lines(), std::vector<std::string>{"Failed to save env: " + c.dialog.substr(c.dialog.find("cannot"))})
        << c.name;
    EXPECT_FALSE(w->lbl_key_store_note->isVisibleTo(w->frm_keys)) << c.name;

    store->refuse_removal = false;
    save(*w);
    EXPECT_EQ(local.dialogs->calls.size(), 1u) << c.name;
    EXPECT_EQ(store->inner.items().count("BINANCE_API_SECRET"), 0u) << c.name;
    EXPECT_FALSE(env_get("BINANCE_API_SECRET")) << c.name;
    EXPECT_TRUE(w->lbl_key_store_note->isVisibleTo(w->frm_keys)) << c.name;
    EXPECT_EQ(w->lbl_key_store_note->text(),
              c.key.isEmpty() ? "Keys removed from the key store." : "Keys saved in the key store.")
        << c.name;
  }
}

TEST_F(KeysPage, SaveKeepsTrimmedValuesInTheStoreAndTheEnvironmentAndEmptiesTheFileEntries) {
  write_text(world.app / "key.env",
             std::string("# my notes\nBINANCE_API_KEY=old-key\nOTHER=1\n  BINANCE_API_SECRET=") + kSecret + "\nLAST=2");
  auto w = world.make_window();
  w->entry_api_key->setText("  new-key \t");
  w->entry_api_secret->setText(QString(" ") + kSecret + " ");
  save(*w);

  const auto items = world.key_store->items();
  EXPECT_EQ(items.at("BINANCE_API_KEY"), "new-key");
  EXPECT_EQ(items.at("BINANCE_API_SECRET"), kSecret);
  EXPECT_EQ(env_get("BINANCE_API_KEY"), "new-key");
  EXPECT_EQ(env_get("BINANCE_API_SECRET"), kSecret);
  EXPECT_EQ(read_text(world.app / "key.env"),
            "# my notes\nOTHER=1\nLAST=2\nBINANCE_API_KEY=\nBINANCE_API_SECRET=\n");
  EXPECT_EQ(mode_of(world.app / "key.env"), 0600u);
  EXPECT_EQ(output.lines().back(), "Env config saved!");
  EXPECT_TRUE(world.dialogs->calls.empty());

  // The next window shows what was saved, from the store.
  clear_env();
  auto again = world.make_window();
  EXPECT_EQ(again->entry_api_key->text(), "new-key");
  EXPECT_EQ(again->entry_api_secret->text(), kSecret);
}

TEST_F(KeysPage, SavingEmptyEntriesRemovesTheItemsAndTheVariables) {
  world.key_store->write("BINANCE_API_KEY", "k");
  world.key_store->write("BINANCE_API_SECRET", kSecret);
  auto w = world.make_window();
  ASSERT_EQ(env_get("BINANCE_API_SECRET"), kSecret);
  w->entry_api_key->setText("   ");
  w->entry_api_secret->clear();
  save(*w);
  EXPECT_TRUE(world.key_store->items().empty());
  EXPECT_FALSE(env_get("BINANCE_API_KEY"));
  EXPECT_FALSE(env_get("BINANCE_API_SECRET"));
  EXPECT_EQ(output.lines().back(), "Env config saved!");
}

TEST_F(KeysPage, SaveWithTheKeyFileMissingCreatesItWithTheTwoEmptyEntries) {
  auto w = world.make_window();
  ASSERT_FALSE(std::filesystem::exists(world.app / "key.env"));
  w->entry_api_key->setText("k");
  w->entry_api_secret->setText(kSecret);
  save(*w);
  EXPECT_EQ(read_text(world.app / "key.env"), "BINANCE_API_KEY=\nBINANCE_API_SECRET=\n");
  EXPECT_EQ(mode_of(world.app / "key.env"), 0600u);
}

TEST_F(KeysPage, SaveWithoutAProtectedStoreSaysSoAndKeepsTheKeysNowhere) {
  const std::string file = std::string("BINANCE_API_KEY=\nBINANCE_API_SECRET=\nOTHER=1\n");
  write_text(world.app / "key.env", file);
  ::chmod((world.app / "key.env").c_str(), 0600);
  world.key_store->set_available(false);
  auto w = world.make_window();
  w->entry_api_key->setText("k");
  w->entry_api_secret->setText(kSecret);
  save(*w);

  ASSERT_EQ(world.dialogs->calls.size(), 1u);
  const auto& box = world.dialogs->calls[0];
  EXPECT_EQ(box.kind, "error");
  EXPECT_EQ(box.title, "Keys Not Saved");
  EXPECT_NE(box.text.find("No protected key store is available"), std::string::npos) << box.text;
  EXPECT_EQ(box.text.find(kSecret), std::string::npos);

  world.key_store->set_available(true);
  EXPECT_TRUE(world.key_store->items().empty());
  EXPECT_FALSE(env_get("BINANCE_API_KEY"));
  EXPECT_FALSE(env_get("BINANCE_API_SECRET"));
  EXPECT_EQ(read_text(world.app / "key.env"), file);
  EXPECT_EQ(output.text().find("Env config saved!"), std::string::npos);
  EXPECT_EQ(output.lines().back().rfind("Failed to save env: ", 0), 0u) << output.text();

  // The same with no store at all.
  world.dialogs->calls.clear();
  world.services.key_store = nullptr;
  auto w2 = world.make_window();
  w2->entry_api_secret->setText(kSecret);
  save(*w2);
  ASSERT_EQ(world.dialogs->calls.size(), 1u);
  EXPECT_EQ(world.dialogs->calls[0].title, "Keys Not Saved");
  EXPECT_EQ(read_text(world.app / "key.env"), file);
}

// Any failure of the store refuses the save in the open, with the store's
// reason; nothing else keeps the keys.
TEST_F(KeysPage, AStoreThatFailsOtherwiseRefusesTheSaveWithItsReason) {
  auto store = std::make_shared<SwitchableStore>();
  world.services.key_store = store;
  const std::string file = std::string("BINANCE_API_SECRET=") + kSecret + "\n";
  write_text(world.app / "key.env", file);
  auto w = world.make_window();
  clear_env();
  store->broken = true;
  w->entry_api_key->setText("k");
  save(*w);
  EXPECT_EQ(output.lines().back(), "Failed to save env: key store: cannot reach BINANCE_API_KEY: the service crashed");
  ASSERT_EQ(world.dialogs->calls.size(), 1u);
  EXPECT_EQ(world.dialogs->calls[0].kind, "error");
  EXPECT_EQ(world.dialogs->calls[0].title, "Keys Not Saved");
  EXPECT_EQ(world.dialogs->calls[0].text,
            "The protected key store failed, so the API key and secret were not saved.\n\n"
            "key store: cannot reach BINANCE_API_KEY: the service crashed");
  EXPECT_FALSE(env_get("BINANCE_API_KEY"));
  EXPECT_EQ(read_text(world.app / "key.env"), file);
}

}  // namespace
}  // namespace orvane::test
