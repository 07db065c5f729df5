/*
 * Lets one trader at a time hold a named shared-memory block: creating it is the claim, and the
 * creator's process id is its content. When the name is already held, the block is reopened
 * read-only to put that id in the refusal. The id only informs; whether a trader runs is decided
 * by the hold itself.
 */
#include "infrastructure/trader_hold.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string_view>

namespace orvane {
namespace {

// Room for a process id as decimal text.
constexpr std::size_t kHoldSize = 64;

}  // namespace

TraderHold TraderHold::take(const std::string& name) {
  try {
    auto block = platform::SharedMemory::create(name, kHoldSize);
    const std::string pid = std::to_string(::getpid());
    // The last byte stays unwritten, so the id never fills the block.
    std::memcpy(block.data(), pid.data(), std::min(pid.size(), block.size() - 1));
    return TraderHold(std::move(block));
  } catch (const platform::SharedMemoryError& e) {
    if (e.kind() != platform::SharedMemoryError::Kind::exists) throw;
  }
  const auto holder = trader_holder_pid(name);
  throw AnotherTraderRunning("Another trader is already running on this machine" +
                             (holder ? " (pid " + std::to_string(*holder) + ")" : std::string()) +
                             "; only one trader may trade the account, so this one does not start.");
}

bool trader_running(const std::string& name) { return platform::block_is_held(name); }

std::optional<long> trader_holder_pid(const std::string& name) {
  try {
    auto block = platform::SharedMemory::open(name, platform::SharedMemory::Access::read_only);
    if (!block) return std::nullopt;
    const auto* bytes = reinterpret_cast<const char*>(block->data());
    const std::string_view text(bytes, strnlen(bytes, block->size()));
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    // 18 digits fit a 64-bit long. Anything but digits gives no id, and the refusal then omits it.
    if (text.empty() || text.size() > 18 || !std::all_of(text.begin(), text.end(), digit)) return std::nullopt;
    return std::stol(std::string(text));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace orvane
