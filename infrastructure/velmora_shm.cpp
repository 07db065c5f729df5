#include "infrastructure/velmora_shm.hpp"

#include "infrastructure/environment.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>

#include <simdjson.h>

#include "exchange/json_tree.hpp"
#include "infrastructure/json_text.hpp"
#include "infrastructure/output.hpp"
#include "infrastructure/text_format.hpp"

namespace orvane {
namespace {

using Word = std::uint32_t;
using AtomicWord = std::atomic_ref<Word>;
// Other processes share these words: they must be real lock-free atomics.
static_assert(AtomicWord::is_always_lock_free);

// Compact and ASCII-only: the smallest payload whose text is valid whatever
// bytes a record's strings hold.
constexpr JsonStyle kPayloadJson{",", ":", true};

constexpr std::size_t kMaxPayload = std::numeric_limits<Word>::max();

constexpr Word to_le(Word v) {
  if constexpr (std::endian::native == std::endian::little)
    return v;
  else
    return __builtin_bswap32(v);
}
constexpr Word from_le(Word v) { return to_le(v); }

// The header as three 32-bit words at offsets 0, 4 and 8 (the 8-byte time at
// offset 4 cannot be one aligned atomic): length, then the time's low and
// high halves.
struct Header {
  Word length = 0;
  Word time_low = 0;
  Word time_high = 0;

  bool operator==(const Header&) const = default;
  double time() const {
    return std::bit_cast<double>((static_cast<std::uint64_t>(time_high) << 32) | time_low);
  }
};

AtomicWord word(std::byte* base, int index) { return AtomicWord(*reinterpret_cast<Word*>(base + 4 * index)); }

Header load_header(std::byte* base) {
  // The length first: a final length released by the writer carries its
  // time words (stored before it) along.
  Header h;
  h.length = from_le(word(base, 0).load(std::memory_order_acquire));
  h.time_low = from_le(word(base, 1).load(std::memory_order_acquire));
  h.time_high = from_le(word(base, 2).load(std::memory_order_acquire));
  return h;
}

void store_final_header(std::byte* base, std::size_t length, double time) {
  const auto bits = std::bit_cast<std::uint64_t>(time);
  word(base, 1).store(to_le(static_cast<Word>(bits)), std::memory_order_release);
  word(base, 2).store(to_le(static_cast<Word>(bits >> 32)), std::memory_order_release);
  word(base, 0).store(to_le(static_cast<Word>(length)), std::memory_order_release);
}

void store_record(std::byte* base, std::string_view payload, double time) {
  word(base, 0).store(0, std::memory_order_relaxed);
  // No payload byte may become visible before the zero length.
  std::atomic_thread_fence(std::memory_order_release);
  std::memcpy(base + SHM_HEADER_SIZE, payload.data(), payload.size());
  store_final_header(base, payload.size(), time);
}

}  // namespace

struct SharedMemoryManager::Parser {
  simdjson::dom::parser parser;
  simdjson::dom::object object;  // the last record read_text() accepted
};

namespace {

std::string suffixed(const char* name) {
  const auto suffix = env_get("VELMORA_SHM_SUFFIX");
  return suffix && !suffix->empty() ? std::string(name) + "_" + *suffix : std::string(name);
}

}  // namespace

std::string market_block_name() { return suffixed(SHM_NAME); }
std::string signals_block_name() { return suffixed(SIGNALS_SHM_NAME); }
std::string trader_hold_name() { return suffixed(TRADER_HOLD_NAME); }

SharedMemoryManager::~SharedMemoryManager() = default;

SharedMemoryManager::SharedMemoryManager(bool is_writer, std::string name, std::size_t size, Clock& clock)
    : is_writer_(is_writer),
      name_(std::move(name)),
      size_(size),
      clock_(clock),
      last_write_time_(-std::numeric_limits<double>::infinity()),
      parser_(std::make_unique<Parser>()) {
  _ensure_shm();
}

void SharedMemoryManager::_ensure_shm() {
  if (shm_ || closed_) return;
  try {
    if (!is_writer_) {
      shm_ = platform::SharedMemory::open(name_, platform::SharedMemory::Access::read_only);
      return;
    }
    try {
      auto block = platform::SharedMemory::create(name_, size_);
      if (block.size() >= SHM_HEADER_SIZE) store_final_header(block.data(), 0, 0.0);
      shm_ = std::move(block);
      return;
    } catch (const platform::SharedMemoryError& e) {
      if (e.kind() != platform::SharedMemoryError::Kind::exists) throw;
    }
    print("SHM exists, attaching to existing...");
    // Nothing when the block ended in between: the next write tries again.
    shm_ = platform::SharedMemory::open(name_, platform::SharedMemory::Access::read_write);
  } catch (const std::exception& e) {
    print(std::string("SHM Error: ") + e.what());
  }
}

void SharedMemoryManager::write(const nlohmann::ordered_json& data) {
  if (!closed_ && !shm_) {
    _ensure_shm();
    if (!shm_) return;
  }
  try {
    payload_.clear();
    dump_json(payload_, data, kPayloadJson);
  } catch (const std::exception& e) {
    print(std::string("SHM Write Failed: ") + e.what());
    return;
  }
  store(payload_);
}

void SharedMemoryManager::write_text(std::string_view record_text) {
  if (!closed_ && !shm_) {
    _ensure_shm();
    if (!shm_) return;
  }
  store(record_text);
}

void SharedMemoryManager::store(std::string_view payload) {
  try {
    if (closed_) throw std::runtime_error("the block of " + name_ + " was closed");
    const std::size_t limit = std::min({size_, shm_->size(), SHM_HEADER_SIZE + kMaxPayload});
    if (limit < SHM_HEADER_SIZE || payload.size() > limit - SHM_HEADER_SIZE) {
      print("SHM Overflow! Data Size: " + fixed(static_cast<double>(payload.size()) / 1024.0, 2) + "KB > Limit");
      return;
    }
    if (!shm_->writable()) throw std::runtime_error("the block of " + name_ + " is attached read-only");
    std::byte* base = shm_->data();
    double t = clock_.wall();
    if (t <= last_write_time_) t = std::nextafter(last_write_time_, std::numeric_limits<double>::infinity());
    // A restarted writer must not repeat the header it replaces either.
    if (t == load_header(base).time()) t = std::nextafter(t, std::numeric_limits<double>::infinity());
    last_write_time_ = t;
    store_record(base, payload, t);
  } catch (const std::exception& e) {
    print(std::string("SHM Write Failed: ") + e.what());
  }
}

std::optional<SharedMemoryManager::RecordText> SharedMemoryManager::read_text() {
  if (closed_) return std::nullopt;
  if (!shm_) {
    _ensure_shm();
    if (!shm_) return std::nullopt;
  }
  try {
    const std::size_t bound = std::min(size_, shm_->size());
    if (bound < SHM_HEADER_SIZE) return std::nullopt;
    std::byte* base = shm_->data();
    const Header before = load_header(base);
    if (before.length == 0 || before.length > bound - SHM_HEADER_SIZE) return std::nullopt;
    // The parser reads a few bytes past the text: the copy carries padding.
    if (copy_.size() < before.length + simdjson::SIMDJSON_PADDING)
      copy_.resize(before.length + simdjson::SIMDJSON_PADDING);
    std::memcpy(copy_.data(), base + SHM_HEADER_SIZE, before.length);
    // The copy completes before the header is taken again.
    std::atomic_thread_fence(std::memory_order_acquire);
    if (load_header(base) != before) return std::nullopt;

    // One complete JSON text whose value is a map, or nothing.
    if (parser_->parser.parse(copy_.data(), before.length, false).get_object().get(parser_->object) !=
        simdjson::SUCCESS)
      return std::nullopt;
    return RecordText{std::string_view(copy_.data(), before.length), clock_.wall() - before.time()};
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<nlohmann::ordered_json> SharedMemoryManager::read() {
  const auto text = read_text();
  if (!text) return std::nullopt;
  try {
    std::optional<nlohmann::ordered_json> record(std::in_place);
    // The parser refused anything deeper already.
    exchange::to_json(parser_->object, *record, simdjson::DEFAULT_MAX_DEPTH);
    (*record)["shm_latency"] = text->shm_latency;
    return record;
  } catch (...) {
    return std::nullopt;
  }
}

void SharedMemoryManager::cleanup() {
  closed_ = true;
  if (!shm_) return;
  platform::SharedMemory block = std::move(*shm_);
  shm_.reset();
  block.close();
}

}  // namespace orvane
