// The real key store (QtKeychain over the Secret Service), never the user's
// own keyring: each test runs itself again in a session of its own, with a
// private session bus (dbus-run-session with a bus configuration that
// activates nothing), a private home, and where the test needs one a
// gnome-keyring-daemon unlocked with a throw-away password. The outer run
// only starts that session and reports how the inner run ended.

#include <sys/wait.h>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QLabel>
#include <QLineEdit>
#include <QList>
#include <QMap>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "control_panel/real_services.hpp"
#include "infrastructure/environment.hpp"
#include "platform/desktop/qt_key_store.hpp"
#include "tests/control_panel/gui_fixture.hpp"

namespace orvane::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kChildVar[] = "ORVANE_KEYSTORE_SESSION";
constexpr char kSecret[] = "Real-Store-S3cret-9f8e7d6c5b4a";
// Whole run of the inner test, session set-up included.
constexpr int kRealTimeLimitSec = 60;
// What the inner shell answers when the bus or the daemon cannot be started.
constexpr int kCannotSetUp = 77;

enum class Session {
  keyring,      // private bus + unlocked gnome-keyring-daemon
  empty_bus,    // private bus, no Secret Service on it
  no_bus,       // no session bus at all
};

bool in_session() { return std::getenv(kChildVar) != nullptr; }

bool have_tool(const std::string& tool) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    auto end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    if (::access((dirs.substr(start, end - start) + "/" + tool).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

std::string quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// A session bus that starts no service by itself: the test decides what is
// on it.
void write_bus_config(const fs::path& file, const fs::path& services) {
  fs::create_directories(services);
  write_text(file,
             "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
             "<busconfig>\n"
             "  <type>session</type>\n"
             "  <listen>unix:tmpdir=" + fs::temp_directory_path().string() + "</listen>\n"
             "  <auth>EXTERNAL</auth>\n"
             "  <servicedir>" + services.string() + "</servicedir>\n"
             "  <policy context=\"default\">\n"
             "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
             "    <allow eavesdrop=\"true\"/>\n"
             "    <allow own=\"*\"/>\n"
             "  </policy>\n"
             "</busconfig>\n");
}

// Runs the current test again inside `session`; passes, skips or fails with
// the inner run's output.
void run_in_session(Session session) {
  std::vector<std::string> tools = {"sh", "timeout", "env"};
  if (session != Session::no_bus) tools.push_back("dbus-run-session");
  if (session == Session::keyring) {
    tools.push_back("gnome-keyring-daemon");
    tools.push_back("gdbus");
  }
  for (const auto& tool : tools)
    if (!have_tool(tool))
      GTEST_SKIP() << tool << " is not installed (scripts/deps.sh installs dbus, gnome-keyring and libglib2.0-bin); "
                   << "the real key store cannot be tried without it";

  TempDir home;
  fs::create_directories(home / "run");
  fs::permissions(home / "run", fs::perms::owner_all, fs::perm_options::replace);
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  const std::string exe = fs::read_symlink("/proc/self/exe").string();
  const fs::path log = home / "session.log";

  std::string cmd = "env ";
  if (session == Session::no_bus) cmd += "-u DBUS_SESSION_BUS_ADDRESS -u DISPLAY -u WAYLAND_DISPLAY ";
  cmd += std::string(kChildVar) + "=1 HOME=" + quoted(home.path().string()) +
         " XDG_DATA_HOME=" + quoted((home / "share").string()) + " XDG_CONFIG_HOME=" + quoted((home / "config").string()) +
         " XDG_CACHE_HOME=" + quoted((home / "cache").string()) + " XDG_RUNTIME_DIR=" + quoted((home / "run").string()) +
         " timeout -k 5 " + std::to_string(kRealTimeLimitSec) + " ";
  if (session == Session::no_bus) {
    cmd += quoted(exe) + " " + quoted(filter);
  } else {
    write_bus_config(home / "bus.conf", home / "bus-services");
    cmd += "dbus-run-session --config-file=" + quoted((home / "bus.conf").string()) + " -- ";
    if (session == Session::keyring) {
      cmd += "sh -c " +
             quoted("printf %s throwaway | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || exit " +
                    std::to_string(kCannotSetUp) + "; timeout 10 gdbus wait --session org.freedesktop.secrets || exit " +
                    std::to_string(kCannotSetUp) + "; exec \"$0\" \"$1\"") +
             " " + quoted(exe) + " " + quoted(filter);
    } else {
      cmd += quoted(exe) + " " + quoted(filter);
    }
  }
  cmd += " >" + quoted(log.string()) + " 2>&1";

  const int raw = std::system(cmd.c_str());
  const int status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  const std::string output = read_text(log);
  if (status == kCannotSetUp)
    GTEST_SKIP() << "the private session bus or gnome-keyring-daemon could not be started:\n" << output;
  ASSERT_NE(status, 124) << "the inner run did not end within " << kRealTimeLimitSec << " s:\n" << output;
  ASSERT_EQ(status, 0) << "the inner run failed:\n" << output;
  ASSERT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
  // The keyring's files hold the secret encrypted, never in clear.
  for (const auto& entry : fs::recursive_directory_iterator(home.path()))
    if (entry.is_regular_file() && entry.path() != log) {
      EXPECT_EQ(read_text(entry.path()).find(kSecret), std::string::npos) << entry.path();
    }
}

void clear_env() {
  env_unset("BINANCE_API_KEY");
  env_unset("BINANCE_API_SECRET");
}

void click_save(control_panel::PairsTraderGUI& w) {
  QTest::mouseClick(find<QPushButton>(w, "btn_save_keys"), Qt::LeftButton);
}

TEST(RealKeyStore, ItemsRoundTripThroughTheSecretServiceAndTheWindow) {
  if (!in_session()) return run_in_session(Session::keyring);

  platform::QtKeyStore store("orvane-test");
  EXPECT_EQ(store.read("BINANCE_API_KEY"), std::nullopt);
  store.write("BINANCE_API_KEY", "key-1");
  store.write("BINANCE_API_SECRET", kSecret);
  EXPECT_EQ(store.read("BINANCE_API_KEY"), "key-1");
  EXPECT_EQ(store.read("BINANCE_API_SECRET"), kSecret);
  store.write("BINANCE_API_KEY", "key-2");
  EXPECT_EQ(store.read("BINANCE_API_KEY"), "key-2");
  store.remove("BINANCE_API_KEY");
  EXPECT_EQ(store.read("BINANCE_API_KEY"), std::nullopt);
  EXPECT_NO_THROW(store.remove("BINANCE_API_KEY"));
  EXPECT_EQ(store.read("BINANCE_API_SECRET"), kSecret);

  // The program's own store, through the page: save, then a new window
  // loads what was saved.
  CaptureSink output(true);
  clear_env();
  GuiWorld world;
  world.services.key_store = control_panel::make_system_key_store();
  auto w = world.make_window();
  w->entry_api_key->setText("page-key");
  w->entry_api_secret->setText(kSecret);
  click_save(*w);
  EXPECT_TRUE(world.dialogs->calls.empty());
  EXPECT_EQ(output.lines().back(), "Env config saved!");
  clear_env();
  auto again = world.make_window();
  EXPECT_EQ(again->entry_api_key->text(), "page-key");
  EXPECT_EQ(again->entry_api_secret->text(), kSecret);
  // Saving empty entries removes the items.
  again->entry_api_key->clear();
  again->entry_api_secret->clear();
  click_save(*again);
  platform::QtKeyStore program_store;
  EXPECT_EQ(program_store.read("BINANCE_API_KEY"), std::nullopt);
  EXPECT_EQ(program_store.read("BINANCE_API_SECRET"), std::nullopt);
  EXPECT_EQ(output.text().find(kSecret), std::string::npos);
  clear_env();
}

// Without a Secret Service every request fails as unavailable; the window
// then still loads keys from the key file, and "Save Keys" says it cannot
// keep them.
void expect_unavailable() {
  platform::QtKeyStore store("orvane-test", 5s);
  EXPECT_THROW(store.read("BINANCE_API_KEY"), platform::KeyStoreUnavailable);
  EXPECT_THROW(store.write("BINANCE_API_KEY", "k"), platform::KeyStoreUnavailable);
  EXPECT_THROW(store.remove("BINANCE_API_KEY"), platform::KeyStoreUnavailable);

  CaptureSink output(true);
  clear_env();
  GuiWorld world;
  world.services.key_store = control_panel::make_system_key_store();
  write_text(world.app / "key.env", "BINANCE_API_KEY=file-key\nBINANCE_API_SECRET=\n");
  auto w = world.make_window();
  EXPECT_EQ(w->entry_api_key->text(), "file-key");
  w->entry_api_secret->setText(kSecret);
  click_save(*w);
  ASSERT_EQ(world.dialogs->calls.size(), 1u);
  EXPECT_EQ(world.dialogs->calls[0].title, "Keys Not Saved");
  EXPECT_EQ(read_text(world.app / "key.env"), "BINANCE_API_KEY=file-key\nBINANCE_API_SECRET=\n");
  EXPECT_EQ(output.text().find(kSecret), std::string::npos);
  clear_env();
}

TEST(RealKeyStore, ABusWithoutASecretServiceIsNoStore) {
  if (!in_session()) return run_in_session(Session::empty_bus);
  expect_unavailable();
}

TEST(RealKeyStore, NoSessionBusIsNoStore) {
  if (!in_session()) return run_in_session(Session::no_bus);
  expect_unavailable();
}

// Puts `object` on the session bus as the Secret Service, on a connection of
// its own; the name and the connection go with it.
class SecretServiceOnTheBus {
 public:
  SecretServiceOnTheBus(QDBusVirtualObject& object, const QString& connection)
      : name_(connection), bus_(QDBusConnection::connectToBus(QDBusConnection::SessionBus, connection)) {
    ok_ = bus_.isConnected() && bus_.registerVirtualObject("/", &object, QDBusConnection::SubPath) &&
          bus_.registerService("org.freedesktop.secrets");
  }
  ~SecretServiceOnTheBus() {
    bus_.unregisterService("org.freedesktop.secrets");
    bus_.unregisterObject("/", QDBusConnection::UnregisterTree);
    QDBusConnection::disconnectFromBus(name_);
  }
  SecretServiceOnTheBus(const SecretServiceOnTheBus&) = delete;
  SecretServiceOnTheBus& operator=(const SecretServiceOnTheBus&) = delete;
  bool ok() const { return ok_; }
  const QDBusConnection& bus() const { return bus_; }

 private:
  QString name_;
  QDBusConnection bus_;
  bool ok_ = false;
};

// Owns the Secret Service's name and never answers: a store waiting on an
// unlock prompt looks like this from our side.
class SilentService final : public QDBusVirtualObject {
 public:
  QString introspect(const QString&) const override { return {}; }
  bool handleMessage(const QDBusMessage&, const QDBusConnection&) override { return true; }
};

TEST(RealKeyStore, AServiceThatNeverAnswersTimesOutAndLaterRequestsFailAtOnce) {
  if (!in_session()) return run_in_session(Session::empty_bus);
  SilentService silent;
  SecretServiceOnTheBus service(silent, "silent-secrets");
  ASSERT_TRUE(service.ok());

  platform::QtKeyStore store("orvane-test", 500ms);
  try {
    store.read("BINANCE_API_KEY");
    ADD_FAILURE() << "a silent service must time out";
  } catch (const platform::KeyStoreUnavailable& e) {
    EXPECT_NE(std::string(e.what()).find("did not answer within 500 ms"), std::string::npos) << e.what();
  }
  // The first request is still out: the next one does not queue behind it.
  try {
    store.write("BINANCE_API_KEY", "k");
    ADD_FAILURE() << "a request behind a stalled one must fail at once";
  } catch (const platform::KeyStoreUnavailable& e) {
    EXPECT_NE(std::string(e.what()).find("has not answered an earlier request"), std::string::npos) << e.what();
  }
}

// Owns the Secret Service's name and answers every call with an error: a
// service with no usable collection looks like this from our side.
class FailingService final : public QDBusVirtualObject {
 public:
  QString introspect(const QString&) const override { return {}; }
  bool handleMessage(const QDBusMessage& m, const QDBusConnection& bus) override {
    bus.send(m.createErrorReply("org.freedesktop.DBus.Error.Failed", "no usable collection"));
    return true;
  }
};

// Any failure of the store is said: each request fails at once with the
// service's reason, "Save Keys" refuses with it, and nothing keeps the keys
// in its place.
TEST(RealKeyStore, AServiceThatAnswersEveryCallWithAnErrorRefusesTheSaveWithItsReason) {
  if (!in_session()) return run_in_session(Session::empty_bus);
  FailingService failing;
  SecretServiceOnTheBus service(failing, "failing-secrets");
  ASSERT_TRUE(service.ok());

  platform::QtKeyStore store("orvane-test", 5s);
  const auto started = std::chrono::steady_clock::now();
  for (const auto& op : std::vector<std::function<void()>>{[&] { store.read("BINANCE_API_KEY"); },
                                                           [&] { store.write("BINANCE_API_KEY", "k"); },
                                                           [&] { store.remove("BINANCE_API_KEY"); }}) {
    try {
      op();
      ADD_FAILURE() << "a failing service must fail the request";
    } catch (const platform::KeyStoreError& e) {
      EXPECT_NE(std::string(e.what()).find("no usable collection"), std::string::npos) << e.what();
    }
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);

  CaptureSink output(true);
  clear_env();
  GuiWorld world;
  world.services.key_store = control_panel::make_system_key_store();
  write_text(world.app / "key.env", "BINANCE_API_KEY=\nBINANCE_API_SECRET=\n");
  auto w = world.make_window();
  EXPECT_TRUE(w->lbl_key_store_note->isVisibleTo(w->frm_keys));
  EXPECT_NE(w->lbl_key_store_note->text().indexOf("no usable collection"), -1);
  w->entry_api_key->setText("k");
  w->entry_api_secret->setText(kSecret);
  click_save(*w);
  ASSERT_EQ(world.dialogs->calls.size(), 1u);
  EXPECT_EQ(world.dialogs->calls[0].title, "Keys Not Saved");
  EXPECT_NE(world.dialogs->calls[0].text.find("no usable collection"), std::string::npos) << world.dialogs->calls[0].text;
  EXPECT_FALSE(env_get("BINANCE_API_KEY"));
  EXPECT_FALSE(env_get("BINANCE_API_SECRET"));
  EXPECT_EQ(read_text(world.app / "key.env"), "BINANCE_API_KEY=\nBINANCE_API_SECRET=\n");
  EXPECT_EQ(output.text().find(kSecret), std::string::npos);
  clear_env();
}

// A Secret Service whose desktop prompts the user: its default collection
// is locked (or missing) while the prompt is open, and the request that
// asked waits for the user. When the prompt ends (here: dismissed) the
// request is answered.
class PromptingService final : public QDBusVirtualObject {
 public:
  PromptingService(QString alias, bool locked) : alias_(std::move(alias)), locked_(locked) {}
  QString introspect(const QString&) const override { return {}; }
  bool handleMessage(const QDBusMessage& m, const QDBusConnection& bus) override {
    std::lock_guard lock(m_);
    if (m.member() == "ReadAlias") {
      bus.send(m.createReply(QVariant::fromValue(QDBusObjectPath(alias_))));
    } else if (m.member() == "Get" && m.arguments().size() == 2 && m.arguments()[1].toString() == "Locked") {
      bus.send(m.createReply(QVariant::fromValue(QDBusVariant(prompting_ && locked_))));
    } else if (prompting_) {
      held_.push_back(m);
    } else {
      bus.send(m.createErrorReply("org.freedesktop.Secret.Error.IsLocked", "dismissed"));
    }
    return true;
  }
  void end_prompt(const QDBusConnection& bus) {
    std::lock_guard lock(m_);
    prompting_ = false;
    for (const auto& m : held_) bus.send(m.createErrorReply("org.freedesktop.Secret.Error.IsLocked", "dismissed"));
    held_.clear();
  }

 private:
  std::mutex m_;
  QString alias_;
  bool locked_;
  bool prompting_ = true;
  std::vector<QDBusMessage> held_;
};

TEST(RealKeyStore, TheWaitGoesOnWhileTheDesktopPromptsForTheStore) {
  if (!in_session()) return run_in_session(Session::empty_bus);
  struct Case {
    const char* name;
    QString alias;  // the default collection; "/" when there is none yet
    bool locked;
    std::optional<std::chrono::milliseconds> prompt_ends;
    std::string error;  // what the request fails with
    std::chrono::milliseconds at_least, below;
  };
  const Case cases[] = {
      {"locked keyring, unlock prompt answered after 1.5 s", "/org/freedesktop/secrets/collection/login", true, 1500ms,
       "dismissed", 1500ms, 3000ms},
      {"first use, new keyring's password given after 1.5 s", "/", false, 1500ms, "dismissed", 1500ms, 3000ms},
      {"prompt left open past the limit", "/org/freedesktop/secrets/collection/login", true, std::nullopt,
       "prompt was not answered within 2 s", 2000ms, 3500ms},
      {"unlocked and not answering: no prompt to wait for", "/org/freedesktop/secrets/collection/login", false,
       std::nullopt, "did not answer within 500 ms", 500ms, 1500ms},
  };
  int n = 0;
  for (const auto& c : cases) {
    PromptingService prompting(c.alias, c.locked);
    SecretServiceOnTheBus service(prompting, QString("prompting-secrets-%1").arg(++n));
    ASSERT_TRUE(service.ok()) << c.name;
    const auto started = std::chrono::steady_clock::now();
    QTimer prompt;
    prompt.setSingleShot(true);
    prompt.setTimerType(Qt::PreciseTimer);
    QObject::connect(&prompt, &QTimer::timeout, [&] { prompting.end_prompt(service.bus()); });
    if (c.prompt_ends) prompt.start(*c.prompt_ends);

    platform::QtKeyStore store("orvane-test", 500ms, 2s);
    try {
      store.write("BINANCE_API_KEY", "k");
      ADD_FAILURE() << c.name << ": the request must fail";
    } catch (const platform::KeyStoreError& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << c.name << ": " << e.what();
    }
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, c.at_least) << c.name;
    EXPECT_LT(took, c.below) << c.name;
    prompting.end_prompt(service.bus());  // a request left out ends now
    QTest::qWait(100);
  }
}

// The keyring locked with the program's items in it. No prompter runs on the
// private bus, so the keyring's unlock prompt ends at once as dismissed, as
// when the user dismisses it. A dismissed prompt must not read as "no keys
// stored", nor a removal that left the items in place as done.
class LockedKeyring {
 public:
  // `service` of the items; the program's own is "orvane".
  explicit LockedKeyring(const std::string& service) : service_(service) {
    platform::QtKeyStore store(service);
    store.write("BINANCE_API_KEY", "stored-key");
    store.write("BINANCE_API_SECRET", kSecret);
    QDBusMessage alias = QDBusMessage::createMethodCall("org.freedesktop.secrets", "/org/freedesktop/secrets",
                                                        "org.freedesktop.Secret.Service", "ReadAlias");
    alias << QString("default");
    const QDBusMessage path = QDBusConnection::sessionBus().call(alias);
    QDBusMessage lock = QDBusMessage::createMethodCall("org.freedesktop.secrets", "/org/freedesktop/secrets",
                                                       "org.freedesktop.Secret.Service", "Lock");
    lock << QVariant::fromValue(QList<QDBusObjectPath>{path.arguments().value(0).value<QDBusObjectPath>()});
    const QDBusMessage reply = QDBusConnection::sessionBus().call(lock);
    ok_ = reply.type() == QDBusMessage::ReplyMessage && locked_items() == 2;
  }
  bool ok() const { return ok_; }

  // How many of the two items the keyring holds locked.
  int locked_items() const {
    int n = 0;
    for (const char* item : {"BINANCE_API_KEY", "BINANCE_API_SECRET"}) {
      QDBusMessage search = QDBusMessage::createMethodCall("org.freedesktop.secrets", "/org/freedesktop/secrets",
                                                           "org.freedesktop.Secret.Service", "SearchItems");
      QMap<QString, QString> attributes{{"user", item}, {"server", QString::fromStdString(service_)}};
      QDBusArgument arg;
      arg.beginMap(QMetaType::fromType<QString>(), QMetaType::fromType<QString>());
      for (auto it = attributes.begin(); it != attributes.end(); ++it) {
        arg.beginMapEntry();
        arg << it.key() << it.value();
        arg.endMapEntry();
      }
      arg.endMap();
      search << QVariant::fromValue(arg);
      const QDBusMessage reply = QDBusConnection::sessionBus().call(search);
      if (reply.arguments().size() == 2)
        n += static_cast<int>(qdbus_cast<QList<QDBusObjectPath>>(reply.arguments()[1]).size());
    }
    return n;
  }

 private:
  std::string service_;
  bool ok_ = false;
};

TEST(RealKeyStore, ALockedKeyringWhosePromptIsDismissedIsNamedAndKeepsItsItemsOnAnErase) {
  if (!in_session()) return run_in_session(Session::keyring);
  LockedKeyring keyring("orvane");
  ASSERT_TRUE(keyring.ok());
  {
    platform::QtKeyStore store("orvane", 5s);
    struct Case {
      const char* name;
      std::function<void()> op;
      std::string error;
    };
    const Case cases[] = {
        {"read", [&] { store.read("BINANCE_API_KEY"); },
         "cannot read BINANCE_API_KEY: the key store stayed locked (its unlock prompt was dismissed)"},
        {"remove", [&] { store.remove("BINANCE_API_KEY"); },
         "cannot remove BINANCE_API_KEY: the key store stayed locked (its unlock prompt was dismissed)"},
        {"write", [&] { store.write("BINANCE_API_KEY", "k"); }, "Cannot create an item in a locked collection"},
    };
    for (const auto& c : cases) {
      try {
        c.op();
        ADD_FAILURE() << c.name << ": a locked keyring must fail the request";
      } catch (const platform::KeyStoreUnavailable& e) {
        EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << c.name << ": " << e.what();
      }
    }
    EXPECT_EQ(keyring.locked_items(), 2);
  }

  // The program's own store through the window: the keys page names the
  // store given up on at the start, and erasing the keys is refused with
  // the store's reason while the keyring keeps them.
  CaptureSink output(true);
  clear_env();
  GuiWorld world;
  world.services.key_store = control_panel::make_system_key_store();
  auto w = world.make_window();
  EXPECT_TRUE(w->entry_api_key->text().isEmpty());
  EXPECT_TRUE(w->lbl_key_store_note->isVisibleTo(w->frm_keys));
  EXPECT_NE(w->lbl_key_store_note->text().indexOf("unlock prompt was dismissed"), -1)
      << w->lbl_key_store_note->text().toStdString();
  click_save(*w);
  ASSERT_EQ(world.dialogs->calls.size(), 1u);
  EXPECT_EQ(world.dialogs->calls[0].title, "Keys Not Saved");
  EXPECT_NE(world.dialogs->calls[0].text.find("did not remove the API key"), std::string::npos)
      << world.dialogs->calls[0].text;
  EXPECT_NE(world.dialogs->calls[0].text.find("unlock prompt was dismissed"), std::string::npos)
      << world.dialogs->calls[0].text;
  EXPECT_EQ(keyring.locked_items(), 2);
  EXPECT_EQ(output.text().find("Env config saved!"), std::string::npos);
  clear_env();
}

}  // namespace
}  // namespace orvane::test
