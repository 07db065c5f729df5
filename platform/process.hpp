#pragma once
// Process-level services of the operating system.

#include <filesystem>

namespace orvane::platform {

// The link to the running executable. Exec'ing it runs this very program
// even when its file has been moved or replaced since it started.
inline constexpr char kSelfExecutableLink[] = "/proc/self/exe";

// Absolute path of the running executable (where kSelfExecutableLink
// points). Throws std::system_error when it cannot be read.
std::filesystem::path executable_path();

// The folder that holds the executable: every process of the program works
// there, so relative data paths resolve beside the executable.
std::filesystem::path app_dir();

// A write to a closed console or pipe must fail with EPIPE, not end the
// process.
void ignore_sigpipe();

// Ends the process at once with `status`: no destructors, no atexit
// handlers, no waiting for other threads (the window's background threads
// end with the process).
[[noreturn]] void exit_now(int status);

}  // namespace orvane::platform
