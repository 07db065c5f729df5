// The recorder worker: `orvane --worker=recorder`.

#include <csignal>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "app/workers.hpp"
#include "infrastructure/output.hpp"
#include "infrastructure/tee_logger.hpp"
#include "infrastructure/error_report.hpp"
#include "market_data/redede.hpp"

namespace orvane::app {
namespace {

namespace net = boost::asio;

// Runs the recorder's main on a new event loop until it ends; an interrupt
// or terminate signal cancels it. `interrupted` tells whether a signal came.
std::exception_ptr run_main(bool& interrupted) {
  net::io_context ioc;
  net::cancellation_signal cancel;
  net::signal_set signals(ioc, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (ec) return;
    interrupted = true;
    cancel.emit(net::cancellation_type::terminal);
  });

  std::exception_ptr error;
  net::co_spawn(ioc, redede::main(), net::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
                  error = e;
                  boost::system::error_code ignored;
                  signals.cancel(ignored);
                }));
  ioc.run();
  return error;
}

}  // namespace

int run_redede() {
  // Outside the error handling below: without its log the worker has
  // nowhere to report.
  std::filesystem::create_directories("logs");
  TeeLogger logger("logs/redede.log");
  logger.enter();

  bool interrupted = false;
  std::exception_ptr error;
  try {
    error = run_main(interrupted);
  } catch (...) {
    error = std::current_exception();
  }
  if (error && !(interrupted && is_cancellation(error))) {
    print("CRITICAL ERROR IN REDEDE: " + error_text(error));
    err().write(error_report(error, "redede.main"));
  }

  // The logger ends with this function: the console takes whatever the
  // process still prints on its way out.
  set_out(console_out());
  set_err(console_err());
  // The standard streams' forwarding buffers (route_std_streams) are static
  // objects destroyed at exit before the standard library's last flush of
  // std::cout, which a shared library's stream initialiser runs afterwards;
  // detached streams make that flush a no-op instead of a call into a
  // destroyed buffer.
  std::cout.flush();
  std::cerr.flush();
  std::cout.rdbuf(nullptr);
  std::cerr.rdbuf(nullptr);
  std::clog.rdbuf(nullptr);
  return 0;
}

}  // namespace orvane::app
