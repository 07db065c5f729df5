// The trader's log channel: frames on a pipe, written without ever waiting
// for the reader, read back whole; a cut-off last frame dropped.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/log_channel.hpp"
#include "tests/platform/child_process.hpp"

namespace {

using namespace std::chrono_literals;
using orvane::platform::append_frame;
using orvane::platform::drain_frames;
using orvane::platform::DrainResult;
using orvane::platform::FrameDecoder;
using orvane::platform::FrameWriter;
using orvane::platform::make_pipe;

const std::vector<std::string> kItems = {
    "[2026-01-31T14:05:09Z] Signals SHM connected",
    "",
    "Traceback:\n  line one\n  line two\n",
    "Z-Score Entry: \xC2\xB1" "4.0 \xE2\x9C\x93 \xF0\x9F\x9A\x80",  // ±, ✓, 🚀
    std::string(1000, 'x'),
};

std::string frames_of(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) append_frame(out, item);
  return out;
}

std::string header(std::uint32_t length) {
  return {static_cast<char>(length & 0xff), static_cast<char>(length >> 8 & 0xff),
          static_cast<char>(length >> 16 & 0xff), static_cast<char>(length >> 24 & 0xff)};
}

struct Decoded {
  std::vector<std::string> items;
  bool broken = false;
  std::size_t pending = 0;
};

Decoded decode_in_pieces(const std::string& stream, std::size_t max_frame, const std::vector<std::size_t>& cuts) {
  FrameDecoder decoder(max_frame);
  Decoded d;
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    decoder.feed(std::string_view(stream).substr(from, cut - from), [&](std::string item) { d.items.push_back(std::move(item)); });
    from = cut;
  }
  decoder.feed(std::string_view(stream).substr(from), [&](std::string item) { d.items.push_back(std::move(item)); });
  d.broken = decoder.broken();
  d.pending = decoder.pending();
  return d;
}

TEST(FrameDecoder, SameItemsHoweverTheStreamIsCut) {
  const std::string whole = frames_of(kItems);
  const std::string at_cap = frames_of({"12345678"});
  struct Case {
    const char* name;
    std::string stream;
    std::size_t max_frame;
    std::vector<std::string> items;
    bool broken;
    std::size_t pending;
  };
  const std::vector<Case> cases = {
      {"whole frames", whole, 1 << 20, kItems, false, 0},
      {"cut inside the last frame's text", whole + header(10) + "abc", 1 << 20, kItems, false, 7},
      {"cut inside the last frame's length", whole + header(10).substr(0, 2), 1 << 20, kItems, false, 2},
      {"a frame exactly at the cap", at_cap + at_cap, 8, {"12345678", "12345678"}, false, 0},
      {"a length above the cap breaks the stream; what follows is not trusted", at_cap + header(9) + "123456789" + at_cap,
       8, {"12345678"}, true, 0},
      {"a length of 4 GiB - 1", whole + header(0xffffffffu) + "rest", orvane::platform::kMaxFrameBytes, kItems, true, 0},
  };
  for (const Case& c : cases) {
    const auto check = [&](const Decoded& d, const std::string& how) {
      EXPECT_EQ(d.items, c.items) << c.name << ", " << how;
      EXPECT_EQ(d.broken, c.broken) << c.name << ", " << how;
      EXPECT_EQ(d.pending, c.pending) << c.name << ", " << how;
    };
    check(decode_in_pieces(c.stream, c.max_frame, {}), "in one piece");
    for (std::size_t cut = 0; cut <= c.stream.size(); ++cut)
      check(decode_in_pieces(c.stream, c.max_frame, {cut}), "cut at byte " + std::to_string(cut));
    std::vector<std::size_t> every_byte(c.stream.size());
    for (std::size_t i = 0; i < every_byte.size(); ++i) every_byte[i] = i;
    check(decode_in_pieces(c.stream, c.max_frame, every_byte), "byte by byte");
  }
}

// Reads the channel on a thread of its own, like the window's drain.
class Drain {
 public:
  explicit Drain(orvane::platform::UniqueFd fd)
      : fd_(std::move(fd)), thread_([this] { result_ = drain_frames(fd_.get(), [this](std::string s) { items_.push_back(std::move(s)); }); }) {}
  // Waits for the end of the stream.
  const std::vector<std::string>& items() {
    if (thread_.joinable()) thread_.join();
    return items_;
  }
  const DrainResult& result() {
    items();
    return result_;
  }
  ~Drain() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  orvane::platform::UniqueFd fd_;
  std::vector<std::string> items_;
  DrainResult result_;
  std::thread thread_;
};

TEST(LogChannel, ItemsArriveWholeAndInOrder) {
  auto pipe = make_pipe();
  Drain drain(std::move(pipe.read_end));
  // Larger than a pipe holds: the writer waits for the reader in pieces.
  std::vector<std::string> expected = kItems;
  expected.push_back(std::string(1 << 20, 'y'));
  {
    FrameWriter writer(pipe.write_end.release());
    for (const auto& item : expected) writer.put_nowait(item);
    EXPECT_EQ(writer.dropped(), 0u);
  }  // the destructor sends what is queued, then closes: the end of the stream
  EXPECT_EQ(drain.items(), expected);
  EXPECT_FALSE(drain.result().cut_off);
  EXPECT_FALSE(drain.result().broken);
  EXPECT_EQ(drain.result().error, 0);
}

TEST(LogChannel, ItemsOfSeveralThreadsKeepTheirOrderPerThread) {
  auto pipe = make_pipe();
  Drain drain(std::move(pipe.read_end));
  constexpr int kThreads = 4, kPerThread = 2000;
  {
    FrameWriter writer(pipe.write_end.release());
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&writer, t] {
        for (int i = 0; i < kPerThread; ++i) writer.put_nowait(std::to_string(t) + ":" + std::to_string(i));
      });
    for (auto& t : threads) t.join();
    EXPECT_TRUE(writer.flush(10s));
    EXPECT_EQ(writer.dropped(), 0u);
  }
  std::vector<int> next(kThreads, 0);
  for (const auto& item : drain.items()) {
    const int t = std::stoi(item.substr(0, item.find(':')));
    EXPECT_EQ(item, std::to_string(t) + ":" + std::to_string(next[t])) << "out of order";
    ++next[t];
  }
  EXPECT_EQ(next, std::vector<int>(kThreads, kPerThread));
}

TEST(LogChannel, AFullQueueDropsItemsInsteadOfWaiting) {
  auto pipe = make_pipe();
  const std::string item(1000, 'z');
  constexpr int kPut = 1000;  // ~1 MB against a 64 KiB queue and a pipe nobody reads yet
  std::optional<FrameWriter> writer(std::in_place, pipe.write_end.release(), 64 << 10);
  std::vector<std::string> put;
  for (int i = 0; i < kPut; ++i) {
    put.push_back(std::to_string(i) + item);
    writer->put_nowait(put.back());  // returns at once: nothing reads the pipe
  }
  const std::uint64_t dropped = writer->dropped();
  EXPECT_GT(dropped, 0u);

  // The reader comes now: what was kept arrives.
  Drain drain(std::move(pipe.read_end));
  writer.reset();
  const auto& got = drain.items();
  EXPECT_EQ(got.size() + dropped, static_cast<std::size_t>(kPut));
  // What arrived is what was put, in order, with gaps where it was dropped.
  auto it = put.begin();
  for (const auto& g : got) {
    it = std::find(it, put.end(), g);
    ASSERT_NE(it, put.end()) << "an item arrived that was not put, or out of order";
  }
}

TEST(LogChannel, AReaderThatLeftEndsTheSendingAndNotTheProcess) {
  auto pipe = make_pipe();
  pipe.read_end.reset();  // the window has gone
  FrameWriter writer(pipe.write_end.release());
  writer.put_nowait("nobody reads this");
  // SIGPIPE is not ignored in this test process: were it raised on the
  // writer's thread and not caught there, the test binary would die here.
  EXPECT_FALSE(writer.flush(10s));
  EXPECT_TRUE(writer.reader_gone());
  writer.put_nowait("nor this");
  EXPECT_EQ(writer.dropped(), 1u);
}

TEST(LogChannel, ClosingGivesUpOnAReaderThatDoesNotRead) {
  auto pipe = make_pipe();
  {
    FrameWriter writer(pipe.write_end.release(), FrameWriter::kDefaultQueueBytes, 100ms);
    writer.put_nowait(std::string(1 << 20, 'q'));  // far more than the pipe holds
  }  // returns after its bounded wait, the frame half sent
  const DrainResult r = drain_frames(pipe.read_end.get(), [](std::string) { ADD_FAILURE() << "a cut frame was delivered"; });
  EXPECT_TRUE(r.cut_off);
  EXPECT_EQ(r.frames, 0u);
}

TEST(LogChannel, AWriterKilledInTheMiddleOfAFrameLosesOnlyThatFrame) {
  auto pipe = make_pipe();
  const int write_fd = pipe.write_end.get();
  orvane::test::ChildProcess child([&](orvane::test::ChildProcess::Link& link) {
    FrameWriter writer(write_fd);
    for (const auto& item : kItems) writer.put_nowait(item);
    link.check(writer.flush(10s), "the whole items were sent");
    // The start of one more frame, then death before its end.
    const std::string cut = header(100) + "only the beginning";
    link.check(::write(write_fd, cut.data(), cut.size()) == static_cast<ssize_t>(cut.size()), "the cut frame was sent");
    link.tell('r');
    link.await();
  });
  pipe.write_end.reset();
  ASSERT_EQ(child.heard(), 'r');
  const auto outcome = child.kill();
  EXPECT_EQ(outcome.signal, SIGKILL) << outcome.failures;

  std::vector<std::string> got;
  const DrainResult r = drain_frames(pipe.read_end.get(), [&](std::string s) { got.push_back(std::move(s)); });
  EXPECT_EQ(got, kItems);
  EXPECT_TRUE(r.cut_off);
  EXPECT_FALSE(r.broken);
}

}  // namespace
