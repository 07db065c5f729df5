// The settings file and the key file as every process reads them at its
// start: the files the program writes, the largest documents under the
// limits, and the inputs that once stalled a start (the fuzz seeds in
// tests/fuzz/corpus): a 120-byte and a 1.1-KB settings file of nested
// aliases, a 304-byte key file of lines "A=${A}${A}".

#include <benchmark/benchmark.h>

#include <fstream>
#include <stdexcept>
#include <sstream>
#include <string>

#include "infrastructure/environment.hpp"
#include "infrastructure/user_settings.hpp"
#include "infrastructure/yaml_values.hpp"

namespace {

std::string seed(const char* target, const char* file) {
  std::ifstream in(std::string(ORVANE_FUZZ_CORPUS) + "/" + target + "/" + file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  if (text.str().empty()) throw std::runtime_error(std::string("missing seed ") + file);
  return text.str();
}

void parse_settings(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    try {
      benchmark::DoNotOptimize(orvane::parse_yaml(text));
    } catch (const orvane::YamlError&) {
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_SettingsAsWritten(benchmark::State& state) {
  parse_settings(state, orvane::user_settings_yaml(orvane::UserSettings{}));
}
BENCHMARK(BM_SettingsAsWritten);

// Refused: an alias inside its own anchor.
void BM_SettingsNestedAliases120(benchmark::State& state) {
  parse_settings(state, seed("fuzz_settings_yaml", "nested_aliases_120.yaml"));
}
BENCHMARK(BM_SettingsNestedAliases120);

// Refused: past the bytes of text a document may expand to.
void BM_SettingsAliasesOverLongScalar(benchmark::State& state) {
  parse_settings(state, seed("fuzz_settings_yaml", "aliases_over_long_scalar.yaml"));
}
BENCHMARK(BM_SettingsAliasesOverLongScalar);

// Parsed: 9,999 numbers, one value under the limit.
void BM_SettingsAtTheValueLimit(benchmark::State& state) {
  std::string text;
  for (int i = 0; i < 9999; ++i) text += "- 1.5\n";
  parse_settings(state, text);
}
BENCHMARK(BM_SettingsAtTheValueLimit)->Unit(benchmark::kMillisecond);

// Parsed: 9,999 keys of one map.
void BM_SettingsManyKeys(benchmark::State& state) {
  std::string text;
  for (int i = 0; i < 9999; ++i) text += "k" + std::to_string(i) + ": 1\n";
  parse_settings(state, text);
}
BENCHMARK(BM_SettingsManyKeys)->Unit(benchmark::kMillisecond);

// Parsed: the size limit filled with the longest scalars the type patterns
// still look at.
void BM_SettingsAtTheByteLimit(benchmark::State& state) {
  std::string text;
  while (text.size() + 131 <= orvane::kYamlMaxBytes) text += "- " + std::string(127, '1') + ".\n";
  parse_settings(state, text);
}
BENCHMARK(BM_SettingsAtTheByteLimit)->Unit(benchmark::kMillisecond);

void parse_keys(benchmark::State& state, const std::string& text) {
  for (auto _ : state) benchmark::DoNotOptimize(orvane::parse_key_file(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_KeyFileAsWritten(benchmark::State& state) {
  parse_keys(state, "BINANCE_API_KEY=" + std::string(64, 'k') + "\nBINANCE_API_SECRET=" + std::string(64, 's') + "\n");
}
BENCHMARK(BM_KeyFileAsWritten);

// Lines 14 to 27 skipped: each would double a 64-KiB value.
void BM_KeyFileDoublingLines(benchmark::State& state) { parse_keys(state, seed("fuzz_key_file", "doubling_lines.env")); }
BENCHMARK(BM_KeyFileDoublingLines);

}  // namespace

BENCHMARK_MAIN();
