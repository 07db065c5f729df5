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

// Calls `f` with each line of `text`, line end excluded; a text that ends
// with a line end has no empty line after it.
template <class F>
void for_each_line(std::string_view text, F&& f) {
  while (!text.empty()) {
    const auto eol = text.find('\n');
    if (eol == std::string_view::npos) {
      f(text);
      return;
    }
    f(text.substr(0, eol));
    text.remove_prefix(eol + 1);
  }
}

std::optional<std::string> store_item(platform::KeyStore* store, const std::string& item) {
  if (!store) return std::nullopt;
  try {
    return store->read(item);
  } catch (const platform::KeyStoreUnavailable&) {
    // No protected store on this desktop: it holds nothing, and the
    // environment or the key file still give the keys.
    return std::nullopt;
  }
}

}  // namespace

std::optional<std::string> key_file_value(std::string_view text, std::string_view name) {
  std::optional<std::string> value;
  for_each_line(text, [&](std::string_view line) {
    const std::string_view t = trim(line);
    const auto eq = t.find('=');
    if (eq == std::string_view::npos) return;
    if (t.substr(0, eq) == name) value = std::string(t.substr(eq + 1));
  });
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
  for_each_line(text, [&](std::string_view line) {
    if (is_key_entry_line(line)) return;
    out.append(line);
    out.push_back('\n');
  });
  out.append(kApiKeyName).append("=\n");
  out.append(kApiSecretName).append("=\n");
  return out;
}

void clear_key_file_entries(const std::filesystem::path& path) {
  const auto text = read_file_if_exists(path);
  write_file_atomic(path, rewrite_key_file(text.value_or("")), 0600);
}

}  // namespace orvane::control_panel
