/*
 * Tests the passing of JSON records from a writer to readers through a named shared memory block.
 * A block starts with a 4-byte length and an 8-byte write time, followed by the payload; the
 * reader adds the record's age as shm_latency. Child processes play the other side where the
 * lifetime of a block matters, and they exchange single letters with the test to fix the order of
 * steps. Virtual clocks make the ages exact, and a capture sink shows what was printed.
 */
#include "infrastructure/velmora_shm.hpp"

#include <sys/mman.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "tests/platform/child_process.hpp"
#include "tests/platform/shm_names.hpp"
#include "tests/support/test_support.hpp"

namespace orvane {
namespace {

using nlohmann::ordered_json;
using test::CaptureSink;
using test::ChildProcess;
using test::ScopedShmName;
using test::shm_object_exists;
using Lines = std::vector<std::string>;

// Printed by a writer that finds a block already there; tests use it to tell attaching from
// creating.
constexpr const char* kAttaching = "SHM exists, attaching to existing...";

// A record whose payload is exactly `bytes` long: {"k":"xx..."}.
ordered_json record_of_payload(std::size_t bytes) { return ordered_json{{"k", std::string(bytes - 8, 'x')}}; }

// The record without the key the reader adds.
ordered_json stored_part(ordered_json record) {
  // The parameter is a copy, so the caller's record keeps the key.
  record.erase("shm_latency");
  return record;
}

// Writes a header and payload straight into the block, as a foreign or
// broken writer could leave it.
void store_raw(const std::string& name, std::uint32_t length, const std::string& payload) {
  // Opens an existing block, so some manager must have created it and still hold it.
  auto block = platform::SharedMemory::open(name);
  ASSERT_TRUE(block);
  const double time = 1000.0;
  std::memcpy(block->data(), &length, 4);  // the test machine is little-endian
  // The time sits at offset 4, where a double is not aligned, so it is copied as bytes.
  std::memcpy(block->data() + 4, &time, 8);
  // The copy is cut at the block's end, while the stored length is not. A test can thus claim a
  // length larger than the block without writing outside it.
  std::memcpy(block->data() + 12, payload.data(), std::min(payload.size(), block->size() - 12));
}

TEST(SharedMemoryManager, ReaderBeforeWriterThenFreshBlockThenRecord) {
  ScopedShmName n("early");
  CaptureSink out;
  VirtualClock reader_clock(2000.0);
  SharedMemoryManager reader(false, n.name, SHM_SIZE, reader_clock);
  EXPECT_FALSE(reader.attached());
  EXPECT_FALSE(reader.read());
  EXPECT_FALSE(reader.read());

  // The letters fix the order: 'c' says that the block exists, the first go allows the write, 'w'
  // says that the record is stored, and the second go lets the child leave.
  ChildProcess writer([&](ChildProcess::Link& link) {
    // One second behind the reader's clock, which gives the latency of 1.0 expected below.
    VirtualClock clock(1999.0);
    SharedMemoryManager w(true, n.name, 4096, clock);
    link.check(w.attached(), "the writer has no block");
    link.tell('c');
    // Waits here so that the parent can read the block while it is still empty.
    link.await();
    w.write({{"gen", 1}});
    link.tell('w');
    // Keeps the writer's hold on the block until the parent has read the record.
    link.await();
  });
  ASSERT_EQ(writer.heard(), 'c');
  EXPECT_FALSE(reader.read()) << "a block just created holds no record";
  // The read above found no record but did attach, although this reader was made before the block
  // existed.
  EXPECT_TRUE(reader.attached());
  writer.go();
  ASSERT_EQ(writer.heard(), 'w');
  EXPECT_EQ(reader.read(), (ordered_json{{"gen", 1}, {"shm_latency", 1.0}}));
  writer.go();
  const auto outcome = writer.join();
  EXPECT_EQ(outcome.exit_code, 0) << outcome.failures;

  // The latency is still 1.0 because the virtual clock has not moved.
  EXPECT_EQ(reader.read(), (ordered_json{{"gen", 1}, {"shm_latency", 1.0}})) << "the reader holds the block";
  EXPECT_EQ(out.lines(), Lines{}) << "a reader never prints about a missing block";
  reader.cleanup();
  // The writer has gone, so this reader was the last holder and its cleanup removes the name.
  EXPECT_FALSE(shm_object_exists(n.name));
}

TEST(SharedMemoryManager, RecordComesBackWithItsKeyOrderAndLatencyLast) {
  ScopedShmName n("order");
  VirtualClock writer_clock(1000.0);
  VirtualClock reader_clock(1000.0);
  reader_clock.step_wall(2.5);
  SharedMemoryManager writer(true, n.name, 1 << 16, writer_clock);
  SharedMemoryManager reader(false, n.name, 1 << 16, reader_clock);
  // Asks for another size than the block has; the reader must go by the block it finds.
  SharedMemoryManager status_reader(false, n.name, SHM_SIZE, reader_clock);

  ordered_json record;
  record["z"] = 1;
  record["a"] = "quote\" line\n é€😀";
  record["m"] = ordered_json{{"y", 0.1}, {"b", 1e-06}};
  record["books"] = ordered_json::array({ordered_json::array({60000.1, 0.5}), ordered_json::array({59999.9, 2.0})});
  record["flag"] = true;
  record["none"] = nullptr;
  record["whole"] = 160.0;
  // This is 2^53 + 1, which a double cannot hold, so a detour through floating point would change
  // it.
  record["big"] = 9007199254740993LL;
  record["neg"] = -3.6;
  writer.write(record);

  ordered_json expected = record;
  // Added last, because the dump comparison also fails when the reader puts the key anywhere else.
  expected["shm_latency"] = 2.5;
  // The first reader comes up twice: reading does not use up the record.
  for (auto* side : {&reader, &status_reader, &reader}) {
    const auto got = side->read();
    ASSERT_TRUE(got);
    // dump() shows order, types ("160.0" stays a real) and values at once.
    EXPECT_EQ(got->dump(), expected.dump());
  }
}

TEST(SharedMemoryManager, PayloadBoundsAndOverflow) {
  struct Case {
    const char* label;
    std::size_t existing_block;  // made first by another writer; 0 = none
    std::size_t writer_size;
    std::size_t reader_size;
    std::size_t payload;
    const char* overflow;  // printed, and the previous record stays
    bool reads_back;
  };
  // The 12-byte header counts against the size: a block of 100 takes 88 bytes and refuses 89. An
  // existing block of 128 limits the writer to 116, whatever size it asked for. The message gives
  // the payload in units of 1024 bytes, so 2200000 shows as 2148.44 and 200 as 0.20. A reader that
  // asked for 100 gets nothing from a 200-byte record, although the block holds it.
  const Case cases[] = {
      {"exact fit", 0, 100, 100, 88, nullptr, true},
      {"one byte over", 0, 100, 100, 89, "SHM Overflow! Data Size: 0.09KB > Limit", false},
      {"2200000 bytes into the signals block", 0, SIGNALS_SHM_SIZE, SHM_SIZE, 2200000,
       "SHM Overflow! Data Size: 2148.44KB > Limit", false},
      {"status reader larger than the block", 0, SIGNALS_SHM_SIZE, SHM_SIZE, SIGNALS_SHM_SIZE - 12, nullptr, true},
      {"reader smaller than the record", 0, 4096, 100, 200, nullptr, false},
      {"writer on a smaller existing block", 128, SHM_SIZE, SHM_SIZE, 200,
       "SHM Overflow! Data Size: 0.20KB > Limit", false},
      {"writer on a smaller existing block, fitting", 128, SHM_SIZE, SHM_SIZE, 116, nullptr, true},
  };
  for (const auto& c : cases) {
    ScopedShmName n("bounds");
    std::optional<SharedMemoryManager> first;
    // Stays alive through the whole case, so the small block is still there when the second writer
    // comes. The sink is installed afterwards and sees only the later managers.
    if (c.existing_block) first.emplace(true, n.name, c.existing_block);
    CaptureSink out;
    SharedMemoryManager writer(true, n.name, c.writer_size);
    SharedMemoryManager reader(false, n.name, c.reader_size);
    // These 17 bytes fit in every block of the table, so after an overflow there is an older
    // record to find.
    writer.write({{"previous", true}});
    // The frame {"k":""} takes 8 bytes, so a payload in the table must be at least 8; a smaller
    // one would wrap the unsigned subtraction in record_of_payload.
    writer.write(record_of_payload(c.payload));

    Lines expected_lines;
    if (c.existing_block) expected_lines.push_back(kAttaching);
    if (c.overflow) expected_lines.push_back(c.overflow);
    EXPECT_EQ(out.lines(), expected_lines) << c.label;

    const auto got = reader.read();
    if (c.reads_back) {
      ASSERT_TRUE(got) << c.label;
      EXPECT_EQ(stored_part(*got), record_of_payload(c.payload)) << c.label;
    } else if (c.overflow) {
      ASSERT_TRUE(got) << c.label;
      // An overflow must leave the older record readable, not a damaged or empty block.
      EXPECT_EQ(stored_part(*got), (ordered_json{{"previous", true}})) << c.label;
    } else {
      // Reached when the write succeeded but the record is larger than the reader's own size.
      EXPECT_FALSE(got) << c.label;
    }
  }
}

TEST(SharedMemoryManager, OnlyAWholeMapReadsAsARecord) {
  constexpr std::size_t kBlock = 4096;
  // Fills the block exactly: 4096 - 12 = 4084 payload bytes, of which 8 are the frame and 4076 are
  // x.
  const std::string to_the_end = "{\"k\":\"" + std::string(kBlock - 12 - 8, 'x') + "\"}";
  struct Case {
    const char* label;
    std::optional<std::uint32_t> length;  // default: the payload's
    std::string payload;
    bool record;
  };
  // Length 5 cuts {"a":1} to {"a": and must be refused even though the rest lies in the block. The
  // length 4085 is one more than the block can hold. At 0xFFFFFFFF, adding the 12-byte header in
  // 32 bits would wrap to 11, so the limit check has to survive that.
  const Case cases[] = {
      {"a map", std::nullopt, R"({"a":1})", true},
      {"a map reaching the block's end", std::nullopt, to_the_end, true},
      {"zero length", 0, R"({"a":1})", false},
      {"list", std::nullopt, "[1,2]", false},
      {"number", std::nullopt, "3.5", false},
      {"text", std::nullopt, R"("x")", false},
      {"null", std::nullopt, "null", false},
      {"two texts", std::nullopt, R"({"a":1}{"b":2})", false},
      {"cut short", std::nullopt, R"({"a":)", false},
      {"length short of the text", 5, R"({"a":1})", false},
      {"bad UTF-8", std::nullopt, "{\"a\":\"\xff\"}", false},
      {"length one past the block's end", kBlock - 12 + 1, to_the_end, false},
      {"length at the 32-bit limit", 0xFFFFFFFFu, R"({"a":1})", false},
  };
  for (const auto& c : cases) {
    ScopedShmName n("decode");
    SharedMemoryManager writer(true, n.name, kBlock);
    SharedMemoryManager reader(false, n.name);  // SHM_SIZE, larger than the block
    store_raw(n.name, c.length.value_or(static_cast<std::uint32_t>(c.payload.size())), c.payload);
    EXPECT_EQ(reader.read().has_value(), c.record) << c.label;
    // The text read follows the same rule, and hands back the stored text.
    const auto text = reader.read_text();
    EXPECT_EQ(text.has_value(), c.record) << c.label;
    if (text && c.record) {
      // The stored bytes come back unchanged, without the latency key that read() adds to the
      // tree.
      EXPECT_EQ(text->text, c.payload) << c.label;
    }
  }

  // A record stored as text reads back like one stored as a tree.
  {
    ScopedShmName n("text");
    SharedMemoryManager writer(true, n.name, kBlock);
    SharedMemoryManager reader(false, n.name, kBlock);
    writer.write_text(R"({"b":1.5,"a":[1,"x"]})");
    const auto record = reader.read();
    ASSERT_TRUE(record);
    EXPECT_EQ(stored_part(*record).dump(), R"({"b":1.5,"a":[1,"x"]})");
    // The list replaces the good record written before it: had write_text refused it, the older
    // map would still be readable.
    writer.write_text("[1,2]");
    EXPECT_FALSE(reader.read_text());
  }

  // Whatever a writer stores that is not a map reads as nothing too.
  const ordered_json not_maps[] = {ordered_json::array({1, 2}), 42, 3.5, "text", nullptr, true};
  for (const auto& value : not_maps) {
    ScopedShmName n("notmap");
    SharedMemoryManager writer(true, n.name, kBlock);
    SharedMemoryManager reader(false, n.name, kBlock);
    writer.write(value);
    EXPECT_FALSE(reader.read()) << value.dump();
  }
}

// A stored map reads back as the JSON parser of the program's other side
// (nlohmann's) reads it: key order, repeated keys (first place, last
// value), number kinds, escapes.
TEST(SharedMemoryManager, DecodesAsTheJsonParserDoes) {
  std::string big = "{";
  // Each round ends with a comma, which the next piece needs before its first key. The repeats
  // then hit keys near the start and near the end of a map of 40, and "new" comes after them.
  for (int i = 0; i < 40; ++i) big += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  big += R"("k0":"again","k35":[1],"k3":{"x":1},"new":null})";
  struct Case {
    const char* label;
    std::string payload;
  };
  // The numbers include the largest unsigned and the smallest signed 64-bit integer, a negative
  // zero, and whole values written as reals, which must keep their kind.
  const Case cases[] = {
      {"repeated key", R"({"a":1,"b":2,"a":3})"},
      {"repeated keys in a big map", big},
      {"repeated key inside a list", R"({"l":[{"x":1,"y":2,"x":{"z":[]}}],"x":0})"},
      {"number kinds", R"({"i":-5,"u":18446744073709551615,"r":1e-06,"w":160.0,"e":1E3,"z":-0.0,"m":-9223372036854775808})"},
      {"escapes", R"({"s":"\u00e9\ud83d\ude00\n\"\\\/","\u006b":"key escaped"})"},
      {"white space and nesting", " {\n \"a\" : [ [ 1.5 , 2 ] , { } , [ ] ] , \"b\" : { \"c\" : { \"d\" : true } } } "},
  };
  for (const auto& c : cases) {
    ScopedShmName n("decode_as");
    SharedMemoryManager writer(true, n.name, 4096);
    SharedMemoryManager reader(false, n.name, 4096);
    // Stored raw on purpose: building an ordered_json first would already merge the repeated keys,
    // and the reader would not meet them.
    store_raw(n.name, static_cast<std::uint32_t>(c.payload.size()), c.payload);
    const auto got = reader.read();
    ASSERT_TRUE(got) << c.label;
    EXPECT_EQ(stored_part(*got).dump(), ordered_json::parse(c.payload).dump()) << c.label;
  }
}

// The first writer leaves while a reader holds the block; the next writer
// attaches to that same block, and the reader sees the old record (growing
// older) until the new writer's first write.
TEST(SharedMemoryManager, WriterRestartWhileAReaderHolds) {
  // The ways in which the first writer can go; the block must outlive each of them while a reader
  // holds it.
  enum Leave { by_cleanup, by_exit, by_kill };
  struct Case {
    const char* label;
    Leave leave;
  };
  const Case cases[] = {{"writer cleans up", by_cleanup}, {"writer exits", by_exit}, {"writer killed", by_kill}};
  for (const auto& c : cases) {
    ScopedShmName n("restart");
    ChildProcess first([&](ChildProcess::Link& link) {
      VirtualClock clock(1000.0);
      SharedMemoryManager w(true, n.name, SIGNALS_SHM_SIZE, clock);
      w.write({{"gen", 1}});
      link.tell('w');
      // The letter from the parent picks the way out: 'c' cleans up first, any other letter leaves
      // without that.
      if (link.await() == 'c') w.cleanup();
      link.exit_now();
    });
    ASSERT_EQ(first.heard(), 'w') << c.label;
    VirtualClock reader_clock(1001.0);
    SharedMemoryManager reader(false, n.name, SHM_SIZE, reader_clock);
    EXPECT_EQ(reader.read(), (ordered_json{{"gen", 1}, {"shm_latency", 1.0}})) << c.label;

    if (c.leave == by_kill) {
      // The child is still waiting for its letter, so it gets no chance to clean up.
      first.kill();
    } else {
      first.go(c.leave == by_cleanup ? 'c' : 'x');
      EXPECT_EQ(first.join().exit_code, 0) << c.label;
    }
    // The reader alone holds the block now.
    EXPECT_TRUE(platform::held_block_exists(n.name)) << c.label;

    CaptureSink out;
    VirtualClock writer_clock(1004.0);
    SharedMemoryManager second(true, n.name, SIGNALS_SHM_SIZE, writer_clock);
    EXPECT_EQ(out.lines(), Lines{kAttaching}) << c.label;
    // The reader's clock goes from 1001 to 1005. The old record from 1000 is then 5.0 old, which
    // shows that attaching did not clear it, and the record written at 1004 is 1.0 old.
    reader_clock.step_wall(4.0);
    EXPECT_EQ(reader.read(), (ordered_json{{"gen", 1}, {"shm_latency", 5.0}})) << c.label;
    second.write({{"gen", 2}});
    EXPECT_EQ(reader.read(), (ordered_json{{"gen", 2}, {"shm_latency", 1.0}})) << c.label;

    second.cleanup();
    reader.cleanup();
    EXPECT_FALSE(shm_object_exists(n.name)) << c.label;
  }
}

// Reads the write time straight from bytes 4 to 11 of the header, past the manager, because the
// reader shows only an age. Gives 0 when the block cannot be opened.
double stored_time(const std::string& name) {
  auto block = platform::SharedMemory::open(name, platform::SharedMemory::Access::read_only);
  double t = 0;
  if (block) std::memcpy(&t, block->data() + 4, 8);
  return t;
}

// A reader's before/after header comparison catches an overlapping write
// only if no write repeats the header it replaces: records of one length
// must still get new write times when the clock stands still or steps back,
// and a restarted writer must not reuse the time it finds.
TEST(SharedMemoryManager, WriteTimesNeverRepeatAHeader) {
  struct Case {
    const char* label;
    std::vector<double> clock_steps;  // wall step before each write
    bool exact;                       // times are the clock's own
  };
  // The steps add up: in the last case the clock shows 1000, 995, 995 and 994.75, yet the stored
  // times must keep rising. Only a clock that moves on has to be stored exactly.
  const Case cases[] = {
      {"clock moves on", {0.0, 1.0, 1.0, 0.5}, true},
      {"clock stands still", {0.0, 0.0, 0.0, 0.0}, false},
      {"clock steps back", {0.0, -5.0, 0.0, -0.25}, false},
  };
  for (const auto& c : cases) {
    ScopedShmName n("times");
    VirtualClock clock(1000.0);
    SharedMemoryManager writer(true, n.name, 4096, clock);
    std::vector<double> times;
    for (const double step : c.clock_steps) {
      clock.step_wall(step);
      // The same record each time keeps the length equal, which leaves the time as the one part of
      // the header that can differ.
      writer.write({{"same", "length"}});
      times.push_back(stored_time(n.name));
      if (c.exact) {
        EXPECT_EQ(times.back(), clock.wall()) << c.label;
      }
    }
    for (std::size_t i = 1; i < times.size(); ++i) EXPECT_GT(times[i], times[i - 1]) << c.label << " write " << i;

    CaptureSink out;
    // This writer has no memory of earlier writes, so it can avoid the old time only by looking at
    // the header in the block. The sink takes its attach message.
    SharedMemoryManager restarted(true, n.name, 4096, clock);
    clock.step_wall(times.back() - clock.wall());  // its clock shows the stored time exactly
    restarted.write({{"same", "length"}});
    EXPECT_NE(stored_time(n.name), times.back()) << c.label << ": a restarted writer repeated the header";
  }
}

// Every holder leaves; the name then shows no block, and the next writer
// makes a fresh one (no message, no old record) that later readers find.
TEST(SharedMemoryManager, BlockEndsWithItsLastHolder) {
  enum Leave { by_cleanup, by_exit, by_kill };
  struct Case {
    const char* label;
    Leave leave;
    bool probe_first;  // the recorder detection comes by before the next writer
  };
  const Case cases[] = {
      {"all clean up", by_cleanup, true},
      {"all exit without cleanup, probe finds it", by_exit, true},
      {"all exit without cleanup, writer finds it", by_exit, false},
      {"all killed, probe finds it", by_kill, true},
      {"all killed, writer finds it", by_kill, false},
  };
  for (const auto& c : cases) {
    ScopedShmName n("end");
    // Shared by both children: they keep their hold until the parent sends a letter, then clean up
    // if told to and exit.
    auto leave = [&](ChildProcess::Link& link, SharedMemoryManager& side) {
      if (link.await() == 'c') side.cleanup();
      link.exit_now();
    };
    ChildProcess writer([&](ChildProcess::Link& link) {
      SharedMemoryManager w(true, n.name, 4096);
      w.write({{"gen", 1}});
      link.tell('w');
      leave(link, w);
    });
    ASSERT_EQ(writer.heard(), 'w') << c.label;
    // Started after the writer reported its record, so the first read must find it.
    ChildProcess reader([&](ChildProcess::Link& link) {
      SharedMemoryManager r(false, n.name);
      const auto got = r.read();
      link.check(got && (*got)["gen"] == 1, "the reader process missed the record");
      link.tell('r');
      leave(link, r);
    });
    ASSERT_EQ(reader.heard(), 'r') << c.label;
    EXPECT_TRUE(platform::held_block_exists(n.name)) << c.label;

    // The writer leaves first and the reader last, so the block loses its final holder in this
    // loop.
    for (ChildProcess* side : {&writer, &reader}) {
      if (c.leave == by_kill) {
        side->kill();
      } else {
        side->go(c.leave == by_cleanup ? 'c' : 'x');
        const auto outcome = side->join();
        EXPECT_EQ(outcome.exit_code, 0) << c.label << ": " << outcome.failures;
      }
    }

    CaptureSink out;
    // Without the probe, the new writer is the first to come across a name left by processes that
    // did not clean up. It must start afresh either way.
    if (c.probe_first) {
      EXPECT_FALSE(platform::held_block_exists(n.name)) << c.label;
    }
    SharedMemoryManager fresh(true, n.name, 4096);
    SharedMemoryManager late_reader(false, n.name);
    // No attach message means that the writer made a new block.
    EXPECT_EQ(out.lines(), Lines{}) << c.label;
    EXPECT_FALSE(late_reader.read()) << c.label << ": the old record survived its block";
    fresh.write({{"gen", 2}});
    const auto got = late_reader.read();
    ASSERT_TRUE(got) << c.label;
    EXPECT_EQ(stored_part(*got), (ordered_json{{"gen", 2}})) << c.label;
  }
}

TEST(SharedMemoryManager, NothingAfterCleanup) {
  ScopedShmName n("after");
  SharedMemoryManager early_reader(false, n.name);  // no block yet
  // Closing a reader that never attached must work, and it is final: the read further down finds
  // nothing although a block exists by then.
  early_reader.cleanup();

  SharedMemoryManager writer(true, n.name, 4096);
  SharedMemoryManager reader(false, n.name, 4096);
  SharedMemoryManager other_reader(false, n.name, 4096);
  writer.write({{"gen", 1}});
  // The readers still hold the block, so it stays with its record after the writer has left.
  writer.cleanup();
  writer.cleanup();  // nothing left to close

  CaptureSink out;
  // A closed writer reports the failure by printing, not by throwing, and does not attach again.
  writer.write({{"gen", 2}});
  const auto lines = out.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("SHM Write Failed: ")) << lines[0];
  EXPECT_GT(lines[0].size(), std::string("SHM Write Failed: ").size()) << "an error description follows";
  EXPECT_EQ(stored_part(*reader.read()), (ordered_json{{"gen", 1}})) << "the closed writer stored nothing";

  reader.cleanup();
  EXPECT_FALSE(reader.read());
  EXPECT_FALSE(reader.attached());
  EXPECT_FALSE(early_reader.read()) << "a closed reader does not attach later";
  EXPECT_TRUE(other_reader.read()) << "one side's cleanup takes nothing from another";
  other_reader.cleanup();
  EXPECT_FALSE(shm_object_exists(n.name));
  // Still the one line from the failed write: reading after cleanup prints nothing.
  EXPECT_EQ(out.lines().size(), 1u);
}

// Failures other than a missing block or a held name print "SHM Error: "
// each time the side tries again, and leave it without a block.
TEST(SharedMemoryManager, OtherAttachFailuresPrintAndRetry) {
  struct Case {
    const char* label;
    bool is_writer;
    std::string name;
    std::size_t size;
  };
  // A name with a slash inside is refused by the system, and a block of size zero cannot be
  // mapped. The process id keeps the last name apart from that of another test run.
  const Case cases[] = {
      {"writer, bad name", true, "bad/name", 4096},
      {"reader, bad name", false, "bad/name", 4096},
      {"writer, size zero", true, "orvane_test_" + std::to_string(::getpid()) + "_zero", 0},
  };
  for (const auto& c : cases) {
    CaptureSink out;
    SharedMemoryManager side(c.is_writer, c.name, c.size);
    EXPECT_FALSE(side.attached()) << c.label;
    if (c.is_writer) {
      side.write({{"a", 1}});
    } else {
      EXPECT_FALSE(side.read()) << c.label;
    }
    const auto lines = out.lines();
    // One line comes from the constructor's attempt and one from the attempt made by the write or
    // read.
    ASSERT_EQ(lines.size(), 2u) << c.label;
    for (const auto& line : lines) EXPECT_TRUE(line.starts_with("SHM Error: ")) << c.label << ": " << line;
  }
}

// A writer process stores records of one length and changing contents as
// fast as it can; reader threads check that every record they get is one
// that was written whole.
TEST(SharedMemoryManager, ConcurrentReadsGetOnlyWholeRecords) {
  ScopedShmName n("stress");
  constexpr std::size_t kFill = 4 * 1024;
  constexpr int kReaders = 3;
  // Each reader goes on until it has seen this many different records, so
  // it has read while the writer wrote however the two get scheduled.
  constexpr int kDistinct = 300;
  // Safety nets only: a read racing a write is cheap to refuse, and a
  // writer that stopped would leave the readers reading one record.
  constexpr int kTries = 20000000;
  constexpr int kMaxWholeReads = 200000;

  // Since 7 and 26 share no factor, neighbouring records get different letters: 1 gives 'h' and 2
  // gives 'o'. A mix of two successive records therefore shows in the fill.
  auto letter = [](std::uint64_t seq) { return static_cast<char>('a' + (seq * 7) % 26); };
  // The remainder plus 1000000007 lies between 1000000007 and 2000000013, so it has ten digits for
  // any seq and the record length stays the same.
  auto signature = [](std::uint64_t seq) { return std::to_string((seq * 2654435761u) % 1000000007u + 1000000007u); };
  // Zeros fill the number up to 12 digits, again for equal length. A longer number would wrap the
  // subtraction; the writer's loop stops well before that.
  auto padded = [](std::uint64_t seq) {
    std::string s = std::to_string(seq);
    return std::string(12 - s.size(), '0') + s;
  };

  // The stop flag must be seen by both processes, so it lives in a shared mapping made before the
  // child starts. An ordinary variable would be a separate copy in the child.
  auto* stop = static_cast<std::atomic<int>*>(
      ::mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  // mmap signals failure with MAP_FAILED, not with a null pointer.
  ASSERT_NE(stop, MAP_FAILED);
  // The mapping is raw memory; this starts the life of the atomic in it.
  new (stop) std::atomic<int>(0);

  ChildProcess writer([&](ChildProcess::Link& link) {
    SharedMemoryManager w(true, n.name, 1 << 20);
    link.check(w.attached(), "the writer has no block");
    // Sent before the first write, so readers may attach to a block that is still empty.
    link.tell('c');
    for (std::uint64_t seq = 1; !stop->load() && seq < 100000000; ++seq)
      w.write(ordered_json{{"seq", padded(seq)}, {"fill", std::string(kFill, letter(seq))}, {"sig", signature(seq)}});
  });
  ASSERT_EQ(writer.heard(), 'c');

  struct Tally {
    int whole = 0;
    int distinct = 0;
    std::string fault;
  };
  // Sized before the threads start and not changed after, so the reference each thread takes to
  // its own entry stays valid. The entries are checked after the join.
  std::vector<Tally> tallies(kReaders);
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    // The index is captured by value because the loop goes on changing r while the thread runs.
    readers.emplace_back([&, r] {
      Tally& t = tallies[r];
      SharedMemoryManager reader(false, n.name, 1 << 20);
      std::uint64_t last = 0;
      for (int i = 0; i < kTries && t.distinct < kDistinct && t.whole < kMaxWholeReads && t.fault.empty(); ++i) {
        const auto got = reader.read();
        // Nothing was read, either because no record is there yet or because a write overlapped.
        // That is expected and is no fault.
        if (!got) continue;
        const auto& rec = *got;
        // A missing key gives 0, which fails the check below as a fault. The leading zeros do no
        // harm, as stoull reads base 10 by default.
        const std::uint64_t seq = std::stoull(rec.value("seq", std::string("0")));
        const std::string fill = rec.value("fill", std::string());
        // Four keys are the three written ones and shm_latency. The signature ties the end of the
        // record to its seq at the start, and the letter check covers the bytes between.
        const bool whole = rec.size() == 4 && seq > 0 && rec["sig"] == signature(seq) && fill.size() == kFill &&
                           fill.find_first_not_of(letter(seq)) == std::string::npos;
        if (!whole) t.fault = "mixed record, seq " + std::to_string(seq);
        // One writer counts upwards, so a smaller number would mean that an older record came
        // back.
        if (seq < last) t.fault = "went back from seq " + std::to_string(last) + " to " + std::to_string(seq);
        // Because seq does not go back, a change from the last one is enough to count a new
        // record.
        if (seq != last) ++t.distinct;
        last = seq;
        ++t.whole;
      }
    });
  }
  // The readers finish first; stopping the writer earlier would leave them without new records to
  // count.
  for (auto& t : readers) t.join();
  // Must come before the join, since the child goes on writing until it sees the flag. The mapping
  // is released after the child has ended.
  stop->store(1);
  const auto outcome = writer.join();
  EXPECT_EQ(outcome.exit_code, 0) << outcome.failures;
  ::munmap(stop, sizeof(std::atomic<int>));

  for (int r = 0; r < kReaders; ++r) {
    EXPECT_EQ(tallies[r].fault, "") << "reader " << r;
    // The loop ends at exactly 300 when all goes well; a smaller count means that a fault or one
    // of the safety limits ended it.
    EXPECT_EQ(tallies[r].distinct, kDistinct) << "reader " << r << ": the writer should have written while it read";
  }
}

}  // namespace
}  // namespace orvane

namespace orvane {
namespace {

TEST(BlockNames, FixedUnlessASuffixIsSet) {
  {
    // Holds the variable unset, in case the machine running the tests has it set. The scope ends
    // before the suffix is put in place below.
    test::ScopedEnv none("VELMORA_SHM_SUFFIX", std::nullopt);
    EXPECT_EQ(market_block_name(), "riz_ezo_shm_v1");
    EXPECT_EQ(signals_block_name(), "riz_ezo_signals_v1");
  }
  test::ScopedEnv suffix("VELMORA_SHM_SUFFIX", "t42");
  // The suffix follows an underscore, and both names get it, so the two blocks move together.
  EXPECT_EQ(market_block_name(), "riz_ezo_shm_v1_t42");
  EXPECT_EQ(signals_block_name(), "riz_ezo_signals_v1_t42");
}

}  // namespace
}  // namespace orvane
