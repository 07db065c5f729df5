// The trader worker: `orvane --worker=trader`.

#include <csignal>
#include <exception>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/system/system_error.hpp>

#include "app/workers.hpp"
#include "infrastructure/diagnostics_log.hpp"
#include "infrastructure/output.hpp"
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

bool is_cancellation(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return e.code() == net::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

}  // namespace

int run_trader(std::optional<int> /*log_fd*/) {
  // Set up outside the error handling below: without its output route the
  // worker has nowhere to report.
  ObfuscatedLogger logger((platform::app_dir() / "system.orvanelog").string());
  set_out(logger);
  set_err(logger);

  bool interrupted = false;
  std::exception_ptr error;
  try {
    error = run_main(interrupted);
  } catch (...) {
    error = std::current_exception();
  }
  if (error && !(interrupted && is_cancellation(error))) {
    std::string text = "unknown error";
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      text = e.what();
    } catch (...) {
    }
    print("CRITICAL ERROR IN TRADER: " + text);
    err().write(error_report(error));
  }

  // The logger ends with this function: the console takes over whatever the
  // process still prints on its way out.
  set_out(console_out());
  set_err(console_err());
  return 0;
}

}  // namespace orvane::app
