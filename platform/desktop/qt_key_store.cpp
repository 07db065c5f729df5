#include "platform/desktop/qt_key_store.hpp"

#include <QByteArray>
#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <QEventLoop>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <qt6keychain/keychain.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

namespace orvane::platform {

namespace {

// The Secret Service's bus name: libsecret, QtKeychain's back end here,
// talks to whatever owns it (GNOME Keyring, KeePassXC, KWallet).
constexpr char kSecretService[] = "org.freedesktop.secrets";

constexpr char kStayedLocked[] = "the key store stayed locked (its unlock prompt was dismissed)";

struct Outcome {
  bool finished = false;
  QKeychain::Error error = QKeychain::NoError;
  QString message;
  QByteArray data;
};

// How often the wait looks at the clock and asks whether the desktop is
// prompting.
constexpr std::int64_t kPromptPollMs = 500;

std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

bool bus_says_yes(QDBusConnection& bus, const char* method, std::chrono::milliseconds timeout) {
  QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                     "org.freedesktop.DBus", method);
  if (std::string_view(method) == "NameHasOwner") call << QString::fromLatin1(kSecretService);
  const QDBusMessage reply = bus.call(call, QDBus::Block, static_cast<int>(timeout.count()));
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return false;
  if (std::string_view(method) == "NameHasOwner") return reply.arguments().front().toBool();
  return reply.arguments().front().toStringList().contains(QString::fromLatin1(kSecretService));
}

// Whether a Secret Service can answer at all, asked of the session bus
// first: without one, a request would fail with a D-Bus error of some kind,
// or wait for a service that never comes.
void require_secret_service(std::chrono::milliseconds timeout) {
  if (!QCoreApplication::instance()) throw KeyStoreUnavailable("no protected key store: no Qt application");
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    throw KeyStoreUnavailable("no protected key store: no D-Bus session bus (" +
                              bus.lastError().message().toStdString() + ")");
  }
  if (bus_says_yes(bus, "NameHasOwner", timeout)) return;
  if (bus_says_yes(bus, "ListActivatableNames", timeout)) return;
  throw KeyStoreUnavailable("no protected key store: no Secret Service (org.freedesktop.secrets) on the session bus");
}

// A D-Bus failure on the way to the service: no store rather than a failing
// one.
bool unreachable(const QString& message) {
  static const char* const kMarks[] = {"org.freedesktop.DBus.Error.ServiceUnknown",
                                       "org.freedesktop.DBus.Error.NameHasNoOwner",
                                       "org.freedesktop.DBus.Error.NoServer",
                                       "org.freedesktop.DBus.Error.Disconnected",
                                       "org.freedesktop.DBus.Error.Spawn",
                                       "Cannot autolaunch",
                                       "Could not connect"};
  for (const char* mark : kMarks)
    if (message.contains(QLatin1String(mark))) return true;
  return false;
}

[[noreturn]] void fail(const Outcome& o, const std::string& what) {
  const std::string detail = what + ": " + o.message.toStdString();
  switch (o.error) {
    case QKeychain::NoBackendAvailable:
    case QKeychain::NotImplemented:
      throw KeyStoreUnavailable("no protected key store: " + detail);
    case QKeychain::AccessDenied:
    case QKeychain::AccessDeniedByUser:
      throw KeyStoreUnavailable("the key store is locked or refused access: " + detail);
    default:
      if (unreachable(o.message)) throw KeyStoreUnavailable("no protected key store: " + detail);
      throw KeyStoreError("key store: " + detail);
  }
}

// Whether the desktop is asking the user for the store right now, as far as
// the service tells: its default collection is locked (an unlock prompt) or
// missing (a write creates it behind a prompt for its password). Asked of
// the service on the side, without waiting: a service that does not answer
// this either is not prompting, it is stuck.
class PromptWatch {
 public:
  explicit PromptWatch(QObject* context) : context_(context) {}

  // Starts one question unless one is out; `on_answer` gets whether the
  // user is being asked.
  void ask(std::function<void(bool)> on_answer) {
    if (busy_) return;
    busy_ = true;
    QDBusMessage alias = QDBusMessage::createMethodCall(kSecretService, kServicePath, kServiceInterface, "ReadAlias");
    alias << QString::fromLatin1("default");
    call(alias, [this, on_answer](const QDBusMessage& reply) {
      if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return done();
      const QString path = reply.arguments().front().value<QDBusObjectPath>().path();
      if (path.isEmpty() || path == "/") {
        done();
        return on_answer(true);
      }
      QDBusMessage locked = QDBusMessage::createMethodCall(kSecretService, path, "org.freedesktop.DBus.Properties", "Get");
      locked << QString::fromLatin1(kCollectionInterface) << QString::fromLatin1("Locked");
      call(locked, [this, on_answer](const QDBusMessage& r) {
        done();
        if (r.type() != QDBusMessage::ReplyMessage || r.arguments().isEmpty()) return;
        on_answer(r.arguments().front().value<QDBusVariant>().variant().toBool());
      });
    });
  }

 private:
  static constexpr char kServicePath[] = "/org/freedesktop/secrets";
  static constexpr char kServiceInterface[] = "org.freedesktop.Secret.Service";
  static constexpr char kCollectionInterface[] = "org.freedesktop.Secret.Collection";
  // A service that is prompting still answers these at once.
  static constexpr int kQuestionTimeoutMs = 2000;

  void call(const QDBusMessage& m, std::function<void(const QDBusMessage&)> then) {
    auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(m, kQuestionTimeoutMs), context_);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, context_, [watcher, then = std::move(then)] {
      watcher->deleteLater();
      then(watcher->reply());
    });
  }
  void done() { busy_ = false; }

  QObject* context_;
  bool busy_ = false;
};

// How many items the service files under `item` of `service`, unlocked and
// locked, as its own search says: nothing when it does not answer within
// `timeout` or answers with an error. The window keeps painting meanwhile.
struct ItemsFound {
  qsizetype unlocked = 0;
  qsizetype locked = 0;
};

std::optional<ItemsFound> find_items(const std::string& service, const std::string& item,
                                     std::chrono::milliseconds timeout) {
  QDBusMessage search = QDBusMessage::createMethodCall(kSecretService, "/org/freedesktop/secrets",
                                                       "org.freedesktop.Secret.Service", "SearchItems");
  // The attributes QtKeychain files an item under: "user" the item, "server"
  // the service.
  QDBusArgument attributes;
  attributes.beginMap(QMetaType::fromType<QString>(), QMetaType::fromType<QString>());
  for (const auto& [name, value] : {std::pair<QString, QString>{"user", QString::fromStdString(item)},
                                    std::pair<QString, QString>{"server", QString::fromStdString(service)}}) {
    attributes.beginMapEntry();
    attributes << name << value;
    attributes.endMapEntry();
  }
  attributes.endMap();
  search << QVariant::fromValue(attributes);

  QDBusPendingCallWatcher watcher(QDBusConnection::sessionBus().asyncCall(search, static_cast<int>(timeout.count())));
  if (!watcher.isFinished()) {
    QEventLoop loop;
    QObject::connect(&watcher, &QDBusPendingCallWatcher::finished, &loop, &QEventLoop::quit);
    loop.exec(QEventLoop::ExcludeUserInputEvents);
  }
  const QDBusMessage reply = watcher.reply();
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 2) return std::nullopt;
  const auto count = [](const QVariant& paths) {
    return qdbus_cast<QList<QDBusObjectPath>>(paths).size();
  };
  return ItemsFound{count(reply.arguments()[0]), count(reply.arguments()[1])};
}

// Runs one job to its end or to the time-out. Takes the job. The wait ends
// `timeout` after the start, or after the last moment the desktop was seen
// asking the user for the store, whichever is later, and never later than
// `prompt_limit` after the start.
Outcome run(QKeychain::Job* job, std::chrono::milliseconds timeout, std::chrono::milliseconds prompt_limit,
            const std::shared_ptr<int>& stalled, const std::string& what) {
  std::unique_ptr<QKeychain::Job> owned(job);
  if (*stalled > 0) {
    throw KeyStoreUnavailable(what + ": the key store has not answered an earlier request yet (locked?)");
  }
  require_secret_service(timeout);
  // Both are the defaults; said here because either one changed would put
  // the keys on disk in clear or let QtKeychain free a job it still answers.
  job->setInsecureFallback(false);
  job->setAutoDelete(false);

  auto outcome = std::make_shared<Outcome>();
  QEventLoop loop;
  QObject::connect(job, &QKeychain::Job::finished, &loop, [outcome, &loop](QKeychain::Job* j) {
    outcome->finished = true;
    outcome->error = j->error();
    outcome->message = j->errorString();
    if (auto* r = qobject_cast<QKeychain::ReadPasswordJob*>(j)) outcome->data = r->binaryData();
    loop.quit();
  });
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  auto deadline = start + timeout;
  bool user_asked = false;
  PromptWatch prompt(&loop);
  // Answers arrive only inside this loop: the watch's calls end with it.
  const auto ask_prompt = [&] {
    prompt.ask([&](bool asking) {
      if (!asking) return;
      user_asked = true;
      deadline = std::min(std::max(deadline, Clock::now() + timeout), start + prompt_limit);
    });
  };
  QTimer tick;
  QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
    if (Clock::now() >= deadline) return loop.quit();
    ask_prompt();
  });
  job->start();
  ask_prompt();
  tick.start(std::chrono::milliseconds(std::clamp<std::int64_t>(timeout.count() / 4, 10, kPromptPollMs)));
  // Clicks and keys wait meanwhile: the command that asked must not run a
  // second time inside its own wait.
  if (!outcome->finished) loop.exec(QEventLoop::ExcludeUserInputEvents);

  if (!outcome->finished) {
    // The request is still out, and its callbacks point into the job: it
    // must live until it ends, then it removes itself.
    ++*stalled;
    QObject::connect(job, &QKeychain::Job::finished, job, [stalled] { --*stalled; });
    job->setAutoDelete(true);
    owned.release();
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    if (user_asked)
      throw KeyStoreUnavailable(what + ": the key store's prompt was not answered within " +
                                duration_text(std::chrono::duration_cast<std::chrono::seconds>(waited)) +
                                " (the key store stays locked)");
    throw KeyStoreUnavailable(what + ": the key store did not answer within " + duration_text(timeout) +
                              " (locked, or waiting for an unlock prompt)");
  }
  return *outcome;
}

}  // namespace

QtKeyStore::QtKeyStore(std::string service, std::chrono::milliseconds timeout, std::chrono::milliseconds prompt_limit)
    : service_(std::move(service)),
      timeout_(timeout),
      prompt_limit_(std::max(prompt_limit, timeout)),
      stalled_(std::make_shared<int>(0)) {}

QtKeyStore::~QtKeyStore() = default;

std::optional<std::string> QtKeyStore::read(const std::string& item) { return read_as(item, "cannot read " + item); }

std::optional<std::string> QtKeyStore::read_as(const std::string& item, const std::string& what) {
  auto* job = new QKeychain::ReadPasswordJob(QString::fromStdString(service_));
  job->setKey(QString::fromStdString(item));
  const Outcome o = run(job, timeout_, prompt_limit_, stalled_, what);
  if (o.error == QKeychain::EntryNotFound) {
    // A locked item is unlocked behind the desktop's prompt first; a prompt
    // dismissed (or one the desktop cannot show) reads as "no such item".
    // The item is there all the same: say why it could not be read.
    if (const auto found = find_items(service_, item, timeout_); found && found->locked > 0)
      throw KeyStoreUnavailable(what + ": " + kStayedLocked);
    return std::nullopt;
  }
  if (o.error != QKeychain::NoError) fail(o, what);
  return o.data.toStdString();
}

void QtKeyStore::write(const std::string& item, const std::string& value) {
  const std::string what = "cannot write " + item;
  auto* job = new QKeychain::WritePasswordJob(QString::fromStdString(service_));
  job->setKey(QString::fromStdString(item));
  job->setTextData(QString::fromStdString(value));
  const Outcome o = run(job, timeout_, prompt_limit_, stalled_, what);
  if (o.error != QKeychain::NoError) fail(o, what);
}

void QtKeyStore::remove(const std::string& item) {
  const std::string what = "cannot remove " + item;
  // The delete passes over a locked item without a word and reports
  // success. Reading it first has the desktop ask to unlock it (one prompt),
  // as a write does; a prompt dismissed ends the removal here.
  if (const auto found = find_items(service_, item, timeout_); found && found->locked > 0) read_as(item, what);
  auto* job = new QKeychain::DeletePasswordJob(QString::fromStdString(service_));
  job->setKey(QString::fromStdString(item));
  const Outcome o = run(job, timeout_, prompt_limit_, stalled_, what);
  if (o.error != QKeychain::NoError && o.error != QKeychain::EntryNotFound) fail(o, what);
  // Gone is what the user asked for: an item still listed (locked again
  // meanwhile, or kept for any other reason) is a failed removal.
  if (const auto left = find_items(service_, item, timeout_); left && left->unlocked + left->locked > 0)
    throw KeyStoreUnavailable(what + ": the key store still holds it" + (left->locked > 0 ? " (locked)" : ""));
}

}  // namespace orvane::platform
