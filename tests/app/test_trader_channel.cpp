// The real executable started as the trader worker, the way the control
// panel starts it: its log channel at descriptor 3, an explicit environment
// holding the API keys, a copy of the executable in a temporary app folder.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "infrastructure/diagnostics_log.hpp"
#include "infrastructure/velmora_shm.hpp"
#include "platform/log_channel.hpp"
#include "platform/worker_process.hpp"
#include "tests/platform/worker_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvane::platform::ChildProcess;
using orvane::platform::DrainResult;
using orvane::test::read_text;
using orvane::test::TempDir;

constexpr const char* kSecret = "9f8e7d6c5b4a39281706f5e4d3c2b1a0-never-printed";

// The window's side of one trader's channel: drained on a thread of its
// own until the trader's end closes it.
class ChannelReader {
 public:
  explicit ChannelReader(orvane::platform::UniqueFd fd)
      : fd_(std::move(fd)), thread_([this] {
          const DrainResult r = orvane::platform::drain_frames(fd_.get(), [this](std::string item) {
            std::lock_guard lock(mutex_);
            items_.push_back(std::move(item));
            changed_.notify_all();
          });
          std::lock_guard lock(mutex_);
          result_ = r;
          ended_ = true;
          changed_.notify_all();
        }) {}
  ~ChannelReader() { thread_.join(); }

  // True once an item containing `text` has arrived, within `limit`.
  bool wait_for_item(const std::string& text, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    bool found = false;
    changed_.wait_for(lock, limit, [&] {
      found = std::any_of(items_.begin(), items_.end(),
                          [&](const std::string& item) { return item.find(text) != std::string::npos; });
      return found || ended_;
    });
    return found;
  }
  // Waits for the end of the stream (bounded; a passing test never reaches it).
  bool wait_end(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return ended_; });
  }
  std::vector<std::string> items() {
    std::lock_guard lock(mutex_);
    return items_;
  }
  DrainResult result() {
    std::lock_guard lock(mutex_);
    return result_;
  }

 private:
  orvane::platform::UniqueFd fd_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> items_;
  DrainResult result_;
  bool ended_ = false;
  std::thread thread_;
};

// A loopback port that refuses every connection: bound, never listening.
class RefusingPort {
 public:
  RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("cannot bind a loopback port");
    port_ = ntohs(addr.sin_port);
  }
  ~RefusingPort() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class TraderWorker : public ::testing::Test {
 protected:
  void SetUp() override { fs::copy_file(ORVANE_EXE, app_ / "orvane"); }
  void TearDown() override {
    // A failed test leaves nothing running, and the reader then sees its end.
    if (trader_) {
      trader_->kill();
      trader_->wait_for(5s);
    }
    reader_.reset();
    for (auto& t : others_) {
      t.process.kill();
      t.process.wait_for(5s);
    }
    others_.clear();
    // The blocks of a killed trader stay behind under their names.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/dev/shm", ec))
      if (e.path().filename().string().find(suffix_) != std::string::npos) fs::remove(e.path(), ec);
  }

  void settings(const std::string& yaml) { orvane::test::write_text(app_ / "user_settings.yaml", yaml); }

  // Started as the window starts it, from another working directory (the
  // worker moves into its own folder itself); the channel drained by a
  // reader of its own.
  void start() {
    Started t = spawn(output_);
    trader_.emplace(std::move(t.process));
    reader_ = std::move(t.reader);
  }

  struct Started {
    ChildProcess process;
    std::unique_ptr<ChannelReader> reader;
  };
  // One more trader beside the first, its output in `output`; ended with
  // the test.
  Started& start_another(const fs::path& output) { return others_.emplace_back(spawn(output)); }

  Started spawn(const fs::path& output) {
    auto channel = orvane::platform::make_pipe();
    std::vector<std::string> env = {
        "BINANCE_API_KEY=test-key-not-secret",
        std::string("BINANCE_API_SECRET=") + kSecret,
        "VELMORA_FAPI_URL=http://127.0.0.1:" + std::to_string(refusing_.port()),
        "VELMORA_FSTREAM_URL=ws://127.0.0.1:" + std::to_string(refusing_.port()),
        "VELMORA_SHM_SUFFIX=" + suffix_,
    };
    // The sanitizer build's settings reach the worker too.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
      if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
    ChildProcess process = orvane::test::spawn_with_output(
        {app_ / "orvane", {"--worker=trader", "--log-fd=3"}, env, elsewhere_.path(), channel.write_end.get()},
        output);
    channel.write_end.reset();  // the trader's copy is the only writer now
    return {std::move(process), std::make_unique<ChannelReader>(std::move(channel.read_end))};
  }

  std::string output() const { return read_text(output_); }

  // The texts of the diagnostics log's records, without their stamps.
  std::vector<std::string> logged() const {
    std::vector<std::string> texts;
    for (const auto& record : orvane::decode_diagnostics_log(read_text(app_ / "system.orvanelog")))
      texts.push_back(record.substr(record.find("] ") + 2));
    return texts;
  }

  void expect_no_secret(const std::vector<std::string>& items) const {
    for (const auto& item : items) EXPECT_EQ(item.find(kSecret), std::string::npos) << "in the channel: " << item;
    EXPECT_EQ(output().find(kSecret), std::string::npos) << "in the output";
    for (const auto& text : logged()) EXPECT_EQ(text.find(kSecret), std::string::npos) << "in the log: " << text;
  }

  TempDir app_, elsewhere_, scratch_;
  const fs::path output_ = scratch_ / "output";
  const std::string suffix_ = orvane::test::shm_suffix("trchan");
  RefusingPort refusing_;
  std::optional<ChildProcess> trader_;
  std::unique_ptr<ChannelReader> reader_;
  std::deque<Started> others_;
};

TEST_F(TraderWorker, AStartFailureReachesTheChannelAndTheTraderEnds) {
  settings("symbols:\n  - BTC/USDT:USDT\n");
  start();
  ChildProcess& trader = *trader_;
  ChannelReader& reader = *reader_;

  ASSERT_TRUE(trader.wait_for(20s)) << output();
  EXPECT_EQ(trader.exit_status(), 0) << output();
  ASSERT_TRUE(reader.wait_end(10s));
  const auto items = reader.items();
  EXPECT_FALSE(reader.result().cut_off);

  ASSERT_GE(items.size(), 2u) << output();
  auto critical = std::find_if(items.begin(), items.end(),
                               [](const std::string& i) { return i.rfind("CRITICAL ERROR IN TRADER: ", 0) == 0; });
  ASSERT_NE(critical, items.end()) << output();
  EXPECT_NE(critical->find("at least two symbols"), std::string::npos) << *critical;
  EXPECT_NE(critical + 1, items.end()) << "the error's trace follows it";
  // The channel carries exactly what the diagnostics log keeps, write by
  // write, none lost on the way out.
  EXPECT_EQ(items, logged());
  expect_no_secret(items);
}

TEST_F(TraderWorker, ARunningTraderStopsAtOnceAndItsChannelEnds) {
  settings("symbols:\n  - BTC/USDT:USDT\n  - ETH/USDT:USDT\n");
  start();
  ChildProcess& trader = *trader_;
  ChannelReader& reader = *reader_;

  ASSERT_TRUE(reader.wait_for_item("Loaded profile", 20s)) << output();
  ASSERT_TRUE(trader.alive()) << output();
  trader.terminate();
  EXPECT_TRUE(trader.wait_for(2s));
  EXPECT_EQ(trader.end_signal(), SIGKILL);
  ASSERT_TRUE(reader.wait_end(10s)) << "the channel ends with its only writer";

  // Whole items only, the writes the diagnostics log also has, in the same
  // order. Either may be a little ahead where the kill fell: items still
  // queued died with the trader, and a write hands its item over before it
  // appends its record.
  const auto items = reader.items();
  const auto texts = logged();
  const std::size_t common = std::min(items.size(), texts.size());
  EXPECT_TRUE(std::equal(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(common), texts.begin()));
  expect_no_secret(items);
}

// One trader per machine: a second trader started beside a running one (on
// the same block names, as a second window or a terminal would start it)
// refuses in one line through the entry's critical-error route and ends,
// while the first runs on. The hold is private to its user. A trader killed
// by its pid leaves no hold behind: the next one starts.
TEST_F(TraderWorker, ASecondTraderRefusesInOneLineAndAKilledOneLeavesNoHold) {
  settings("symbols:\n  - BTC/USDT:USDT\n  - ETH/USDT:USDT\n");
  start();
  ChildProcess& first = *trader_;
  ASSERT_TRUE(reader_->wait_for_item("Loaded profile", 20s)) << output();
  struct stat st {};
  const std::string hold = std::string("/dev/shm/") + orvane::TRADER_HOLD_NAME + "_" + suffix_;
  ASSERT_EQ(::stat(hold.c_str(), &st), 0) << hold;
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());

  Started& second = start_another(scratch_ / "second");
  ASSERT_TRUE(second.process.wait_for(20s)) << read_text(scratch_ / "second");
  EXPECT_EQ(second.process.exit_status(), 0);
  ASSERT_TRUE(second.reader->wait_end(10s));
  EXPECT_EQ(second.reader->items(),
            std::vector<std::string>{"CRITICAL ERROR IN TRADER: Another trader is already running on this machine "
                                     "(pid " + std::to_string(first.pid()) +
                                     "); only one trader may trade the account, so this one does not start."});
  EXPECT_TRUE(first.alive()) << output();

  first.kill();
  ASSERT_TRUE(first.wait_for(5s));
  Started& third = start_another(scratch_ / "third");
  EXPECT_TRUE(third.reader->wait_for_item("Loaded profile", 20s)) << read_text(scratch_ / "third");
  EXPECT_TRUE(third.process.alive());
}

}  // namespace
