/*
 * Writes or removes the desktop entry that starts a program at log-in. Paths must be absolute;
 * they are normalized, checked as UTF-8 and escaped into the entry's text, and only then is the
 * disk touched. Failures leave as exceptions: invalid_argument for a path the entry cannot carry,
 * system_error for a failed system call here.
 */
#include "platform/autostart.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "platform/files.hpp"

namespace orvane::platform {
namespace {

namespace fs = std::filesystem;

constexpr char kEntryName[] = "orvane.desktop";

[[noreturn]] void throw_errno(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

// Well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF),
// and no control character a key file cannot carry.
void check_text(std::string_view text) {
  const auto bad = [](const char* why) { throw std::invalid_argument(std::string("autostart entry: ") + why); };
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F) bad("a control character in a path");
      ++i;
      continue;
    }
    std::size_t len = 0;
    char32_t cp = 0;
    // Lead bytes C0 and C1 could only start overlong forms, and F5 upwards only values past
    // U+10FFFF, so both fall through to the error.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      bad("a path that is not UTF-8");
    }
    // Must precede the loop below, which reads len - 1 bytes after the lead byte.
    if (i + len > text.size()) bad("a path that is not UTF-8");
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) bad("a path that is not UTF-8");
      // Each continuation byte adds six bits: C3 A9 starts as 3, then (3 << 6) | 0x29 gives 0xE9.
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Catches what the lead byte alone cannot: E0 80 80 decodes to 0, an overlong form, and ED A0
    // 80 to 0xD800, a surrogate.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
      bad("a path that is not UTF-8");
    i += len;
  }
}

// The key file's escapes of a string value; blanks at either end as \s, so
// no reader trims them.
std::string key_file_escape(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case ' ':
        // Inner blanks stay as they are. An Exec value begins and ends with a quote, so this
        // matters for Path only.
        out += (i == 0 || i + 1 == value.size()) ? "\\s" : " ";
        break;
      default: out += c;
    }
  }
  return out;
}

fs::path absolute_path(const fs::path& p, const char* what) {
  if (!p.is_absolute()) throw std::invalid_argument(std::string("autostart entry: ") + what + " is not absolute");
  // Works on the text alone, so /opt/a/../b becomes /opt/b without a look at the disk or at
  // symbolic links.
  return p.lexically_normal();
}

// mkdir -p, new folders private to the user as the XDG rules ask.
void make_folders(const fs::path& dir) {
  // Ends the recursion at the root, or at the empty parent of a relative path.
  if (dir.empty() || dir == dir.root_path()) return;
  struct stat st {};
  // stat follows symbolic links, so a link to a folder is accepted as one.
  if (::stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) throw std::system_error(ENOTDIR, std::generic_category(), dir.string());
    return;
  }
  make_folders(dir.parent_path());
  // EEXIST is tolerated because another process may create the folder between the stat above and
  // this call.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throw_errno("mkdir " + dir.string());
}

std::optional<std::string> home_from_passwd() {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found || !pw.pw_dir) return std::nullopt;
  // pw_dir points into buf, so the text is copied out before buf goes.
  return std::string(pw.pw_dir);
}

}  // namespace

std::optional<fs::path> xdg_config_home(const std::optional<std::string>& xdg_config_home_value,
                                        const std::optional<std::string>& home_value) {
  // A relative value is invalid by the XDG rules and ignored.
  if (xdg_config_home_value && fs::path(*xdg_config_home_value).is_absolute()) return fs::path(*xdg_config_home_value);
  std::optional<std::string> home = home_value;
  // An empty HOME is not absolute either, so it too falls back to the password database.
  if (!home || !fs::path(*home).is_absolute()) home = home_from_passwd();
  if (!home || !fs::path(*home).is_absolute()) return std::nullopt;
  return fs::path(*home) / ".config";
}

fs::path autostart_entry_path(const fs::path& config_home) { return config_home / "autostart" / kEntryName; }

std::string desktop_exec_argument(std::string_view argument) {
  check_text(argument);
  std::string quoted = "\"";
  for (const char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';  // a field code otherwise
    quoted += c;
  }
  quoted += '"';
  // Two layers of escaping, quoting first: a $ becomes \$ and then \\$ in the file, and one
  // backslash ends up as four. A reader undoes them in the opposite order, so swapping them would
  // change the argument.
  return key_file_escape(quoted);
}

std::string autostart_entry_text(const fs::path& executable, const fs::path& working_directory) {
  const fs::path exe = absolute_path(executable, "the executable");
  const fs::path dir = absolute_path(working_directory, "the working folder");
  const std::string dir_text = dir.string();
  // Only the folder is checked here; desktop_exec_argument checks the executable itself.
  check_text(dir_text);
  std::string text;
  text += "[Desktop Entry]\n";
  text += "Type=Application\n";
  text += "Version=1.0\n";
  text += "Name=Orvane Crypto Bot\n";
  text += "Comment=Opens the Orvane control panel at log-in; nothing trades until you press start\n";
  text += "Exec=" + desktop_exec_argument(exe.string()) + "\n";
  text += "Path=" + key_file_escape(dir_text) + "\n";
  text += "Terminal=false\n";
  text += "X-GNOME-Autostart-enabled=true\n";
  return text;
}

void set_autostart(bool on, const fs::path& entry, const fs::path& executable, const fs::path& working_directory) {
  if (on) {
    // Built before any folder is made, so a rejected path leaves the disk unchanged.
    const std::string text = autostart_entry_text(executable, working_directory);
    make_folders(entry.parent_path());
    // Its temporary file ends in .tmp, not .desktop: a desktop never runs a
    // leftover.
    write_file_atomic(entry, text, 0644);
    return;
  }
  // ENOENT also covers a missing parent folder, so switching off twice, or before ever switching
  // on, succeeds.
  if (::unlink(entry.c_str()) != 0 && errno != ENOENT) throw_errno("remove " + entry.string());
}

}  // namespace orvane::platform
