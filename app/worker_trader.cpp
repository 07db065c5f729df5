// The trader worker: `orvane --worker=trader`.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/system/system_error.hpp>

#include "app/workers.hpp"
#include "infrastructure/diagnostics_log.hpp"
#include "infrastructure/error_report.hpp"
#include "infrastructure/output.hpp"
#include "infrastructure/trader_hold.hpp"
#include "platform/log_channel.hpp"
#include "platform/process.hpp"
#include "trader/error_text.hpp"
#include "trader/trader_pairs.hpp"

namespace orvane::app {
namespace {

namespace net = boost::asio;

// Runs the trader's main on a new event loop until it ends. Until the
// trader's GracefulKiller is in place, an interrupt (SIGINT) cancels main;
// afterwards the killer alone handles it. `interrupted` tells whether the
// end came from such an interrupt.
std::exception_ptr run_main(bool& interrupted) {
  net::io_context ioc;
  net::cancellation_signal cancel;
  net::signal_set interrupts(ioc, SIGINT);
  std::function<void()> arm = [&] {
    interrupts.async_wait([&](const boost::system::error_code& ec, int) {
      if (ec) return;
      if (!GracefulKiller::installed()) {
        interrupted = true;
        cancel.emit(net::cancellation_type::terminal);
      }
      arm();
    });
  };
  arm();

  std::exception_ptr error;
  net::co_spawn(ioc, trader_pairs::main(),
                net::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
                  error = e;
                  boost::system::error_code ignored;
                  interrupts.cancel(ignored);
                }));
  ioc.run();
  return error;
}

// The control panel's log channel as the diagnostics logger's queue: each
// item becomes one frame on the pipe, sent by the writer's own thread, so the
// trader never waits for the window.
class ChannelQueue final : public LogChannel {
 public:
  // The entry flushes before it returns (kChannelFlush); the destructor
  // then has nothing left worth waiting for.
  explicit ChannelQueue(int fd) : writer_(fd, platform::FrameWriter::kDefaultQueueBytes, std::chrono::milliseconds(0)) {}
  void put_nowait(std::string_view item) override { writer_.put_nowait(item); }
  bool flush(std::chrono::milliseconds limit) { return writer_.flush(limit); }

 private:
  platform::FrameWriter writer_;
};

// What a normal end waits at most for the last items to reach the pipe; a
// window that does not read loses them rather than keep the trader alive.
constexpr std::chrono::milliseconds kChannelFlush{2000};

// The channel at `fd`, or none when that descriptor is not usable (the
// trader then runs as it would without one, and says so on its console).
std::shared_ptr<ChannelQueue> open_channel(int fd) {
  // 0-2 are the standard streams: frames there would garble the console,
  // and the writer would take the stream over and close it at the end.
  if (fd <= STDERR_FILENO) {
    print_err("orvane: --log-fd=" + std::to_string(fd) + " is not a log channel; the trader runs without one");
    return nullptr;
  }
  try {
    // Anything the trader might start must not hold the channel open: the
    // window sees the end of the stream only when every writer is gone.
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return std::make_shared<ChannelQueue>(fd);
  } catch (const std::exception& e) {
    print_err(std::string("orvane: ") + e.what() + "; the trader runs without its log channel");
    return nullptr;
  }
}

}  // namespace

int run_trader(std::optional<int> log_fd) {
  // Set up outside the error handling below: without its output route the
  // worker has nowhere to report.
  const std::shared_ptr<ChannelQueue> channel = log_fd ? open_channel(*log_fd) : nullptr;
  ObfuscatedLogger logger((platform::app_dir() / "system.orvanelog").string(), channel);
  set_out(logger);
  set_err(logger);

  bool interrupted = false;
  std::exception_ptr error;
  bool refused = false;
  try {
    // One trader per machine, held for the whole run: a second one would
    // trade the same account on the same signals.
    std::optional<TraderHold> hold;
    try {
      hold.emplace(TraderHold::take());
    } catch (const AnotherTraderRunning&) {
      refused = true;
      throw;
    }
    error = run_main(interrupted);
  } catch (...) {
    error = std::current_exception();
  }
  if (error && !(interrupted && is_cancellation(error))) {
    print("CRITICAL ERROR IN TRADER: " + error_text(error));
    // A refusal is no fault of the code: its one line says it all.
    if (!refused) err().write(error_report(error));
  }

  // The last items (the critical error and its trace above all) reach the
  // window before the process ends; the writer's destructor waits no more.
  if (channel) channel->flush(kChannelFlush);
  // The logger ends with this function: the console takes over whatever the
  // process still prints on its way out.
  set_out(console_out());
  set_err(console_err());
  return 0;
}

}  // namespace orvane::app
