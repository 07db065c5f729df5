#include "infrastructure/yaml_values.hpp"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/parser.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <limits>
#include <regex>
#include <sstream>
#include <vector>

#include "infrastructure/text_format.hpp"

namespace orvane {
namespace {

using json = nlohmann::ordered_json;

constexpr int kMaxDepth = 256;
// Values a document may expand to. An alias stands for its anchor's whole
// value, so a few lines of aliases to aliases can stand for billions of
// values; settings files hold a few dozen.
constexpr std::size_t kMaxValues = 100000;
// Longer plain scalars are texts whatever they look like: std::regex
// recurses once per character, and a long run of digits would overflow the
// stack.
constexpr std::size_t kMaxPatternLength = 1000;

// The characters a YAML 1.1 reader accepts, on valid UTF-8.
void check_text(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t at = i;
    char32_t cp = 0;
    switch (next_code_point(s, i, cp)) {
      case Utf8Fault::none: break;
      case Utf8Fault::bad_byte: throw YamlError("invalid UTF-8 byte at position " + std::to_string(at));
      case Utf8Fault::truncated: throw YamlError("truncated UTF-8 sequence at position " + std::to_string(at));
      case Utf8Fault::bad_sequence: throw YamlError("invalid UTF-8 sequence at position " + std::to_string(at));
    }
    const bool printable = cp == 0x09 || cp == 0x0A || cp == 0x0D || (cp >= 0x20 && cp <= 0x7E) || cp == 0x85 ||
                           (cp >= 0xA0 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) || cp >= 0x10000;
    if (!printable) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "%04x", static_cast<unsigned>(cp));
      throw YamlError(std::string("unacceptable character #x") + hex + " at position " + std::to_string(at));
    }
  }
}

const std::regex& bool_re() {
  static const std::regex re("yes|Yes|YES|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF");
  return re;
}
const std::regex& int_re() {
  static const std::regex re(
      "[-+]?0b[0-1_]+|[-+]?0[0-7_]+|[-+]?(?:0|[1-9][0-9_]*)|[-+]?0x[0-9a-fA-F_]+|[-+]?[1-9][0-9_]*(?::[0-5]?[0-9])+");
  return re;
}
const std::regex& float_re() {
  static const std::regex re(
      "[-+]?(?:[0-9][0-9_]*)\\.[0-9_]*(?:[eE][-+][0-9]+)?|\\.[0-9_]+(?:[eE][-+][0-9]+)?|"
      "[-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+\\.[0-9_]*|[-+]?\\.(?:inf|Inf|INF)|\\.(?:nan|NaN|NAN)");
  return re;
}
const std::regex& null_re() {
  static const std::regex re("~|null|Null|NULL|");
  return re;
}

bool matches(const std::string& s, const std::regex& re) {
  return s.size() <= kMaxPatternLength && std::regex_match(s, re);
}

std::string without_underscores(std::string_view s) {
  std::string r;
  for (char c : s)
    if (c != '_') r.push_back(c);
  return r;
}

// Base-60 "1:30:05" with an optional fraction on the last part.
double sexagesimal(std::string_view digits) {
  double value = 0;
  std::size_t start = 0;
  while (true) {
    const auto colon = digits.find(':', start);
    const auto part = digits.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    value = value * 60 + parse_py_float(part).value_or(0.0);
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return value;
}

json construct_int(std::string_view raw) {
  std::string v = without_underscores(raw);
  bool negative = false;
  if (!v.empty() && (v[0] == '-' || v[0] == '+')) {
    negative = v[0] == '-';
    v.erase(0, 1);
  }
  if (v.find(':') != std::string::npos) {
    const double d = sexagesimal(v);
    // Past 64 bits the magnitude stays a real, as for the integers below.
    if (!(d < 9223372036854775808.0)) return json(negative ? -d : d);
    const auto whole = static_cast<std::int64_t>(d);
    return json(negative ? -whole : whole);
  }
  int base = 10;
  std::string digits = v;
  if (v == "0") {
    digits = "0";
  } else if (v.rfind("0b", 0) == 0) {
    base = 2;
    digits = v.substr(2);
  } else if (v.rfind("0x", 0) == 0) {
    base = 16;
    digits = v.substr(2);
  } else if (v.size() > 1 && v[0] == '0') {
    base = 8;
    digits = v.substr(1);
  }
  // Python's integers have no limit; past 64 bits keep the magnitude as a real.
  long double acc = 0;
  std::uint64_t exact = 0;
  bool fits = true;
  for (char c : digits) {
    const int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : c - 'A' + 10;
    acc = acc * base + d;
    if (fits) {
      if (exact > (std::numeric_limits<std::uint64_t>::max() - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(base))
        fits = false;
      else
        exact = exact * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    }
  }
  if (fits && exact <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return json(negative ? -static_cast<std::int64_t>(exact) : static_cast<std::int64_t>(exact));
  if (fits && !negative) return json(exact);
  return json(static_cast<double>(negative ? -acc : acc));
}

json construct_float(std::string_view raw) {
  std::string v = without_underscores(raw);
  for (auto& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  double sign = 1;
  if (!v.empty() && (v[0] == '-' || v[0] == '+')) {
    if (v[0] == '-') sign = -1;
    v.erase(0, 1);
  }
  if (v == ".inf") return json(sign * std::numeric_limits<double>::infinity());
  if (v == ".nan") return json(std::numeric_limits<double>::quiet_NaN());
  if (v.find(':') != std::string::npos) return json(sign * sexagesimal(v));
  const auto d = parse_py_float(v);
  if (!d) throw YamlError("invalid float value '" + std::string(raw) + "'");
  return json(sign * *d);
}

json resolve_plain(const std::string& s) {
  if (matches(s, null_re())) return json(nullptr);
  if (matches(s, bool_re())) {
    const char c = s[0];
    return json(c == 'y' || c == 'Y' || c == 't' || c == 'T' || s == "on" || s == "On" || s == "ON");
  }
  if (matches(s, int_re())) return construct_int(s);
  if (matches(s, float_re())) return construct_float(s);
  return json(s);
}

const std::string kTagPrefix = "tag:yaml.org,2002:";

json convert(const YAML::Node& node, int depth, std::size_t& values) {
  if (depth > kMaxDepth) throw YamlError("document nested too deeply");
  if (++values > kMaxValues) throw YamlError("document too large: more than " + std::to_string(kMaxValues) + " values");
  const std::string& tag = node.Tag();
  switch (node.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      if (tag == kTagPrefix + "str") return json("");
      return json(nullptr);
    case YAML::NodeType::Scalar: {
      const std::string& s = node.Scalar();
      if (tag == "?" || tag.empty()) return resolve_plain(s);
      if (tag == "!" || tag == kTagPrefix + "str") return json(s);
      if (tag == kTagPrefix + "int") {
        if (!matches(s, int_re())) throw YamlError("invalid integer value '" + s + "'");
        return construct_int(s);
      }
      if (tag == kTagPrefix + "float") return construct_float(s);
      if (tag == kTagPrefix + "bool") {
        if (!matches(s, bool_re())) throw YamlError("invalid boolean value '" + s + "'");
        return resolve_plain(s);
      }
      if (tag == kTagPrefix + "null") return json(nullptr);
      throw YamlError("could not determine a constructor for the tag '" + tag + "'");
    }
    case YAML::NodeType::Sequence: {
      if (tag != "?" && tag != "!" && tag != kTagPrefix + "seq" && !tag.empty())
        throw YamlError("could not determine a constructor for the tag '" + tag + "'");
      json arr = json::array();
      for (const auto& item : node) arr.push_back(convert(item, depth + 1, values));
      return arr;
    }
    case YAML::NodeType::Map: {
      if (tag != "?" && tag != "!" && tag != kTagPrefix + "map" && !tag.empty())
        throw YamlError("could not determine a constructor for the tag '" + tag + "'");
      json obj = json::object();
      for (const auto& kv : node) {
        if (!kv.first.IsScalar() && !kv.first.IsNull()) throw YamlError("found unhashable key");
        const std::string key = kv.first.IsNull() ? std::string("null") : kv.first.Scalar();
        obj[key] = convert(kv.second, depth + 1, values);
      }
      return obj;
    }
  }
  return json(nullptr);
}

// Notes where each document of a stream starts; the content is not kept.
class DocumentStarts final : public YAML::EventHandler {
 public:
  std::vector<YAML::Mark> starts;

  void OnDocumentStart(const YAML::Mark& mark) override { starts.push_back(mark); }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

// Whether the stream holds a document; throws when it holds more than one.
// yaml-cpp's LoadAll never returns on some malformed streams (a stray ","
// in block context): its parser then hands out the same empty document
// again and again, and LoadAll keeps every one until memory runs out. So at
// most two documents are read here.
bool one_document(const std::string& text) {
  std::istringstream in(text);
  YAML::Parser parser(in);
  DocumentStarts docs;
  if (!parser.HandleNextDocument(docs)) return false;
  if (!parser.HandleNextDocument(docs) || docs.starts.size() < 2) return true;
  const YAML::Mark& second = docs.starts.back();
  const auto at = static_cast<std::size_t>(std::max(second.pos, 0));
  if (at < text.size() && text.compare(at, 3, "---") == 0)
    throw YamlError("expected a single document in the stream, but found another document");
  throw YamlError("expected the end of the document, but found more at line " + std::to_string(second.line + 1) +
                  ", column " + std::to_string(second.column + 1));
}

}  // namespace

json parse_yaml(std::string_view text) {
  check_text(text);
  const std::string source(text);
  try {
    if (!one_document(source)) return json(nullptr);
    std::size_t values = 0;
    return convert(YAML::Load(source), 0, values);
  } catch (const YAML::Exception& e) {
    throw YamlError(e.what());
  }
}

bool yaml_truthy(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
    case json::value_t::discarded:
      return false;
    case json::value_t::boolean:
      return v.get<bool>();
    case json::value_t::number_integer:
      return v.get<std::int64_t>() != 0;
    case json::value_t::number_unsigned:
      return v.get<std::uint64_t>() != 0;
    case json::value_t::number_float:
      return v.get<double>() != 0.0;
    case json::value_t::string:
      return !v.get_ref<const std::string&>().empty();
    case json::value_t::array:
    case json::value_t::object:
    case json::value_t::binary:
      return !v.empty();
  }
  return true;
}

}  // namespace orvane
