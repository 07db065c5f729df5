#pragma once
// The services the program wires into the window. Each factory lives with
// the area that owns it.

#include <filesystem>
#include <memory>
#include <string>

#include "control_panel/services.hpp"

namespace orvane::control_panel {

// Every real service, for the window of the running program, reaching the
// peers at `endpoints`.
Services make_real_services(const std::filesystem::path& app_dir,
                            const exchange::Endpoints& endpoints = exchange::Endpoints::from_environment());

// The wait of the window's background loops: true after the whole wait,
// false at once when `stop` is requested (the window is going away).
bool sleep_unless_stopped(std::chrono::milliseconds d, std::stop_token stop);

// Qt's standard message boxes, modal on the active window.
std::shared_ptr<Dialogs> make_message_box_dialogs();
// Workers from `executable` (empty: this executable, /proc/self/exe) by
// posix_spawn; the trader's log channel drained into the log_queue.
std::shared_ptr<WorkerLauncher> make_worker_launcher(std::filesystem::path executable = {});
// The desktop's protected store (Secret Service); never a file.
std::shared_ptr<platform::KeyStore> make_system_key_store();
// The trade alert through the default audio device.
std::shared_ptr<Beeper> make_beeper();
// File manager, desktop folder and the autostart entry of this desktop. A
// folder opens through `launcher` (found on PATH), xdg-open by default.
std::shared_ptr<Desktop> make_desktop(std::string launcher = "xdg-open");

}  // namespace orvane::control_panel
