#pragma once
// "Start with login": the entry that has the desktop start the control
// panel when the user logs in.
//
// On Linux it is the XDG autostart entry $XDG_CONFIG_HOME/autostart/
// orvane.desktop (~/.config when the variable is unset, empty or not
// absolute). Its Exec= names the executable as one argument, quoted and
// escaped by the Desktop Entry rules, so no folder name (blanks, quotes,
// `$`, `%`, backslashes, backquotes) can split it or reach a shell; Path=
// is the working folder. The file is replaced atomically, so a crash never
// leaves half an entry that the desktop would run.
//
// On Windows the same call makes or removes the shortcut "OrvaneBot.lnk"
// in the user's Startup folder; that side is not part of this build.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::platform {

// The user's configuration folder by the XDG rules, from the values of
// XDG_CONFIG_HOME and HOME (the password database when HOME is unset).
// Nothing when no home is known.
std::optional<std::filesystem::path> xdg_config_home(const std::optional<std::string>& xdg_config_home_value,
                                                     const std::optional<std::string>& home_value);

// <config_home>/autostart/orvane.desktop
std::filesystem::path autostart_entry_path(const std::filesystem::path& config_home);

// One argument of an Exec= value as it stands in the file: in double
// quotes, `"` `` ` `` `$` `\` escaped inside them, `%` doubled, then the
// key file's own escapes (`\\`, `\n`, `\t`, `\r`). Throws
// std::invalid_argument for text that is not UTF-8 or holds other control
// characters, which no entry can carry.
std::string desktop_exec_argument(std::string_view argument);

// The whole entry that starts `executable` (no arguments) in
// `working_directory`; both must be absolute.
std::string autostart_entry_text(const std::filesystem::path& executable,
                                 const std::filesystem::path& working_directory);

// On: writes the entry at `entry` (folders made as needed, mode 0700),
// replacing any earlier one atomically. Off: removes it; a missing entry is
// no error. Throws std::system_error or std::invalid_argument on failure.
void set_autostart(bool on, const std::filesystem::path& entry, const std::filesystem::path& executable,
                   const std::filesystem::path& working_directory);

}  // namespace orvane::platform
