#pragma once
// The worker entries of the executable: each runs one worker's main on an
// event loop of its own, with the worker's output route, until it ends.

#include <optional>

namespace orvane::app {

// The control panel (`orvane`): the window and its event loop until the
// window is closed. Ends the process: status 0 when the window closes or the
// loop returns, 1 when start-up fails (no display, an error while the
// window is built).
[[noreturn]] void run_control_panel(int argc, char** argv);

// The trader process: standard output and standard error go through the
// diagnostics logger (APP_DIR + "system.orvanelog"); the trader's main runs
// to its end, holding the machine's one trader (infrastructure/
// trader_hold.hpp) for as long. While another process holds it, the trader
// does not start: one line "CRITICAL ERROR IN TRADER: Another trader is
// already running..." and no trace. An interrupt before the trader's own
// signal handling is in place ends it quietly; any other error is reported
// as "CRITICAL ERROR IN TRADER: " + its text, then its error chain. Returns
// the exit status, 0.
// `log_fd` (`--log-fd=N`): the write end of the control panel's log channel
// (platform/log_channel.hpp). The logger hands it the text of every
// non-blank write as one frame, without ever waiting for the window; before
// returning, the entry waits a little for the queued items to reach the
// pipe. Without it, or when N is not an open descriptor, nothing goes to a
// channel.
int run_trader(std::optional<int> log_fd);

// The recorder process (`orvane --worker=recorder`): creates "logs", makes a
// tee logger on "logs/redede.log" standard output and standard error, and
// runs the recorder's main on a new event loop to its end. An interrupt or
// terminate signal cancels main, which shuts down in order; the entry then
// returns quietly. Any other error prints "CRITICAL ERROR IN REDEDE: " + its
// text, then a trace. Returns the exit status, 0. A failure to set up the
// log (the folder or the file) is not caught.
int run_redede();

}  // namespace orvane::app
