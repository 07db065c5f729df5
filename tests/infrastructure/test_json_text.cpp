/*
 * Checks that JSON text is written the way Python's json module writes it: keys in insertion
 * order, a space after separators unless the compact form is asked for, and reals that keep their
 * ".0". One departure is deliberate: non-finite reals become null.
 */
#include "infrastructure/json_text.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace orvane {
namespace {

using json = nlohmann::ordered_json;

TEST(JsonText, KeepsOrderAndPythonNumberForms) {
  json rec;
  rec["ts"] = 1700000000.5;
  rec["zeta"] = 0.0;
  rec["alpha"] = 160.0;
  rec["tiny"] = 1e-06;
  rec["n"] = 3;
  rec["neg"] = -7;
  rec["flag"] = true;
  rec["none"] = nullptr;
  rec["pair"] = json::array({"60000.1", "0.5"});
  rec["nested"] = json::object({{"b", 1.5}, {"a", false}});
  EXPECT_EQ(dump_json(rec),
            R"({"ts": 1700000000.5, "zeta": 0.0, "alpha": 160.0, "tiny": 1e-06, "n": 3, "neg": -7, "flag": true, )"
            R"("none": null, "pair": ["60000.1", "0.5"], "nested": {"b": 1.5, "a": false}})");
  EXPECT_EQ(dump_json(rec["nested"], kJsonCompact), R"({"b":1.5,"a":false})");
}

TEST(JsonText, NonFiniteRealsAreNull) {
  json rec = json::array({std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(), 1.0});
  EXPECT_EQ(dump_json(rec), "[null, null, 1.0]");
}

TEST(JsonText, StringEscapes) {
  struct Case {
    std::string in;
    bool ascii;
    std::string out;
  };
  // U+1F600 needs a surrogate pair: less 0x10000 it is 0xF600, whose upper ten bits give d83d and
  // lower ten de00. The invalid byte 0xff becomes U+FFFD instead of failing.
  const Case cases[] = {
      {"a\"b\\c", true, R"("a\"b\\c")"},
      {"line\nfeed\r\t\b\f", true, R"("line\nfeed\r\t\b\f")"},
      {std::string("\x01\x1f\x7f", 3), true, R"("\u0001\u001f\u007f")"},
      {"caf\xc3\xa9", true, R"("caf\u00e9")"},
      {"caf\xc3\xa9", false, "\"caf\xc3\xa9\""},
      {"\xe2\x99\xa5", true, R"("\u2665")"},
      {"\xf0\x9f\x98\x80", true, R"("\ud83d\ude00")"},
      {"bad\xff", true, R"("bad\ufffd")"},
      {"/", true, R"("/")"},
  };
  for (const auto& c : cases) {
    std::string got;
    dump_json_string(got, c.in, c.ascii);
    EXPECT_EQ(got, c.out) << c.out;
  }
}

}  // namespace
}  // namespace orvane
