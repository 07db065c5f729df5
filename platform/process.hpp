#pragma once
// Process-level services of the operating system.

#include <filesystem>

namespace orvane::platform {

// Absolute path of the running executable (/proc/self/exe on Linux).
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
