#include "control_panel/api_keys.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "infrastructure/environment.hpp"
#include "platform/files.hpp"

namespace orvane::control_panel {
namespace {

// The white space a line loses before the line rule looks at it: blanks,
// line ends, and the ASCII separators that text tools count as white space.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' ||
         (c >= '\x1c' && c <= '\x1f');
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// `store` becomes null once it is found unavailable: the rest of the
// resolution does not ask it again (a locked store would prompt once more).
std::optional<std::string> store_item(platform::KeyStore*& store, const std::string& item) {
  if (!store) return std::nullopt;
  try {
    return store->read(item);
  } catch (const platform::KeyStoreUnavailable&) {
    // No protected store on this desktop, or one that stayed locked: it
    // holds nothing, and the environment or the key file still give the
    // keys.
    store = nullptr;
    return std::nullopt;
  }
}

}  // namespace

std::optional<std::string> key_file_value(std::string_view text, std::string_view name) {
  std::optional<std::string> value;
  for (const auto& line : key_file_lines(text)) {
    const std::string_view t = trim(line.text);
    const auto eq = t.find('=');
    if (eq == std::string_view::npos) continue;
    if (t.substr(0, eq) == name) value = std::string(t.substr(eq + 1));
  }
  return value;
}

ApiKeys resolve_api_keys(platform::KeyStore* store, const std::filesystem::path& app_dir) {
  ApiKeys keys;
  std::optional<std::string> file;  // read once, only when a value needs it
  bool file_read = false;
  auto resolve = [&](const std::string& name) -> std::string {
    if (auto v = store_item(store, name); v && !v->empty()) return *v;
    if (auto v = env_get(name); v && !v->empty()) return *v;
    if (!file_read) {
      file = read_file_if_exists(app_dir / kKeyFileName);
      file_read = true;
    }
    if (file) {
      if (auto v = key_file_value(*file, name)) return *v;
    }
    return {};
  };
  keys.key = resolve(kApiKeyName);
  keys.secret = resolve(kApiSecretName);
  return keys;
}

ApiKeys keys_from_environment(const std::filesystem::path& app_dir) {
  load_key_file((app_dir / kKeyFileName).string());
  return {env_or_empty(kApiKeyName), env_or_empty(kApiSecretName)};
}

bool is_key_entry_line(std::string_view line) {
  const std::string_view t = trim(line);
  for (const std::string_view name : {std::string_view(kApiKeyName), std::string_view(kApiSecretName)}) {
    if (t.size() > name.size() && t.substr(0, name.size()) == name && t[name.size()] == '=') return true;
  }
  for (const auto& entry : parse_key_file(line)) {
    if (entry.value && (entry.name == kApiKeyName || entry.name == kApiSecretName)) return true;
  }
  return false;
}

std::string rewrite_key_file(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 40);
  for (const auto& line : key_file_lines(text)) {
    if (is_key_entry_line(line.text)) continue;
    out.append(line.text);
    if (line.end.empty()) {
      out.push_back('\n');
    } else if (line.end == "\n" && line.text.empty() && !out.empty() && out.back() == '\r') {
      // A blank line after a kept line that ended with a lone CR: written
      // as it was, the CR and this LF would read as one line end.
      out.append("\r\n");
    } else {
      out.append(line.end);
    }
  }
  out.append(kApiKeyName).append("=\n");
  out.append(kApiSecretName).append("=\n");
  return out;
}

void clear_key_file_entries(const std::filesystem::path& path) {
  const auto text = read_file_if_exists(path);
  write_file_atomic(path, rewrite_key_file(text.value_or("")), 0600);
}

}  // namespace orvane::control_panel
