#pragma once
// One trader per machine. Two traders on one account both enter on the same
// signal (twice the size, each blind to the other's orders) and both write
// the one signals block. The running trader therefore holds a small named
// block for its whole life, under the holder rule of the shared-memory
// blocks (platform/shared_memory.hpp): the kernel lets go of it however the
// trader ends (kill -9 included), a name nobody holds is stale and goes with
// the next side that finds it, and a block of another user is refused. The
// name follows the blocks' suffix rule (velmora_shm.hpp), so test runs never
// meet a real trader.

#include <optional>
#include <stdexcept>
#include <string>

#include "infrastructure/velmora_shm.hpp"
#include "platform/shared_memory.hpp"

namespace orvane {

// The hold is taken: another process runs a trader.
class AnotherTraderRunning : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TraderHold {
 public:
  // Takes the hold under `name` and leaves this process's id in it, for the
  // refusal of the next trader to name. Throws AnotherTraderRunning while
  // another process holds it; platform::SharedMemoryError when the name
  // cannot be judged (another user's block, any other failure).
  static TraderHold take(const std::string& name = trader_hold_name());

  // The hold ends with the object (or the process).
  TraderHold(TraderHold&&) noexcept = default;
  TraderHold& operator=(TraderHold&&) noexcept = default;

 private:
  explicit TraderHold(platform::SharedMemory block) : block_(std::move(block)) {}
  platform::SharedMemory block_;
};

// Whether a trader holds `name` now; looks without holding. Throws
// platform::SharedMemoryError when the name cannot be judged.
bool trader_running(const std::string& name = trader_hold_name());

// The process id a holder left under `name`; nothing when none is held or
// it holds no id.
std::optional<long> trader_holder_pid(const std::string& name = trader_hold_name());

}  // namespace orvane
