#pragma once
// The shared-memory channel: the latest record of one process, for the
// others to read. A block holds one record, the last one written; reading
// consumes nothing.
//
// Block layout (little-endian, header packed in 12 bytes):
//    0  u32  payload length; 0 = no record, or a write under way
//    4  f64  write time, seconds since the Unix epoch
//   12  ...  payload: the record as JSON text (key order kept, ASCII only)
// A repeated key in a stored map reads as its first place with its last value.
// Bytes after the payload are left over from earlier writes.
//
// No record is ever read half-written. A write stores a zero length first,
// then the payload, then the final header (write time, then length). A read
// takes the header, copies the payload, takes the header again, and keeps its
// copy only when the two headers are equal and the length is not zero. Any
// write that overlaps the copy changes the header in between: it stores the
// zero length, and its final header differs from every earlier one of its
// writer, because one writer's write times strictly increase (a clock that
// stands still or steps back gets the smallest step above the last time).
// The header words are atomics with release stores and acquire loads, so
// neither compiler nor CPU moves the payload across them.
//
// Every access is bounded by the side's configured size and by the block's
// real size, whichever is smaller: a reader configured for a bigger block
// never reads past the end of a smaller one.
//
// A manager is used from one thread; it takes no lock of its own. Block
// lifetime (a block lives while some process holds it) is the platform's
// holder rule, see platform/shared_memory.hpp.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/clock.hpp"
#include "platform/shared_memory.hpp"

namespace orvane {

inline constexpr char SHM_NAME[] = "riz_ezo_shm_v1";
inline constexpr std::size_t SHM_SIZE = 20971520;  // 20 MiB; also every manager's default
inline constexpr char SIGNALS_SHM_NAME[] = "riz_ezo_signals_v1";
inline constexpr std::size_t SIGNALS_SHM_SIZE = 2097152;  // 2 MiB

inline constexpr std::size_t SHM_HEADER_SIZE = 12;

// The one-trader marker: a small block that the running trader alone holds
// (infrastructure/trader_hold.hpp).
inline constexpr char TRADER_HOLD_NAME[] = "riz_ezo_trader_v1";

// The block names this process uses: the fixed names, or, when the variable
// VELMORA_SHM_SUFFIX is set, the fixed names + "_" + its value. Tests and
// the local fake set-up use a suffix so they never touch the blocks of a
// system that runs for real on the same machine (a test recorder publishing
// fake prices into a live trader's block would make it trade on them).
std::string market_block_name();
std::string signals_block_name();
std::string trader_hold_name();

// One side of one named block. The writer side creates the block (or
// attaches to the one that exists) and overwrites its record; a reader side
// attaches and copies the latest record out. Nothing here throws towards the
// caller except a failed close in cleanup(); problems are printed.
class SharedMemoryManager {
 public:
  // Stores the arguments and tries to attach at once; a side without a block
  // tries again on every write or read. `clock` gives the write time and the
  // read's `shm_latency`.
  explicit SharedMemoryManager(bool is_writer = false, std::string name = SHM_NAME, std::size_t size = SHM_SIZE,
                               Clock& clock = system_clock());
  ~SharedMemoryManager();
  SharedMemoryManager(const SharedMemoryManager&) = delete;
  SharedMemoryManager& operator=(const SharedMemoryManager&) = delete;

  bool is_writer() const { return is_writer_; }
  const std::string& name() const { return name_; }
  std::size_t size() const { return size_; }
  // A block is attached (and cleanup() has not run).
  bool attached() const { return shm_.has_value(); }

  // Writer: creates the block with a zero header; when the name is held,
  // prints "SHM exists, attaching to existing..." and attaches without
  // touching its record. Reader: attaches, silently staying without a block
  // while none exists. Other failures print "SHM Error: " + description.
  void _ensure_shm();

  // Stores `data` as the block's record. A payload that does not fit prints
  // "SHM Overflow! Data Size: <KiB, two decimals>KB > Limit" and leaves the
  // previous record; other failures print "SHM Write Failed: " + description.
  void write(const nlohmann::ordered_json& data);
  // The same for a record its writer already encoded: `record_text` must be
  // one JSON object in the channel's encoding (compact, ASCII). For writers
  // that build the text directly instead of a tree.
  void write_text(std::string_view record_text);

  // A private copy of the block's record with `shm_latency` (now minus the
  // write time, seconds) added after its keys; nothing when the block holds
  // no record, the record is not a map, or a write was under way.
  std::optional<nlohmann::ordered_json> read();

  // The record as stored, checked to be one complete JSON object, without
  // building a tree: for readers that take a few values of a large record.
  // `text` stays valid until the next read on this side and is followed by
  // simdjson::SIMDJSON_PADDING readable bytes, so it can be parsed in place.
  struct RecordText {
    std::string_view text;
    double shm_latency;
  };
  std::optional<RecordText> read_text();

  // Lets go of the block; final: later writes fail (printed), later reads
  // give nothing. A failure to close reaches the caller.
  void cleanup();

 private:
  bool is_writer_;
  std::string name_;
  std::size_t size_;
  Clock& clock_;
  std::optional<platform::SharedMemory> shm_;
  void store(std::string_view payload);

  bool closed_ = false;
  // The last write time this side stored; the next one lies above it.
  double last_write_time_;
  // Reused between calls so a steady stream of records allocates nothing
  // beyond the records themselves.
  std::string payload_;
  std::string copy_;
  struct Parser;
  std::unique_ptr<Parser> parser_;
};

}  // namespace orvane
