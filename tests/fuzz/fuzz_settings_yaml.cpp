// The settings loader: the input is the text of a settings file.
//
// Checked:
//  - parse_yaml gives a value or throws YamlError, nothing else, and its
//    work stays within the limits: values and bytes built, and at most one
//    type resolution per byte of text however many aliases there are;
//  - load_cfg on a file holding the text gives a record or throws
//    ConfigError, nothing else;
//  - a text that does not parse gives the defaults;
//  - a record's pair-trading values are two finite reals, under their keys,
//    in their order.

#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "infrastructure/config.hpp"
#include "infrastructure/yaml_values.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

using namespace orvane;
using fuzz::broken;

// A folder of the fuzzer's own for the settings file, removed at exit. The
// working folder stays (the corpus paths are relative to it); load_cfg reads
// a "key.env" there too when one exists, which only adds to the environment.
struct SettingsFile {
  SettingsFile() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvane-fuzz-settings-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    dir = tmpl;
    path = (dir / "user_settings.yaml").string();
  }
  ~SettingsFile() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  void write(std::string_view text) const {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) std::abort();
    if (!text.empty() && std::fwrite(text.data(), 1, text.size(), f) != text.size()) std::abort();
    std::fclose(f);
  }
  std::filesystem::path dir;
  std::string path;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silence_output();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  bool parses = true;
  YamlWork work;
  try {
    (void)parse_yaml(text, &work);
  } catch (const YamlError&) {
    parses = false;
  }
  if (work.values > kYamlMaxValues || work.bytes > kYamlMaxBytes || work.resolved > text.size())
    broken("the parse's work past its limits", text);

  static const SettingsFile file;
  file.write(text);
  try {
    const BotConfig cfg = load_cfg(file.path);
    const auto& pairs = cfg.raw_config.at("pairs_trading");
    if (cfg.raw_config.size() != 1 || pairs.size() != 2 || pairs.begin().key() != "notional_per_leg" ||
        (++pairs.begin()).key() != "z_entry_threshold")
      broken("raw_config is not the two pair-trading values", text);
    for (const auto& value : pairs)
      if (!value.is_number_float() || !std::isfinite(value.get<double>()))
        broken("a pair-trading value that is not a finite real", text);
    if (!parses && (cfg.symbols != std::vector<std::string>{"BTC/USDT:USDT", "ETH/USDT:USDT"} ||
                    pairs.at("notional_per_leg") != 160.0 || pairs.at("z_entry_threshold") != 4.0))
      broken("a settings file that does not parse did not give the defaults", text);
  } catch (const ConfigError&) {
    if (!parses) broken("a settings file that does not parse was refused instead of giving the defaults", text);
  }
  return 0;
}
