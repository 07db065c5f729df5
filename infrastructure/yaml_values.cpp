#include "infrastructure/yaml_values.hpp"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/parser.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <limits>
#include <optional>
#include <regex>
#include <sstream>
#include <unordered_map>
#include <vector>

#include "infrastructure/text_format.hpp"

namespace orvane {
namespace {

using json = nlohmann::ordered_json;

constexpr int kMaxDepth = 256;
// Longer plain scalars are texts whatever they look like. No number, flag
// or null a person writes comes near it, and the patterns' work grows with
// the text (std::regex also recurses once per character).
constexpr std::size_t kMaxPatternLength = 128;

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

void check_collection_tag(const std::string& tag, const char* kind) {
  if (tag != "?" && tag != "!" && tag != kTagPrefix + kind && !tag.empty())
    throw YamlError("could not determine a constructor for the tag '" + tag + "'");
}

json construct_scalar(const std::string& s, const std::string& tag) {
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

// Builds the document's value straight from the parser's events. An anchored
// value is built once and an alias copies it, so a file that uses one alias
// a thousand times costs a thousand copies, not a thousand conversions; each
// copy is counted against the limits before it is made. A limit passed ends
// the parse then and there.
class DocumentBuilder final : public YAML::EventHandler {
 public:
  explicit DocumentBuilder(YamlWork& work) : work_(work) {}

  bool started = false;
  json take() { return std::move(root_); }

  void OnDocumentStart(const YAML::Mark&) override { started = true; }
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override {
    Anchored node{Kind::null, {}, {}, json(nullptr), Cost{1, 0, 0}};
    if (expecting_key()) {
      set_key("null");
    } else {
      count(1, 0);
      check_depth(depth());
      add(json(nullptr));
    }
    if (anchor != YAML::NullAnchor) anchors_[anchor] = std::move(node);
  }

  void OnScalar(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor, const std::string& text) override {
    if (expecting_key()) {
      // A key is its text as written, whatever its tag.
      count(0, text.size());
      set_key(text);
      if (anchor != YAML::NullAnchor) anchors_[anchor] = Anchored{Kind::scalar, text, tag, std::nullopt, Cost{}};
      return;
    }
    count(1, text.size());
    check_depth(depth());
    json value = construct(text, tag);
    if (anchor != YAML::NullAnchor) anchors_[anchor] = Anchored{Kind::scalar, text, tag, value, Cost{1, text.size(), 0}};
    add(std::move(value));
  }

  void OnAlias(const YAML::Mark&, YAML::anchor_t anchor) override {
    const auto it = anchors_.find(anchor);
    // The parser knows every anchor it hands out; one that is not complete
    // yet is an alias inside its own anchor's value.
    if (it == anchors_.end()) throw YamlError("document nested too deeply: an alias inside its own anchor");
    Anchored& node = it->second;
    if (expecting_key()) {
      if (node.kind == Kind::collection) throw YamlError("found unhashable key");
      count(0, node.text.size());
      set_key(node.kind == Kind::null ? std::string("null") : node.text);
      return;
    }
    if (!node.value) {
      // A scalar first met as a key is converted at its first use as a value.
      node.value = construct(node.text, node.tag);
      node.cost = {1, node.text.size(), 0};
    }
    count(node.cost.values, node.cost.bytes);
    check_depth(depth() + node.cost.height);
    add(*node.value, node.cost.height);
  }

  void OnSequenceStart(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(tag, anchor, "seq", json::array());
  }
  void OnSequenceEnd() override { close(); }
  void OnMapStart(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open(tag, anchor, "map", json::object());
  }
  void OnMapEnd() override { close(); }

 private:
  enum class Kind { null, scalar, collection };
  struct Cost {
    std::size_t values = 0;
    std::size_t bytes = 0;
    int height = 0;  // levels below the value
  };
  // A value that an alias may stand for. A scalar keeps its text and tag
  // for its use as a key; `value` is empty until it is used as a value.
  struct Anchored {
    Kind kind;
    std::string text;
    std::string tag;
    std::optional<json> value;
    Cost cost;
  };
  struct Open {
    json value;
    YAML::anchor_t anchor;
    std::optional<std::string> key;  // a map's key waiting for its value
    // Where each key of a map sits: finding a key by walking the ordered
    // map would make n keys cost n² comparisons.
    std::unordered_map<std::string, std::size_t> members;
    std::size_t values_at_start;
    std::size_t bytes_at_start;
    int height = 0;
  };

  int depth() const { return static_cast<int>(stack_.size()); }
  bool expecting_key() const { return !stack_.empty() && stack_.back().value.is_object() && !stack_.back().key; }

  static void check_depth(int depth) {
    if (depth > kMaxDepth) throw YamlError("document nested too deeply");
  }

  // Refuses what would pass a limit before it is built or copied.
  void count(std::size_t values, std::size_t bytes, bool kept_copy = false) {
    if (values > kYamlMaxValues - work_.values)
      throw YamlError("document too large: more than " + std::to_string(kYamlMaxValues) + " values");
    if (bytes > kYamlMaxBytes - work_.bytes)
      throw YamlError("document too large: more than " + std::to_string(kYamlMaxBytes) + " bytes of text");
    work_.values += values;
    work_.bytes += bytes;
    if (kept_copy) return;
    built_values_ += values;
    built_bytes_ += bytes;
  }

  json construct(const std::string& text, const std::string& tag) {
    if (tag == "?" || tag.empty()) ++work_.resolved;
    return construct_scalar(text, tag);
  }

  void set_key(std::string key) { stack_.back().key = std::move(key); }

  // Puts a finished value into its parent (or makes it the document).
  void add(json value, int height = 0) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return;
    }
    Open& parent = stack_.back();
    parent.height = std::max(parent.height, height + 1);
    if (parent.value.is_object()) {
      // A key given twice keeps its first place and takes its last value.
      auto& members = parent.value.get_ref<json::object_t&>();
      const auto [at, added] = parent.members.try_emplace(*parent.key, members.size());
      if (added)
        members.emplace_back(std::move(*parent.key), std::move(value));
      else
        (members.begin() + static_cast<std::ptrdiff_t>(at->second))->second = std::move(value);
      parent.key.reset();
    } else {
      parent.value.push_back(std::move(value));
    }
  }

  void open(const std::string& tag, YAML::anchor_t anchor, const char* kind, json empty) {
    if (expecting_key()) throw YamlError("found unhashable key");
    check_depth(depth());
    check_collection_tag(tag, kind);
    count(1, 0);
    stack_.push_back(Open{std::move(empty), anchor, std::nullopt, {}, built_values_ - 1, built_bytes_});
  }

  void close() {
    Open done = std::move(stack_.back());
    stack_.pop_back();
    if (done.anchor != YAML::NullAnchor) {
      Cost cost{built_values_ - done.values_at_start, built_bytes_ - done.bytes_at_start, done.height};
      // The copy kept for the aliases is work too: anchors nested in anchors
      // keep a copy per level.
      count(cost.values, cost.bytes, true);
      anchors_[done.anchor] = Anchored{Kind::collection, {}, {}, done.value, cost};
    }
    add(std::move(done.value), done.height);
  }

  YamlWork& work_;
  // What the document holds: work_ less the copies kept for aliases, so an
  // alias to an anchor that holds anchors counts what it copies, not what
  // was kept on the way.
  std::size_t built_values_ = 0;
  std::size_t built_bytes_ = 0;
  std::vector<Open> stack_;
  std::unordered_map<YAML::anchor_t, Anchored> anchors_;
  json root_;
};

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

// Throws when the stream holds a second document after the one `parser`
// has read. yaml-cpp's LoadAll never returns on some malformed streams (a
// stray "," in block context): its parser then hands out the same empty
// document again and again. So one more document is read here, and no more.
void check_no_second_document(YAML::Parser& parser, const std::string& text) {
  DocumentStarts docs;
  if (!parser.HandleNextDocument(docs) || docs.starts.empty()) return;
  const YAML::Mark& second = docs.starts.back();
  const auto at = static_cast<std::size_t>(std::max(second.pos, 0));
  if (at < text.size() && text.compare(at, 3, "---") == 0)
    throw YamlError("expected a single document in the stream, but found another document");
  throw YamlError("expected the end of the document, but found more at line " + std::to_string(second.line + 1) +
                  ", column " + std::to_string(second.column + 1));
}

}  // namespace

json parse_yaml(std::string_view text, YamlWork* work) {
  if (text.size() > kYamlMaxBytes)
    throw YamlError("document too large: more than " + std::to_string(kYamlMaxBytes) + " bytes");
  check_text(text);
  YamlWork own;
  YamlWork& counted = work ? *work : own;
  const std::string source(text);
  try {
    std::istringstream in(source);
    YAML::Parser parser(in);
    DocumentBuilder builder(counted);
    if (!parser.HandleNextDocument(builder)) return json(nullptr);
    if (builder.started) check_no_second_document(parser, source);
    return builder.take();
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
