// orvane: the control panel, or one of its two workers.
//
//   orvane                      the control panel (the window)
//   orvane --worker=recorder    the market-data recorder
//   orvane --worker=trader      the pairs trader (optionally --log-fd=N)

#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "app/workers.hpp"
#include "infrastructure/environment.hpp"
#include "infrastructure/output.hpp"
#include "platform/process.hpp"

namespace {

// Turns the command line into a role, prepares the process and hands control to the matching
// entry. Parsing comes before the folder change and configuration step, so a malformed argument
// ends with status 2 before either; an unknown role is noticed only after both.
struct Command {
  std::string role;  // "" for the control panel
  std::optional<int> log_fd;
};

// Stops at the first bad argument, filling `error`; a repeated option overwrites its earlier
// value.
std::optional<Command> parse_command(int argc, char** argv, std::string& error) {
  Command cmd;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Both prefixes are nine characters, and substr clips on shorter arguments instead of
    // throwing.
    if (arg.substr(0, 9) == "--worker=") {
      cmd.role = std::string(arg.substr(9));
    } else if (arg.substr(0, 9) == "--log-fd=") {
      try {
        // stoi throws on empty, non-numeric or out-of-range text.
        cmd.log_fd = std::stoi(std::string(arg.substr(9)));
      } catch (const std::exception&) {
        error = "invalid --log-fd value: " + std::string(arg.substr(9));
        return std::nullopt;
      }
    } else {
      error = "unknown argument: " + std::string(arg);
      return std::nullopt;
    }
  }
  return cmd;
}

}  // namespace

int main(int argc, char** argv) {
  orvane::platform::ignore_sigpipe();
  orvane::route_std_streams();

  std::string error;
  const auto cmd = parse_command(argc, argv, error);
  if (!cmd) {
    orvane::print_err("orvane: " + error);
    orvane::print_err("usage: orvane [--worker=recorder | --worker=trader [--log-fd=N]]");
    return 2;
  }

  try {
    const auto app_dir = orvane::platform::app_dir();
    // Relative paths, such as the recorder's "logs", resolve against this folder, so it must
    // precede every entry.
    if (::chdir(app_dir.c_str()) != 0) throw std::runtime_error("cannot enter " + app_dir.string());
    orvane::bootstrap_configs();
  } catch (const std::exception& e) {
    orvane::print_err(std::string("orvane: start-up failed: ") + e.what());
    return 1;
  }

  // Needs no return, since the callee is [[noreturn]]; a bare "--worker=" lands here too.
  if (cmd->role.empty()) orvane::app::run_control_panel(argc, argv);
  if (cmd->role == "recorder") return orvane::app::run_redede();
  if (cmd->role == "trader") return orvane::app::run_trader(cmd->log_fd);
  orvane::print_err("orvane: unknown worker role: " + cmd->role);
  return 2;
}
