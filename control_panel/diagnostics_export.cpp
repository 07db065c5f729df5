// Export of the diagnostics log: a byte-for-byte copy of system.orvanelog
// onto the user's desktop, its records still encoded.
#include <filesystem>
#include <string>
#include <system_error>

#include "control_panel/gui_main.hpp"

namespace orvane::control_panel {
namespace {

namespace fs = std::filesystem;

constexpr char kDiagnosticsLog[] = "system.orvanelog";
constexpr char kExportName[] = "orvane_diagnostics.orvanelog";

// Content and modification time, replacing an earlier copy.
void copy_with_time(const fs::path& source, const fs::path& target) {
  fs::copy_file(source, target, fs::copy_options::overwrite_existing);
  fs::last_write_time(target, fs::last_write_time(source));
}

// "No such file or directory: '/home/u/Desktop/orvane_diagnostics.orvanelog'"
std::string error_text(const fs::filesystem_error& e) {
  std::string text = e.code().message();
  const fs::path& where = !e.path2().empty() ? e.path2() : e.path1();
  if (!where.empty()) text += ": '" + where.string() + "'";
  return text;
}

}  // namespace

void PairsTraderGUI::export_diagnostics() {
  const fs::path source = services_.app_dir / kDiagnosticsLog;
  std::error_code ec;
  if (!fs::exists(source, ec)) {
    services_.dialogs->info("Export", "No diagnostic logs found yet.");
    return;
  }
  // No desktop folder to put it in: the export ends without a word.
  const auto desktop = services_.desktop ? services_.desktop->desktop_folder() : std::nullopt;
  if (!desktop) return;
  const fs::path target = *desktop / kExportName;
  try {
    copy_with_time(source, target);
    services_.dialogs->info("Export Success", "Obfuscated diagnostics exported to Desktop:\n" + target.string());
  } catch (const fs::filesystem_error& e) {
    services_.dialogs->error("Export Failed", "Failed to export: " + error_text(e));
  } catch (const std::exception& e) {
    services_.dialogs->error("Export Failed", std::string("Failed to export: ") + e.what());
  }
}

}  // namespace orvane::control_panel
