#pragma once
// YAML settings files read the way the program's settings always were: the
// YAML 1.1 plain-scalar rules of a "safe" loader (yes/no/on/off are flags,
// 0x1F and 017 are integers, 1e5 without a dot is text, ~ is null), standard
// tags only, one document per file. Values come back as ordered JSON so map
// order is kept.

#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orvane {

class YamlError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parses one YAML document. An empty stream gives null. Throws YamlError for
// text that is not valid UTF-8, holds characters YAML does not allow, is not
// valid YAML, holds more than one document, or uses a tag outside the
// standard set.
nlohmann::ordered_json parse_yaml(std::string_view text);

// Python's truth value of a parsed document: null, false, 0, 0.0, "", [] and
// {} are false.
bool yaml_truthy(const nlohmann::ordered_json& v);

}  // namespace orvane
