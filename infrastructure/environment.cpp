#include "infrastructure/environment.hpp"
#include "infrastructure/output.hpp"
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

// The variable's value as this process sees it, in place: valid while the
// lock is held and nothing sets or removes that variable.
std::optional<std::string_view> find_locked(const std::string& name) {
  if (auto it = overlay().find(name); it != overlay().end()) {
    if (!it->second) return std::nullopt;
    return std::string_view(*it->second);
  }
  if (const char* v = std::getenv(name.c_str())) return std::string_view(v);
  return std::nullopt;
}

std::optional<std::string> get_locked(const std::string& name) {
  if (auto v = find_locked(name)) return std::string(*v);
  return std::nullopt;
}

// Why a value was not expanded.
enum class ExpandFault { none, value_too_long, file_too_long };

// Expands ${NAME} and ${NAME:-default} in `value` into `out`: the
// environment's value, else an earlier entry's, else the default. The
// pieces are measured before anything is copied, so a value that would
// pass kKeyFileMaxValue, or add more than `budget` bytes, costs no more
// than reading its line. `budget` shrinks by what the expansions add. Runs
// under the environment's lock: values are looked at where they are.
ExpandFault expand_locked(std::string_view value, const std::map<std::string, std::string>& earlier,
                          std::size_t& budget, std::string& out) {
  std::vector<std::string_view> pieces;
  std::size_t size = 0;
  std::size_t added = 0;
  bool expanded = false;
  std::size_t literal = 0;  // where the text since the last expansion starts
  std::size_t i = 0;
  while (i + 1 < value.size()) {
    if (value[i] != '$' || value[i + 1] != '{') {
      ++i;
      continue;
    }
    const auto close = value.find('}', i + 2);
    // With no "}" after this "${", no later one closes either: going on would
    // search a line of "${${${..." to its end at every "${".
    if (close == std::string_view::npos) break;
    std::string_view inner = value.substr(i + 2, close - i - 2);
    std::string_view fallback;
    const auto sep = inner.find(":-");
    if (sep != std::string_view::npos) {
      fallback = inner.substr(sep + 2);
      inner = inner.substr(0, sep);
    }
    std::string_view resolved;
    const std::string name(inner);
    if (auto v = find_locked(name)) {
      resolved = *v;
    } else if (auto it = earlier.find(name); it != earlier.end()) {
      resolved = it->second;
    }
    const std::string_view piece = resolved.empty() ? fallback : resolved;
    pieces.push_back(value.substr(literal, i - literal));
    pieces.push_back(piece);
    size += i - literal + piece.size();
    added += piece.size();
    expanded = true;
    if (size > kKeyFileMaxValue) return ExpandFault::value_too_long;
    i = close + 1;
    literal = i;
  }
  pieces.push_back(value.substr(literal));
  size += value.size() - literal;
  if (expanded && size > kKeyFileMaxValue) return ExpandFault::value_too_long;
  if (added > budget) return ExpandFault::file_too_long;
  budget -= added;
  out.clear();
  out.reserve(size);
  for (const auto piece : pieces) out.append(piece);
  return ExpandFault::none;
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

std::vector<KeyFileLine> key_file_lines(std::string_view text) {
  std::vector<KeyFileLine> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto eol = text.find_first_of("\r\n", pos);
    if (eol == std::string_view::npos) {
      lines.push_back({text.substr(pos), {}});
      break;
    }
    const std::size_t end_size = text.compare(eol, 2, "\r\n") == 0 ? 2 : 1;
    lines.push_back({text.substr(pos, eol - pos), text.substr(eol, end_size)});
    pos = eol + end_size;
  }
  return lines;
}

std::vector<KeyFileEntry> parse_key_file(std::string_view text, std::vector<std::string>* problems) {
  std::vector<KeyFileEntry> entries;
  std::map<std::string, std::string> seen;
  std::size_t budget = kKeyFileMaxExpanded;
  // Expansion reads the environment in place (a name used a thousand times
  // is never copied a thousand times); nothing here writes it.
  std::lock_guard lock(env_mutex());
  const auto lines = key_file_lines(text);
  for (std::size_t number = 1; number <= lines.size(); ++number) {
    const std::string_view line = lines[number - 1].text;
    auto expand = [&](std::string_view raw, std::string& value) {
      switch (expand_locked(raw, seen, budget, value)) {
        case ExpandFault::none: return true;
        case ExpandFault::value_too_long:
          if (problems)
            problems->push_back("line " + std::to_string(number) + " skipped: its value is longer than " +
                                std::to_string(kKeyFileMaxValue) + " bytes once ${...} is expanded");
          return false;
        case ExpandFault::file_too_long:
          if (problems)
            problems->push_back("line " + std::to_string(number) + " skipped: ${...} expansion adds more than " +
                                std::to_string(kKeyFileMaxExpanded) + " bytes to the file's values");
          return false;
      }
      return false;
    };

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
      if (!expand(unescape_double(rest.substr(1, i - 1)), value)) continue;
    } else {
      // An unquoted value ends at a "#" that follows a blank.
      std::size_t cut = rest.size();
      for (std::size_t i = 1; i < rest.size(); ++i) {
        if (rest[i] == '#' && is_blank(rest[i - 1])) {
          cut = i;
          break;
        }
      }
      if (!expand(trim(rest.substr(0, cut)), value)) continue;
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
  std::vector<std::string> problems;
  const auto entries = parse_key_file(*text, &problems);
  for (const auto& problem : problems) print(path + ": " + problem);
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
