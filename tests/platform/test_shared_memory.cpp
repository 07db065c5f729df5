/*
 * Checks that a named shared memory block stays reachable while some process holds it, and that
 * the name and its lock object disappear together afterwards. The cases create, open and probe a
 * name from this process and from child processes, then look for both objects by name. A child
 * reports over its link and waits there until the parent lets it go on or kills it, which fixes
 * the order of the steps; the racing case instead starts all its children together and lets them
 * collide. Checks made inside a child reach the parent through its exit code and failure text, so
 * the parent has to join it and look at both.
 */
#include "platform/shared_memory.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "tests/platform/child_process.hpp"
#include "tests/platform/shm_names.hpp"

namespace orvane::platform {
namespace {

using test::ChildProcess;
using ScopedName = test::ScopedShmName;
using test::shm_object_exists;
using test::shm_object_mode;
using Access = SharedMemory::Access;
using Kind = SharedMemoryError::Kind;

// Gives the kind of a SharedMemoryError, or nullopt when nothing was thrown. As nullopt equals no
// Kind, a call that wrongly succeeds fails the comparison; an exception of another type passes
// through and fails the test.
std::optional<Kind> error_kind(const std::function<void()>& f) {
  try {
    f();
  } catch (const SharedMemoryError& e) {
    return e.kind();
  }
  return std::nullopt;
}

TEST(SharedMemory, SidesShareOneBlockOfTheRealSize) {
  ScopedName n("share");
  auto writer = SharedMemory::create(n.name, 5000);
  // 5000 is no multiple of the usual 4096-byte page, so a size rounded up to whole pages (8192)
  // would show here. Byte 4999, used below, is the last one inside the block.
  ASSERT_EQ(writer.size(), 5000u);
  for (std::size_t i = 0; i < writer.size(); ++i) ASSERT_EQ(writer.data()[i], std::byte{0}) << i;
  writer.data()[4999] = std::byte{0x5a};

  auto reader = SharedMemory::open(n.name, Access::read_only);
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->size(), 5000u);
  EXPECT_FALSE(reader->writable());
  EXPECT_EQ(reader->data()[4999], std::byte{0x5a});

  // "/name" and "name" are one name.
  auto second = SharedMemory::open("/" + n.name, Access::read_write);
  ASSERT_TRUE(second);
  second->data()[0] = std::byte{0x11};
  EXPECT_EQ(writer.data()[0], std::byte{0x11});
  EXPECT_EQ(reader->data()[0], std::byte{0x11});

  // The name is still held by three mappings, so a second create has to fail without clearing or
  // resizing what they share.
  EXPECT_EQ(error_kind([&] { SharedMemory::create(n.name, 5000); }), Kind::exists);
  EXPECT_EQ(writer.data()[4999], std::byte{0x5a}) << "a refused create must leave the block alone";
  EXPECT_FALSE(SharedMemory::open(n.name + "_other"));
  EXPECT_FALSE(shm_object_exists(n.name + "_other.lock")) << "a failed open leaves no lock object";
}

TEST(SharedMemory, CreatedWithMode0600WhateverTheUmask) {
  // A umask removes bits from the mode asked for: under 0277 a plain 0600 would end up as 0400.
  // Mask 0 removes nothing and so shows any bit granted beyond 0600.
  const mode_t masks[] = {0, 022, 077, 0277};
  for (const mode_t mask : masks) {
    ScopedName n("mode");
    // The umask belongs to the whole process, so it is put back before the checks and the next
    // case.
    const mode_t old = ::umask(mask);
    auto block = SharedMemory::create(n.name, 64);
    ::umask(old);
    EXPECT_EQ(shm_object_mode(n.name), 0600u) << "umask " << mask;
    EXPECT_EQ(shm_object_mode(n.lock()), 0600u) << "umask " << mask;
  }
}

TEST(SharedMemory, BadNamesAndSizesRefused) {
  struct Case {
    const char* label;
    std::string name;
    std::size_t size;
    Kind kind;
  };
  const Case cases[] = {
      {"empty", "", 64, Kind::invalid_name},
      {"slash alone", "/", 64, Kind::invalid_name},
      {"inner slash", "a/b", 64, Kind::invalid_name},
      {"dot", ".", 64, Kind::invalid_name},
      {"dot dot", "..", 64, Kind::invalid_name},
      {"too long", std::string(201, 'x'), 64, Kind::invalid_name},
      {"size zero", "orvane_test_" + std::to_string(::getpid()) + "_zero", 0, Kind::system},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_kind([&] { SharedMemory::create(c.name, c.size); }), c.kind) << c.label;
    if (c.kind == Kind::invalid_name) {
      EXPECT_EQ(error_kind([&] { SharedMemory::open(c.name); }), c.kind) << c.label;
    }
    // The two probes differ on a bad name: held_block_exists answers false, while block_is_held
    // throws invalid_name.
    EXPECT_FALSE(held_block_exists(c.name)) << c.label;
    if (c.kind == Kind::invalid_name) {
      EXPECT_EQ(error_kind([&] { block_is_held(c.name); }), c.kind) << c.label;
    }
    // The name with size zero is valid, so the create can fail after it has begun work; neither
    // the block nor its lock object may stay behind.
    if (!c.name.empty() && c.kind == Kind::system) {
      EXPECT_FALSE(shm_object_exists(c.name)) << c.label;
      EXPECT_FALSE(shm_object_exists(c.name + ".lock")) << c.label;
    }
  }
}

// Holders come and go in one process (flocks belong to each open, so two
// opens in one process are two holders); after each step the name is held
// or gone together with its lock object.
TEST(SharedMemory, LastHolderTakesTheNameAlong) {
  enum Op { create, open, close, move_to_next };
  struct Step {
    Op op;
    int slot;
    // Whether any hold is left after the step. In "creator leaves first", closing slot 0 leaves
    // slot 1 holding, so the name stays; closing slot 1 ends it.
    bool held_after;
  };
  struct Case {
    const char* label;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"creator alone", {{create, 0, true}, {close, 0, false}}},
      {"creator leaves first", {{create, 0, true}, {open, 1, true}, {close, 0, true}, {close, 1, false}}},
      {"reader leaves first", {{create, 0, true}, {open, 1, true}, {close, 1, true}, {close, 0, false}}},
      {"third side joins late", {{create, 0, true}, {open, 1, true}, {close, 0, true}, {open, 2, true},
                                 {close, 1, true}, {close, 2, false}}},
      {"moved hold stays one hold", {{create, 0, true}, {move_to_next, 0, true}, {close, 0, true}, {close, 1, false}}},
      {"fresh block after the end", {{create, 0, true}, {close, 0, false}, {create, 1, true}, {close, 1, false}}},
  };
  for (const auto& c : cases) {
    ScopedName n("last");
    std::optional<SharedMemory> slots[3];
    int step_no = 0;
    for (const auto& s : c.steps) {
      ++step_no;
      auto& slot = slots[s.slot];
      switch (s.op) {
        case create:
          slot = SharedMemory::create(n.name, 4096);
          break;
        case open:
          slot = SharedMemory::open(n.name);
          ASSERT_TRUE(slot) << c.label << " step " << step_no;
          break;
        case close:
          slot->close();
          EXPECT_FALSE(slot->is_open()) << c.label;
          EXPECT_EQ(slot->data(), nullptr) << c.label;
          slot->close();  // a second close does nothing
          break;
        case move_to_next:
          slots[s.slot + 1] = std::move(*slot);
          slot.reset();
          break;
      }
      // The block's name, the lock object and the probe must agree after every step, so a lock
      // object left over or removed too early shows at the step that caused it.
      EXPECT_EQ(shm_object_exists(n.name), s.held_after) << c.label << " step " << step_no;
      EXPECT_EQ(shm_object_exists(n.lock()), s.held_after) << c.label << " step " << step_no << " (lock object)";
      EXPECT_EQ(held_block_exists(n.name), s.held_after) << c.label << " step " << step_no;
    }
  }
}

// A holder that dies leaves its name behind; whichever side comes next
// must see no live block and remove the name, lock object included.
TEST(SharedMemory, StaleNameIsRemovedByWhoeverFindsIt) {
  enum Finder { by_open, by_create, by_probe };
  struct Case {
    const char* label;
    bool killed;  // else the holder exits without letting go itself
    Finder finder;
  };
  const Case cases[] = {
      {"killed, then open", true, by_open},       {"killed, then create", true, by_create},
      {"killed, then probe", true, by_probe},     {"exited, then open", false, by_open},
      {"exited, then create", false, by_create},  {"exited, then probe", false, by_probe},
  };
  for (const auto& c : cases) {
    ScopedName n("stale");
    ChildProcess holder([&](ChildProcess::Link& link) {
      auto block = SharedMemory::create(n.name, 4096);
      block.data()[100] = std::byte{0x7f};
      // Sent after the byte is written, so once the parent has heard it, the block exists with its
      // mark in place.
      link.tell('c');
      if (!c.killed) link.exit_now();
      link.await();
    });
    ASSERT_EQ(holder.heard(), 'c') << c.label;
    if (c.killed) {
      EXPECT_EQ(holder.kill().signal, SIGKILL) << c.label;
    } else {
      EXPECT_EQ(holder.join().exit_code, 0) << c.label;
    }
    // Without a name left behind, the finder would have nothing stale to clean up and the case
    // would prove nothing.
    ASSERT_TRUE(shm_object_exists(n.name)) << c.label << ": the holder should have left its name";

    switch (c.finder) {
      case by_open:
        EXPECT_FALSE(SharedMemory::open(n.name)) << c.label;
        break;
      case by_create: {
        auto fresh = SharedMemory::create(n.name, 4096);
        // The dead holder wrote 0x7f here, so a zero shows a new block and not the old one taken
        // over.
        EXPECT_EQ(fresh.data()[100], std::byte{0}) << c.label << ": the old block came back";
        // The new block holds the name itself and must let go before the common checks below
        // expect it gone.
        fresh.close();
        break;
      }
      case by_probe:
        EXPECT_FALSE(held_block_exists(n.name)) << c.label;
        break;
    }
    // For open and probe no new holder ever existed, so the finding call itself must have removed
    // both objects.
    EXPECT_FALSE(shm_object_exists(n.name)) << c.label;
    EXPECT_FALSE(shm_object_exists(n.lock())) << c.label;
  }
}

TEST(SharedMemory, ProbeIsTrueExactlyWhileSomeProcessHolds) {
  ScopedName n("probe");
  EXPECT_FALSE(held_block_exists(n.name));
  ChildProcess creator([&](ChildProcess::Link& link) {
    auto block = SharedMemory::create(n.name, 4096);
    link.tell('c');
    link.await();
  });
  ASSERT_EQ(creator.heard(), 'c');
  EXPECT_TRUE(held_block_exists(n.name));
  EXPECT_TRUE(held_block_exists(n.name)) << "probing must not end the block";

  ChildProcess reader([&](ChildProcess::Link& link) {
    auto block = SharedMemory::open(n.name, Access::read_only);
    link.check(block.has_value(), "reader found no block");
    link.tell('o');
    link.await();
    block->close();
  });
  ASSERT_EQ(reader.heard(), 'o');
  // The creator dies without closing, yet the reader's hold alone has to keep the block live.
  creator.kill();
  EXPECT_TRUE(held_block_exists(n.name)) << "the reader still holds the block";
  reader.go();
  const auto outcome = reader.join();
  EXPECT_EQ(outcome.exit_code, 0) << outcome.failures;
  // The reader was the last holder, so its close removes the name although another process created
  // it.
  EXPECT_FALSE(held_block_exists(n.name));
  EXPECT_FALSE(shm_object_exists(n.name));
}

// fork without exec shares the parent's open block; the child letting go of
// its copies must not end the parent's hold.
TEST(SharedMemory, ForkedCopyLettingGoKeepsTheParentsHold) {
  ScopedName n("fork");
  auto block = SharedMemory::create(n.name, 4096);
  // A flock belongs to the open file description, which fork shares. An explicit unlock in the
  // child would therefore drop the parent's lock as well, and removing the name would cut the
  // parent's block off from later opens.
  ChildProcess child([&](ChildProcess::Link&) { block.close(); });
  EXPECT_EQ(child.join().exit_code, 0);
  EXPECT_TRUE(block.is_open());
  EXPECT_TRUE(held_block_exists(n.name));
  // Opening by name and then seeing a byte written through the old mapping proves that the name
  // still leads to the parent's block, not to a new one.
  auto again = SharedMemory::open(n.name);
  ASSERT_TRUE(again);
  block.data()[7] = std::byte{3};
  EXPECT_EQ(again->data()[7], std::byte{3});
}

TEST(SharedMemory, AnotherUsersBlockOrLockIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
  constexpr uid_t kOther = 65534;
  ScopedName n("foreign");

  // Another user's held block: refused, and left alone.
  ChildProcess other([&](ChildProcess::Link& link) {
    // The group has to change first: after setuid the process is no longer root and may not change
    // its group.
    link.check(::setgid(kOther) == 0 && ::setuid(kOther) == 0, "setuid failed");
    auto block = SharedMemory::create(n.name, 4096);
    link.tell('c');
    link.await();
    block.close();
  });
  ASSERT_EQ(other.heard(), 'c');
  EXPECT_EQ(error_kind([&] { SharedMemory::open(n.name, Access::read_only); }), Kind::foreign_owner);
  EXPECT_EQ(error_kind([&] { SharedMemory::open(n.name, Access::read_write); }), Kind::foreign_owner);
  // The owner is judged before the hold: the block is held, yet the answer is foreign_owner and
  // not exists.
  EXPECT_EQ(error_kind([&] { SharedMemory::create(n.name, 4096); }), Kind::foreign_owner);
  EXPECT_EQ(error_kind([&] { block_is_held(n.name); }), Kind::foreign_owner);
  // Here too held_block_exists turns the refusal into false, so false does not mean that the name
  // is free, as the next check shows.
  EXPECT_FALSE(held_block_exists(n.name));
  EXPECT_TRUE(shm_object_exists(n.name));
  other.go();
  const auto outcome = other.join();
  EXPECT_EQ(outcome.exit_code, 0) << outcome.failures;
  EXPECT_FALSE(shm_object_exists(n.name));

  // Another user's object under the lock's name.
  ChildProcess squatter([&](ChildProcess::Link& link) {
    link.check(::setgid(kOther) == 0 && ::setuid(kOther) == 0, "setuid failed");
    // Only the lock object is made, with no block beside it. It outlives the child, because a
    // shared memory object stays until it is unlinked.
    const int fd = ::shm_open(("/" + n.lock()).c_str(), O_RDWR | O_CREAT, 0644);
    link.check(fd >= 0, "could not make the lock object");
  });
  EXPECT_EQ(squatter.join().exit_code, 0);
  EXPECT_EQ(error_kind([&] { SharedMemory::create(n.name, 4096); }), Kind::foreign_owner);
  EXPECT_EQ(error_kind([&] { SharedMemory::open(n.name); }), Kind::foreign_owner);
  EXPECT_EQ(error_kind([&] { block_is_held(n.name); }), Kind::foreign_owner);
  EXPECT_FALSE(held_block_exists(n.name));
  // The refused create must not have made a block under a lock it could not use.
  EXPECT_FALSE(shm_object_exists(n.name));
}

// Many processes attach, check and leave one name as fast as they can, so
// creators, stale checks and last holders keep meeting. Whatever a side
// holds must be the block the name designates: a fresh open of the name
// reaches the same block (its creator's stamp).
TEST(SharedMemory, RacingSidesAlwaysHoldTheNamedBlock) {
  ScopedName n("race");
  constexpr int kProcesses = 6;
  constexpr int kRounds = 400;
  std::vector<std::unique_ptr<ChildProcess>> sides;
  for (int p = 0; p < kProcesses; ++p) {
    sides.push_back(std::make_unique<ChildProcess>([&, p](ChildProcess::Link& link) {
      // Each child waits here until the parent has started them all, so that their rounds overlap.
      link.await();
      int violations = 0;
      for (int round = 0; round < kRounds; ++round) {
        // Declared inside the round, so the hold ends with it. That keeps making last holders and
        // new creators throughout the run.
        std::optional<SharedMemory> held;
        bool created = false;
        // Open can find no block and create can then lose to another process, while that winner
        // may be gone again before the next open. So both are tried in turn, up to a limit that
        // turns a livelock into a failure.
        for (int tries = 0; !held && tries < 10000; ++tries) {
          held = SharedMemory::open(n.name);
          if (held) break;
          try {
            held = SharedMemory::create(n.name, 64);
            created = true;
          } catch (const SharedMemoryError& e) {
            // Losing the race to create is expected here; any other kind is a real error and
            // leaves the loop.
            if (e.kind() != Kind::exists) throw;
          }
        }
        if (!held) {
          link.check(false, "never attached");
          break;
        }
        auto stamp_of = [](const SharedMemory& b) {
          // Other processes may write this word at the same moment, so it is read atomically;
          // acquire pairs with the creator's release store.
          return std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(b.data()))
              .load(std::memory_order_acquire);
        };
        // Only the creator stamps, so the stamp identifies the block. Process 2 in round 0 writes
        // 3 in the upper half and 1 in the lower; adding one to each keeps every stamp different
        // from the zero of a new block.
        if (created)
          std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(held->data()))
              .store((static_cast<std::uint64_t>(p + 1) << 32) | static_cast<std::uint64_t>(round + 1),
                     std::memory_order_release);
        std::uint64_t stamp = 0;
        // A side can attach before the creator has stored its stamp, so zero means not stamped
        // yet. The spin is bounded so that a missing stamp cannot hang the test.
        for (long spin = 0; (stamp = stamp_of(*held)) == 0 && spin < 100000000; ++spin) std::this_thread::yield();
        // held is still alive here, so the name must exist and lead to the same stamp. A failed
        // open or another stamp means the name was removed or replaced under a live holder.
        auto again = SharedMemory::open(n.name, Access::read_only);
        if (!again || stamp_of(*again) != stamp) ++violations;
      }
      link.check(violations == 0, std::to_string(violations) + " rounds held a block the name no longer designates");
    }));
  }
  for (auto& s : sides) s->go();
  for (int p = 0; p < kProcesses; ++p) {
    const auto outcome = sides[p]->join();
    EXPECT_EQ(outcome.exit_code, 0) << "process " << p << ": " << outcome.failures;
  }
  EXPECT_FALSE(shm_object_exists(n.name)) << "every side let go; the name must be gone";
  EXPECT_FALSE(shm_object_exists(n.lock()));
}

}  // namespace
}  // namespace orvane::platform
