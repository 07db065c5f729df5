// Export of the diagnostics log to the desktop folder, with its message
// boxes.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "tests/control_panel/gui_fixture.hpp"

namespace orvane::test {
namespace {

namespace fs = std::filesystem;

// Encoded records as the logger writes them; bytes a text-mode copy would
// change are in there too.
using namespace std::string_literals;
// The s suffix builds the string with its full length, so the embedded zero byte and what follows
// it stay in; a plain literal would be cut there.
const std::string kLog = "eJwLycgsVgCi4tz01BIA\neJxLy8lPT1XITUxXKEktLlEoSEzOBFIAL2wFtQ==\r\n\x00\xff end"s;

TEST(DiagnosticsExport, EachCaseEndsWithItsMessageBox) {
  struct Case {
    const char* name;
    bool log_exists;
    enum Desktop { existing, missing_folder, none } desktop;
    bool earlier_copy;
    const char* kind;  // "" = no box
    const char* title;
    // Only the start is listed because the target path is not known until the case runs.
    std::string text_start;
  };
  const Case cases[] = {
      {"no log yet", false, Case::existing, false, "info", "Export", "No diagnostic logs found yet."},
      {"copied", true, Case::existing, false, "info", "Export Success", "Obfuscated diagnostics exported to Desktop:\n"},
      {"an earlier copy is replaced", true, Case::existing, true, "info", "Export Success",
       "Obfuscated diagnostics exported to Desktop:\n"},
      {"the desktop folder does not exist", true, Case::missing_folder, false, "error", "Export Failed",
       "Failed to export: No such file or directory"},
      {"no desktop folder at all", true, Case::none, false, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // World and home are rebuilt for each case, so recorded boxes and files cannot carry over.
    GuiWorld world;
    TempDir home;
    const fs::path source = world.app / "system.orvanelog";
    // Nothing creates the Desktop subfolder, so in the missing_folder case the target has no
    // parent directory.
    const fs::path folder = c.desktop == Case::missing_folder ? home / "Desktop" : home.path();
    const fs::path target = folder / "orvane_diagnostics.orvanelog";
    if (c.log_exists) {
      write_text(source, kLog);
      // Backdating by 50 hours makes a copy stamped with the current time differ from the source,
      // which the last check would catch.
      fs::last_write_time(source, fs::file_time_type::clock::now() - std::chrono::hours(50));
    }
    if (c.earlier_copy) write_text(target, "an older and longer export that must not leave a tail behind");
    if (c.desktop != Case::none) world.desktop->desktop = folder;
    auto w = world.make_window();

    w->export_diagnostics();

    // An empty kind starts with the terminating zero, so this branch takes the case that expects
    // silence and no file.
    if (!*c.kind) {
      EXPECT_TRUE(world.dialogs->calls.empty());
      EXPECT_TRUE(fs::is_empty(home.path()));
      continue;
    }
    // A fatal check, since calls[0] is read next; failing it also skips the remaining cases.
    ASSERT_EQ(world.dialogs->calls.size(), 1u);
    const auto& box = world.dialogs->calls[0];
    EXPECT_EQ(box.kind, c.kind);
    EXPECT_EQ(box.title, c.title);
    // With position 0, rfind can match only at the very start, so this is a prefix test.
    EXPECT_EQ(box.text.rfind(c.text_start, 0), 0u) << box.text;
    if (std::string(c.title) == "Export Success") {
      EXPECT_EQ(box.text, c.text_start + target.string());
      EXPECT_EQ(read_text(target), kLog);
      EXPECT_EQ(fs::last_write_time(target), fs::last_write_time(source));
    }
  }
}

}  // namespace
}  // namespace orvane::test
