// The autostart entry: written in a temporary config folder, valid for
// desktop-file-validate, and its Exec= and Path= read back, by the Desktop
// Entry rules, to exactly the folders given, whatever they hold.

#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "platform/autostart.hpp"
#include "tests/support/test_support.hpp"

namespace orvane::test {
namespace {

namespace fs = std::filesystem;
using platform::set_autostart;

// --- a reader of the entry, by the Desktop Entry rules -------------------------

// The key file's escapes of a string value; nothing for an unknown escape.
std::optional<std::string> key_file_unescape(const std::string& v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '\\') {
      out += v[i];
      continue;
    }
    // Moves on to the character after the backslash, which the loop's own step then passes. A
    // backslash at the very end has nothing to escape and makes the value invalid.
    if (++i == v.size()) return std::nullopt;
    switch (v[i]) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '\\': out += '\\'; break;
      default: return std::nullopt;
    }
  }
  return out;
}

// Exec= after the key file's escapes: arguments split on blanks, quoted
// ones with `"` `` ` `` `$` `\` escaped inside; reserved characters outside
// quotes, lone `%`, or any other field code are refused (nothing).
std::optional<std::vector<std::string>> exec_arguments(const std::string& value) {
  // Characters that may not stand outside quotes. `%` is not among them because field codes are
  // checked later, for quoted and unquoted arguments alike.
  const std::string reserved = " \t\n\"'\\><~|&;$*?#()`";
  std::vector<std::string> args;
  std::size_t i = 0;
  while (i < value.size()) {
    // Runs of blanks are skipped, so they never produce empty arguments; an empty argument has to
    // be written as "". A tab does not separate: outside quotes it is refused.
    if (value[i] == ' ') {
      ++i;
      continue;
    }
    std::string arg;
    if (value[i] == '"') {
      // The loop has no end condition of its own, because reaching the end of the value inside
      // quotes is an error and not a normal finish.
      for (++i;; ++i) {
        if (i == value.size()) return std::nullopt;  // unterminated
        const char c = value[i];
        if (c == '"') {
          ++i;
          break;
        }
        // These two must be escaped even inside quotes, so a bare one means that the writer missed
        // an escape.
        if (c == '`' || c == '$') return std::nullopt;
        if (c == '\\') {
          // This is the second layer of escapes. A dollar stands in the file as `\\$`, leaves
          // key_file_unescape as `\$` and becomes `$` here; a single backslash in a folder name
          // takes four in the file.
          if (++i == value.size()) return std::nullopt;
          const char e = value[i];
          if (e != '"' && e != '`' && e != '$' && e != '\\') return std::nullopt;
          arg += e;
          continue;
        }
        arg += c;
      }
      // A closing quote must end the argument. Text glued to it, as in "a"b, is refused and not
      // joined as a shell would do.
      if (i < value.size() && value[i] != ' ') return std::nullopt;
    } else {
      for (; i < value.size() && value[i] != ' '; ++i) {
        if (reserved.find(value[i]) != std::string::npos) return std::nullopt;
        arg += value[i];
      }
    }
    // Field codes: only "%%" (a literal percent) may appear.
    std::string expanded;
    // Percent signs are read in pairs: `100%%` gives `100%` and `%%%%` gives `%%`, while `%f` or
    // an odd one left at the end, as in `%%%`, is refused.
    for (std::size_t k = 0; k < arg.size(); ++k) {
      if (arg[k] != '%') {
        expanded += arg[k];
        continue;
      }
      if (k + 1 == arg.size() || arg[k + 1] != '%') return std::nullopt;
      expanded += '%';
      ++k;
    }
    args.push_back(expanded);
  }
  return args;
}

// The raw value of `key` in the entry's text.
std::optional<std::string> raw_value(const std::string& text, const std::string& key) {
  std::optional<std::string> found;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    // A last line without a newline still counts; `pos` then lands past the end and the loop
    // stops.
    if (nl == std::string::npos) nl = text.size();
    const std::string line = text.substr(pos, nl - pos);
    // The key must begin the line and be followed directly by `=`, so looking for Exec does not
    // find TryExec=.
    if (line.rfind(key + "=", 0) == 0) {
      // A key given twice yields nothing, the same as a missing one, so callers fail in both cases
      // instead of taking the first.
      if (found) return std::nullopt;  // twice
      // Nothing is trimmed, because the folder with blanks at both ends must keep its last one.
      found = line.substr(key.size() + 1);
    }
    pos = nl + 1;
  }
  return found;
}

struct ValidatorResult {
  // False when the tool is not installed; status and output then say nothing about the entry.
  bool ran = false;
  int status = 0;
  std::string output;
};

ValidatorResult desktop_file_validate(const fs::path& file) {
  ValidatorResult r;
  if (std::system("command -v desktop-file-validate >/dev/null 2>&1") != 0) return r;
  r.ran = true;
  // Single quotes are enough because the entry lies directly under the temporary config folder.
  // The odd folder names stand inside the file and never in this path.
  const std::string cmd = "desktop-file-validate '" + file.string() + "' 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) throw std::runtime_error("popen failed");
  char buf[512];
  while (const auto n = std::fread(buf, 1, sizeof buf, p)) r.output.append(buf, n);
  const int st = ::pclose(p);
  // A validator ended by a signal gives -1, which fails the check for status 0.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// The folder names every entry must carry through unharmed.
struct FolderCase {
  const char* name;
  std::string folder;
};
// The names are only joined into paths; the test never creates these folders. In the last one the
// literal is split after \xA9 because the following `e` is a hex digit and would be read as part
// of the escape.
const std::vector<FolderCase>& folder_cases() {
  static const std::vector<FolderCase> cases = {
      {"plain", "orvane"},
      {"blanks", "My Bots/Orvane v2"},
      {"blank at both ends", " lead and trail "},
      {"dollar", "$HOME and ${PATH}"},
      {"percent", "100% %f %U %%"},
      {"double quote", "say \"hi\""},
      {"backslash", "back\\slash\\\\twice\\"},
      {"backquote", "`touch pwned` $(id)"},
      {"shell words", "a;b|c&d<e>f*g?h#i~j'k'"},
      {"tab and newline", "tab\there\nnext line"},
      {"not ASCII", "Donn\xC3\xA9" "es \xE2\x9C\x93"},
  };
  return cases;
}

TEST(Autostart, EntryIsValidAndExecAndPathReadBackToTheFoldersGiven) {
  TempDir config;
  const fs::path entry = platform::autostart_entry_path(config.path());
  bool validator_missing = false;
  for (const auto& c : folder_cases()) {
    const fs::path dir = config.path() / c.folder;
    const fs::path exe = dir / "orvane";
    // The same entry is written again for each case, so every round after the first also checks
    // that an earlier entry is fully replaced.
    ASSERT_NO_THROW(set_autostart(true, entry, exe, dir)) << c.name;
    const std::string text = read_text(entry);

    const auto exec = raw_value(text, "Exec");
    ASSERT_TRUE(exec) << c.name << "\n" << text;
    const auto exec_value = key_file_unescape(*exec);
    ASSERT_TRUE(exec_value) << c.name << ": " << *exec;
    // The layers come off in the reverse order of writing: first the key file's escapes, then the
    // quoting of Exec.
    const auto args = exec_arguments(*exec_value);
    ASSERT_TRUE(args) << c.name << ": " << *exec;
    // Exactly one argument is expected, so a blank in the folder that split the path would show up
    // here.
    EXPECT_EQ(*args, std::vector<std::string>{exe.string()}) << c.name << ": " << *exec;

    const auto path = raw_value(text, "Path");
    ASSERT_TRUE(path) << c.name;
    // Path= is a plain string with only the key file's escapes, so it does not go through
    // exec_arguments, and a percent sign in it is not doubled.
    EXPECT_EQ(key_file_unescape(*path), dir.string()) << c.name << ": " << *path;
    EXPECT_TRUE(text.rfind("[Desktop Entry]\n", 0) == 0) << c.name;
    EXPECT_EQ(raw_value(text, "Type"), "Application") << c.name;

    const auto v = desktop_file_validate(entry);
    if (!v.ran) {
      validator_missing = true;
      continue;
    }
    EXPECT_EQ(v.status, 0) << c.name << ":\n" << v.output << text;
    EXPECT_EQ(v.output.find("error"), std::string::npos) << c.name << ":\n" << v.output << text;
  }
  // Skipping waits until all cases have been read back. A check that failed above still makes the
  // test fail, because a skip does not hide it.
  if (validator_missing)
    GTEST_SKIP() << "desktop-file-validate is not installed (package desktop-file-utils): the entries were read back "
                    "but not validated";
}

TEST(Autostart, OnOffOnMakesRemovesAndRemakesTheEntryForTheExecutableOfTheMoment) {
  TempDir home;
  const fs::path config = home.path() / "config";  // missing: made on the first write
  const fs::path entry = platform::autostart_entry_path(config);
  EXPECT_EQ(entry, config / "autostart" / "orvane.desktop");

  set_autostart(true, entry, "/opt/first/orvane", "/opt/first");
  ASSERT_TRUE(fs::exists(entry));
  struct stat st {};
  ASSERT_EQ(::stat((config / "autostart").c_str(), &st), 0);
  // st_mode also carries the file type, so the mask keeps just the permission bits for the
  // comparison.
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "folders the entry needs are private to the user";
  ASSERT_EQ(::stat(entry.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  set_autostart(false, entry, "/opt/first/orvane", "/opt/first");
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_NO_THROW(set_autostart(false, entry, "/opt/first/orvane", "/opt/first")) << "off with no entry is nothing";

  // A different executable this time: the entry has to name the one passed now, not the one from
  // the first call.
  set_autostart(true, entry, "/opt/second/orvane", "/opt/second");
  const std::string text = read_text(entry);
  // The raw text is compared here, so this also pins that Exec is quoted even when no character
  // needs it, while Path is not.
  EXPECT_EQ(raw_value(text, "Exec"), "\"/opt/second/orvane\"");
  EXPECT_EQ(raw_value(text, "Path"), "/opt/second");

  // Nothing but the entry is left in the folder (no temporary files).
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(config / "autostart")) names.push_back(e.path().filename().string());
  // Comparing the whole listing makes a leftover file of any name fail the test.
  EXPECT_EQ(names, std::vector<std::string>{"orvane.desktop"});
}

TEST(Autostart, RefusedPathsWriteNothingAndKeepTheEarlierEntry) {
  struct Case {
    const char* name;
    fs::path exe;
    fs::path dir;
  };
  const Case cases[] = {
      {"not UTF-8", "/opt/bad\xFF/orvane", "/opt/ok"},
      {"overlong UTF-8", "/opt/\xC0\xAF/orvane", "/opt/ok"},
      {"control character", "/opt/bell\x07/orvane", "/opt/ok"},
      {"working folder not UTF-8", "/opt/ok/orvane", "/opt/\xE2\x82"},
      {"relative executable", "orvane", "/opt/ok"},
  };
  TempDir config;
  const fs::path entry = platform::autostart_entry_path(config.path());
  // A valid entry is written first, so that a refused call has something it could damage. Its text
  // is compared again after each case.
  set_autostart(true, entry, "/opt/good/orvane", "/opt/good");
  const std::string before = read_text(entry);
  for (const auto& c : cases) {
    EXPECT_THROW(set_autostart(true, entry, c.exe, c.dir), std::invalid_argument) << c.name;
    EXPECT_EQ(read_text(entry), before) << c.name;
  }
}

TEST(Autostart, AnUnwritableFolderFailsWithAnError) {
  // Root may write despite the folder's mode, so the expected failure would not occur.
  if (::geteuid() == 0) GTEST_SKIP() << "running as root: folder permissions do not apply";
  TempDir config;
  const fs::path entry = platform::autostart_entry_path(config.path());
  fs::create_directories(entry.parent_path());
  // Without the write permission no file can be created in the folder. Search permission stays, so
  // the check that no entry exists can still look inside.
  fs::permissions(entry.parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
  // The paths are valid and the system refuses the write, hence system_error and not the
  // invalid_argument of a refused path.
  EXPECT_THROW(set_autostart(true, entry, "/opt/x/orvane", "/opt/x"), std::system_error);
  EXPECT_FALSE(fs::exists(entry));
  fs::permissions(entry.parent_path(), fs::perms::owner_all);
}

TEST(Autostart, EntryInAFolderThatIsAFileFails) {
  TempDir config;
  // A plain file takes the name of the folder the entry belongs in, so that folder can be neither
  // made nor used.
  write_text(config.path() / "autostart", "not a folder");
  EXPECT_THROW(set_autostart(true, platform::autostart_entry_path(config.path()), "/opt/x/orvane", "/opt/x"),
               std::system_error);
}

TEST(Autostart, ConfigHomeFollowsTheXdgRules) {
  // The two variables are passed in as values, so the test leaves its own environment alone. No
  // value means unset, which is a different case from set but empty.
  struct Case {
    const char* name;
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    std::optional<fs::path> expected;  // nothing: any absolute folder (from the password database)
  };
  const Case cases[] = {
      {"XDG_CONFIG_HOME set", "/xdg/conf", "/home/u", fs::path("/xdg/conf")},
      {"XDG_CONFIG_HOME empty", "", "/home/u", fs::path("/home/u/.config")},
      {"XDG_CONFIG_HOME relative", "conf", "/home/u", fs::path("/home/u/.config")},
      {"XDG_CONFIG_HOME unset", std::nullopt, "/home/u", fs::path("/home/u/.config")},
      {"HOME unset", std::nullopt, std::nullopt, std::nullopt},
      {"HOME relative", std::nullopt, "u", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = platform::xdg_config_home(c.xdg, c.home);
    // With no expected folder, no result at all is accepted too. If there is one, only its form is
    // checked, because the actual home depends on the user running the test.
    if (c.expected) {
      EXPECT_EQ(got, c.expected) << c.name;
    } else if (got) {
      EXPECT_TRUE(got->is_absolute()) << c.name << ": " << *got;
      EXPECT_EQ(got->filename(), ".config") << c.name;
    }
  }
}

}  // namespace
}  // namespace orvane::test
