#include "infrastructure/yaml_values.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace orvane {
namespace {

using json = nlohmann::ordered_json;

// Plain scalars resolve by the YAML 1.1 rules a safe loader uses; quoted ones
// stay texts.
TEST(YamlValues, ScalarResolution) {
  struct Case {
    const char* yaml;
    json expected;
  };
  const Case cases[] = {
      {"v: 200", 200},
      {"v: -3", -3},
      {"v: 3.0", 3.0},
      {"v: 1.5e+3", 1500.0},
      {"v: 1e5", "1e5"},  // no dot: a text
      {"v: '250'", "250"},
      {"v: \"3.5\"", "3.5"},
      {"v: 0x1F", 31},
      {"v: 017", 15},
      {"v: 0b101", 5},
      {"v: 1_000", 1000},
      {"v: 1:30", 90},
      {"v: -4444444444444444444444:4", -(4444444444444444444444.0 * 60 + 4)},  // past 64 bits: a real
      {"v: yes", true},
      {"v: Off", false},
      {"v: y", "y"},
      {"v: TRUE", true},
      {"v: ~", nullptr},
      {"v: null", nullptr},
      {"v:", nullptr},
      {"v: 'null'", "null"},
      {"v: !!str 12", "12"},
      {"v: !!float 2", 2.0},
      {"v: 2001-12-14", "2001-12-14"},
      {"v: [1, 'a', 2.5]", json::array({1, "a", 2.5})},
  };
  for (const auto& c : cases) {
    const json doc = parse_yaml(c.yaml);
    ASSERT_TRUE(doc.is_object()) << c.yaml;
    const json& v = doc["v"];
    EXPECT_EQ(v, c.expected) << c.yaml << " gave " << v.dump();
    EXPECT_EQ(v.type(), c.expected.type()) << c.yaml;
  }
}

TEST(YamlValues, InfinityAndNanAreReals) {
  EXPECT_TRUE(std::isinf(parse_yaml("v: .inf")["v"].get<double>()));
  EXPECT_TRUE(std::isnan(parse_yaml("v: .NaN")["v"].get<double>()));
}

TEST(YamlValues, KeepsMapOrder) {
  const json doc = parse_yaml("z: 1\na: 2\nm: {y: 1, b: 2}\n");
  std::string keys;
  for (const auto& [k, v] : doc.items()) keys += k;
  EXPECT_EQ(keys, "zam");
  keys.clear();
  for (const auto& [k, v] : doc["m"].items()) keys += k;
  EXPECT_EQ(keys, "yb");

  // A key given twice keeps its first place and takes its last value.
  EXPECT_EQ(parse_yaml("z: 1\na: 2\nz: 3\n").dump(), R"({"z":3,"a":2})");
}

TEST(YamlValues, Refusals) {
  const char* bad[] = {
      "a: [1, 2",                      // unclosed flow sequence
      "a: 1\n---\nb: 2\n",             // two documents
      "  a: 1\n , b]\n",               // a stray comma after the document
      ",",                             // nothing but a comma
      "a: !!python/object:os.system x",  // no object construction
      "a: \x01",                       // control character
      "a: \xc3(",                      // invalid UTF-8
  };
  for (const char* text : bad) EXPECT_THROW(parse_yaml(text), YamlError) << text;

  // Aliases to aliases: a few lines that stand for a billion values.
  std::string laughs = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 10; ++i) {
    laughs += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int k = 0; k < 10; ++k) laughs += (k ? ", *a" : "*a") + std::to_string(i - 1);
    laughs += "]\n";
  }
  EXPECT_THROW(parse_yaml(laughs), YamlError);
}

// A plain scalar past the length the number patterns look at is a text.
TEST(YamlValues, LongPlainScalarsAreTexts) {
  const std::string digits(100000, '1');
  EXPECT_EQ(parse_yaml("v: " + digits)["v"], json(digits));
  EXPECT_EQ(parse_yaml("v: " + digits.substr(0, 128))["v"].type(), json::value_t::number_float);
  EXPECT_EQ(parse_yaml("v: " + digits.substr(0, 129))["v"], json(digits.substr(0, 129)));
  EXPECT_THROW(parse_yaml("v: !!int " + digits), YamlError);
}

// Anchors holding a plain scalar, aliases to aliases five levels deep, the
// last level also inside its own anchor: every alias used to convert all it
// stood for again, so 120 bytes meant 100000 conversions and a 999-character
// scalar (1.2 KB) seconds of pattern matching. Now each scalar is resolved
// once, a copy is counted before it is made, and the text itself has a
// size limit.
std::string nested_aliases(const std::string& scalar, bool flow) {
  std::string text = flow ? "[&a " + scalar + "," : "a: &a " + scalar + "\n";
  const std::string names = "abcd";
  for (std::size_t level = 1; level < names.size(); ++level) {
    std::string items;
    for (int k = 0; k < 10; ++k) items += std::string(k ? "," : "") + "*" + names[level - 1];
    if (level + 1 == names.size()) items += std::string(",*") + names[level];
    text += flow ? std::string("&") + names[level] + " [" + items + "]" + (level + 1 < names.size() ? "," : "]")
                 : std::string(1, names[level]) + ": &" + names[level] + " [" + items + "]\n";
  }
  return text;
}

TEST(YamlValues, WorkStaysWithinTheLimits) {
  struct Case {
    const char* name;
    std::string yaml;
    std::size_t plain_scalars;  // each resolved once
    const char* refusal;        // how the refusal begins; nullptr: the document parses
    json expected;
  };
  const std::string small = nested_aliases("111111.", true);
  ASSERT_EQ(small.size(), 120u) << small;
  const std::string large = nested_aliases(std::string(998, '1') + ".", false);
  ASSERT_LT(large.size(), 1200u);
  const Case cases[] = {
      {"120 bytes of nested aliases, the last inside its own anchor", small, 1,
       "document nested too deeply: an alias inside its own anchor", nullptr},
      {"a 999-character scalar behind the same aliases", large, 1,
       "document too large: more than 262144 bytes of text", nullptr},
      {"aliases within the limits", "a: &a {n: 1.5, s: [x, yes]}\nb: [*a, *a, *a]\nc: *a\n", 3, nullptr,
       json::parse(R"({"a":{"n":1.5,"s":["x",true]},"b":[{"n":1.5,"s":["x",true]},{"n":1.5,"s":["x",true]},)"
                   R"({"n":1.5,"s":["x",true]}],"c":{"n":1.5,"s":["x",true]}})")},
      {"an anchored key used as a value", "&k 1.5: x\ny: *k\n", 2, nullptr, json::parse(R"({"1.5":"x","y":1.5})")},
      {"a text past the size limit", "v: " + std::string(kYamlMaxBytes, 'x'), 0,
       "document too large: more than 262144 bytes", nullptr},
      {"anchors nested in anchors", "a: &a [&b [&c [&d [x]]]]\nb: [*a, *b, *c, *d]\n", 1, nullptr,
       json::parse(R"({"a":[[[["x"]]]],"b":[[[[["x"]]]],[[["x"]]],[["x"]],["x"]]})")},
  };
  for (const auto& c : cases) {
    YamlWork work;
    try {
      const json doc = parse_yaml(c.yaml, &work);
      EXPECT_EQ(c.refusal, nullptr) << c.name << ": parsed";
      EXPECT_EQ(json(doc), c.expected) << c.name << " gave " << doc.dump();
    } catch (const YamlError& e) {
      ASSERT_NE(c.refusal, nullptr) << c.name << ": " << e.what();
      EXPECT_EQ(std::string(e.what()).rfind(c.refusal, 0), 0u) << c.name << ": " << e.what();
    }
    EXPECT_EQ(work.resolved, c.plain_scalars) << c.name;
    EXPECT_LE(work.values, kYamlMaxValues) << c.name;
    EXPECT_LE(work.bytes, kYamlMaxBytes) << c.name;
  }
}

TEST(YamlValues, EmptyAndFalseLikeDocuments) {
  struct Case {
    const char* yaml;
    bool truthy;
  };
  const Case cases[] = {{"", false},   {"---\n", false}, {"~", false},   {"false", false}, {"0", false},
                        {"0.0", false}, {"''", false},   {"[]", false},  {"{}", false},    {"a: 1", true},
                        {"[0]", true},  {"text", true},  {"1", true}};
  for (const auto& c : cases) EXPECT_EQ(yaml_truthy(parse_yaml(c.yaml)), c.truthy) << "'" << c.yaml << "'";
}

}  // namespace
}  // namespace orvane
