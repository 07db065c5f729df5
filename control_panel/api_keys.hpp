#pragma once
// The API key and secret as the control panel sees them: where each value
// comes from (key store, environment, key file) and how "Save Keys" leaves
// the key file. No widgets here; the keys page and the process control call
// these. A key-file line ends at "\r\n", "\n" or "\r" (key_file_lines),
// here as in the loaders, so no line rule reads two entries as one.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/key_store.hpp"

namespace orvane::control_panel {

// Names of the two environment variables, of the key file's two entries and
// of the key store's two items.
inline constexpr char kApiKeyName[] = "BINANCE_API_KEY";
inline constexpr char kApiSecretName[] = "BINANCE_API_SECRET";
inline constexpr char kKeyFileName[] = "key.env";

struct ApiKeys {
  std::string key;
  std::string secret;
};

// The value of entry `name` in a key file's text: a line that holds "=" is
// trimmed and split at its first "="; when the part before it is exactly
// `name`, the part after it, unchanged (quotes included), is the value. The
// last such line wins. Nothing when no line is that entry.
std::optional<std::string> key_file_value(std::string_view text, std::string_view name);

// Each value on its own: the key store's item when present and not empty,
// else the environment variable when set and not empty, else the entry of
// "key.env" in `app_dir` by key_file_value, else "". A store that is not
// available (or none, `store` null) holds no items here, so keys from the
// environment or the key file still apply on a desktop without one; once a
// read finds it unavailable (locked, its prompt dismissed) the other value
// does not ask it again, so one call prompts at most once. Throws
// on any other store failure and when the key file exists but cannot be
// read; error texts never hold a value.
ApiKeys resolve_api_keys(platform::KeyStore* store, const std::filesystem::path& app_dir);

// The pair every exchange check of the window uses: "key.env" of `app_dir`
// loaded into the environment without replacing what is set, then the two
// variables ("" when unset). UI thread only: it writes the environment.
// Throws std::system_error when the key file is there but cannot be read.
ApiKeys keys_from_environment(const std::filesystem::path& app_dir);

// Whether a key-file line sets one of the two entries, for the rewrite: its
// trimmed text begins with "NAME=", or the key-file loader reads it as that
// name with a value (blanks around "=", an "export " prefix, a quoted
// name). Either way a secret on that line would survive the save otherwise.
bool is_key_entry_line(std::string_view line);

// The key file's text after "Save Keys": every line that is not one of the
// two entries, in order, each with its own line end ("\n" for a last line
// without one); then the two empty entries "BINANCE_API_KEY=" and
// "BINANCE_API_SECRET=".
std::string rewrite_key_file(std::string_view text);

// Rewrites the key file at `path` (read when it exists, created otherwise)
// by rewrite_key_file: a temporary file beside it, synced, then renamed over
// it, mode 0600. Throws std::system_error naming the step; the file is then
// left as it was.
void clear_key_file_entries(const std::filesystem::path& path);

}  // namespace orvane::control_panel
