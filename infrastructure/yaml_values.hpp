#pragma once
// YAML settings files read the way the program's settings always were: the
// YAML 1.1 plain-scalar rules of a "safe" loader (yes/no/on/off are flags,
// 0x1F and 017 are integers, 1e5 without a dot is text, ~ is null), standard
// tags only, one document per file. Values come back as ordered JSON so map
// order is kept.

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orvane {

class YamlError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What a document may hold: its text at most kYamlMaxBytes, and what it
// expands to at most kYamlMaxValues values and kYamlMaxBytes of scalar and
// key text. An alias stands for its anchor's whole value, so a few lines of
// aliases to aliases could stand for billions of values or gigabytes of
// text. Settings files hold a few dozen values in a few hundred bytes; the
// limits keep the parse of anything below them to milliseconds.
inline constexpr std::size_t kYamlMaxValues = 10000;
inline constexpr std::size_t kYamlMaxBytes = 256 * 1024;

// What a parse did: the values and the bytes of text (scalars and keys)
// built, each use of an alias and each anchored collection's kept copy
// counting again (never more than the limits), and the plain scalars whose
// type was resolved (each once, however many aliases use it).
struct YamlWork {
  std::size_t values = 0;
  std::size_t bytes = 0;
  std::size_t resolved = 0;
};

// Parses one YAML document. An empty stream gives null. Throws YamlError for
// text that is not valid UTF-8, holds characters YAML does not allow, is not
// valid YAML, holds more than one document, uses a tag outside the standard
// set, nests deeper than 256 levels (an alias inside its own anchor
// included) or expands past the limits above ("document too large: ...").
// `work`, when given, receives what the parse did, also when it throws.
nlohmann::ordered_json parse_yaml(std::string_view text, YamlWork* work = nullptr);

// Python's truth value of a parsed document: null, false, 0, 0.0, "", [] and
// {} are false.
bool yaml_truthy(const nlohmann::ordered_json& v);

}  // namespace orvane
