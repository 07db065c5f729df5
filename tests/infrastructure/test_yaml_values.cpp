#include "infrastructure/yaml_values.hpp"

#include <gtest/gtest.h>

#include <cmath>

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
  EXPECT_EQ(parse_yaml("v: " + digits.substr(0, 1000))["v"].type(), json::value_t::number_float);
  EXPECT_THROW(parse_yaml("v: !!int " + digits), YamlError);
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
