#include "infrastructure/environment.hpp"
#include "platform/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <system_error>

extern char** environ;

namespace orvane {
namespace {

std::mutex& env_mutex() {
  static std::mutex m;
  return m;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Expands ${NAME} and ${NAME:-default}.
std::string expand(std::string_view value, const std::map<std::string, std::string>& earlier) {
  std::string out;
  std::size_t i = 0;
  while (i < value.size()) {
    if (value[i] == '$' && i + 1 < value.size() && value[i + 1] == '{') {
      const auto close = value.find('}', i + 2);
      if (close != std::string_view::npos) {
        std::string_view inner = value.substr(i + 2, close - i - 2);
        std::string_view fallback;
        const auto sep = inner.find(":-");
        if (sep != std::string_view::npos) {
          fallback = inner.substr(sep + 2);
          inner = inner.substr(0, sep);
        }
        const std::string name(inner);
        std::string resolved;
        if (auto v = env_get(name)) {
          resolved = *v;
        } else if (auto it = earlier.find(name); it != earlier.end()) {
          resolved = it->second;
        }
        out += resolved.empty() ? std::string(fallback) : resolved;
        i = close + 1;
        continue;
      }
    }
    out.push_back(value[i]);
    ++i;
  }
  return out;
}

std::string unescape_double(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out.push_back(s[i]);
      continue;
    }
    const char n = s[++i];
    switch (n) {
      case 'n': out.push_back('\n'); break;
      case 't': out.push_back('\t'); break;
      case 'r': out.push_back('\r'); break;
      case 'a': out.push_back('\a'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'v': out.push_back('\v'); break;
      case '\\': out.push_back('\\'); break;
      case '"': out.push_back('"'); break;
      case '\'': out.push_back('\''); break;
      default:
        out.push_back('\\');
        out.push_back(n);
    }
  }
  return out;
}

// What this process changed of its environment: a value, or nullopt for a
// variable it removed. The C environment itself is never written once the
// process runs (setenv under threads that read it is a data race); workers
// receive the merged view through environment_block().
std::map<std::string, std::optional<std::string>>& overlay() {
  static std::map<std::string, std::optional<std::string>> o;
  return o;
}

std::optional<std::string> get_locked(const std::string& name) {
  if (auto it = overlay().find(name); it != overlay().end()) return it->second;
  if (const char* v = std::getenv(name.c_str())) return std::string(v);
  return std::nullopt;
}

bool valid_name(const std::string& name) { return !name.empty() && name.find('=') == std::string::npos; }

}  // namespace

std::optional<std::string> env_get(const std::string& name) {
  std::lock_guard lock(env_mutex());
  return get_locked(name);
}

std::string env_or_empty(const std::string& name) { return env_get(name).value_or(""); }

bool env_set_if_absent(const std::string& name, const std::string& value) {
  if (!valid_name(name)) return false;
  std::lock_guard lock(env_mutex());
  if (get_locked(name)) return false;
  overlay()[name] = value;
  return true;
}

void env_set(const std::string& name, const std::string& value) {
  if (!valid_name(name)) throw std::invalid_argument("invalid environment variable name");
  std::lock_guard lock(env_mutex());
  overlay()[name] = value;
}

void env_unset(const std::string& name) {
  if (!valid_name(name)) throw std::invalid_argument("invalid environment variable name");
  std::lock_guard lock(env_mutex());
  overlay()[name] = std::nullopt;
}

std::vector<std::string> environment_block() {
  std::lock_guard lock(env_mutex());
  std::vector<std::string> block;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    const auto eq = entry.find('=');
    const std::string name(entry.substr(0, eq));
    if (overlay().count(name)) continue;
    block.emplace_back(entry);
  }
  for (const auto& [name, value] : overlay())
    if (value) block.push_back(name + "=" + *value);
  return block;
}

std::vector<KeyFileEntry> parse_key_file(std::string_view text) {
  std::vector<KeyFileEntry> entries;
  std::map<std::string, std::string> seen;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    auto eol = text.find('\n', pos);
    if (eol == std::string_view::npos) eol = text.size();
    std::string_view line = text.substr(pos, eol - pos);
    pos = eol + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    std::string_view rest = trim(line);
    if (rest.empty() || rest.front() == '#') continue;
    if (rest.substr(0, 7) == "export " || rest.substr(0, 7) == "export\t") rest = trim(rest.substr(7));

    std::string name;
    if (rest.front() == '\'' || rest.front() == '"') {
      const auto close = rest.find(rest.front(), 1);
      if (close == std::string_view::npos) continue;
      name = std::string(rest.substr(1, close - 1));
      rest = rest.substr(close + 1);
    } else {
      std::size_t n = 0;
      while (n < rest.size() && rest[n] != '=' && rest[n] != '#' && !std::isspace(static_cast<unsigned char>(rest[n]))) ++n;
      name = std::string(rest.substr(0, n));
      rest = rest.substr(n);
    }
    if (name.empty()) continue;
    while (!rest.empty() && is_blank(rest.front())) rest.remove_prefix(1);
    if (rest.empty() || rest.front() == '#') {
      entries.push_back({name, std::nullopt});
      continue;
    }
    if (rest.front() != '=') continue;
    rest.remove_prefix(1);
    while (!rest.empty() && is_blank(rest.front())) rest.remove_prefix(1);

    std::string value;
    if (!rest.empty() && rest.front() == '\'') {
      std::string lit;
      bool closed = false;
      for (std::size_t i = 1; i < rest.size(); ++i) {
        if (rest[i] == '\\' && i + 1 < rest.size() && (rest[i + 1] == '\'' || rest[i + 1] == '\\')) {
          lit.push_back(rest[++i]);
        } else if (rest[i] == '\'') {
          closed = true;
          break;
        } else {
          lit.push_back(rest[i]);
        }
      }
      if (!closed) continue;
      value = lit;
    } else if (!rest.empty() && rest.front() == '"') {
      std::size_t i = 1;
      for (; i < rest.size(); ++i) {
        if (rest[i] == '\\') {
          ++i;
        } else if (rest[i] == '"') {
          break;
        }
      }
      if (i >= rest.size()) continue;
      value = expand(unescape_double(rest.substr(1, i - 1)), seen);
    } else {
      // An unquoted value ends at a "#" that follows a blank.
      std::size_t cut = rest.size();
      for (std::size_t i = 1; i < rest.size(); ++i) {
        if (rest[i] == '#' && is_blank(rest[i - 1])) {
          cut = i;
          break;
        }
      }
      value = expand(trim(rest.substr(0, cut)), seen);
    }
    seen[name] = value;
    entries.push_back({name, value});
  }
  return entries;
}

void load_key_file(const std::string& path) {
  const auto text = read_file_if_exists(path);
  if (!text) return;
  // A name given twice takes its last value, as the dotenv tools read it:
  // from the end, the first value set is the one that stays.
  const auto entries = parse_key_file(*text);
  for (auto e = entries.rbegin(); e != entries.rend(); ++e)
    if (e->value) env_set_if_absent(e->name, *e->value);
}

}  // namespace orvane

namespace orvane {

void bootstrap_configs() {
  const char* path = "key.env";
  if (::access(path, F_OK) == 0) return;
  // Written beside the target and linked into place, so a file that appears
  // meanwhile is never overwritten and no reader sees a half-written one.
  const std::string tmp = std::string(path) + ".tmp." + std::to_string(::getpid());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create key.env");
  static constexpr std::string_view kTemplate = "BINANCE_API_KEY=\nBINANCE_API_SECRET=\n";
  const bool written = ::write(fd, kTemplate.data(), kTemplate.size()) == static_cast<ssize_t>(kTemplate.size()) &&
                       ::fsync(fd) == 0;
  const int saved = errno;
  ::close(fd);
  if (!written) {
    ::unlink(tmp.c_str());
    throw std::system_error(saved, std::generic_category(), "cannot create key.env");
  }
  const int rc = ::link(tmp.c_str(), path);
  const int link_errno = errno;
  ::unlink(tmp.c_str());
  if (rc != 0 && link_errno != EEXIST)
    throw std::system_error(link_errno, std::generic_category(), "cannot create key.env");
}

}  // namespace orvane
