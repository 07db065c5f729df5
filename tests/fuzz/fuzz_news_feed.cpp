// The news feed reader: the input is the body of a feed answer.
//
// Checked:
//  - reading never throws and gives at most 5 entries, each valid UTF-8;
//  - a body behind a DTD that declares an entity is never read;
//  - the headline shown for any pass is valid UTF-8 of at most 90 code
//    points, and a title of at most 90 after unescaping is shown whole.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "control_panel/news_feed.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

using namespace orvane;
using fuzz::broken;

// Code points of well-formed UTF-8, or -1.
long utf8_length(std::string_view s) {
  long n = 0;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    const std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return -1;
    for (std::size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return -1;
    i += len;
    ++n;
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  // Whatever follows it, a DTD that declares an entity is refused.
  if (control_panel::parse_feed_titles("<!DOCTYPE rss [<!ENTITY e \"x\">]>" + std::string(body)))
    broken("a document whose DTD declares an entity was read", body);

  const auto titles = control_panel::parse_feed_titles(body);
  if (!titles) return 0;
  if (titles->size() > control_panel::kFeedItems) broken("more than 5 titles", body);
  for (const auto& t : *titles) {
    if (!t) continue;
    if (t->empty()) broken("an empty title is an entry with text", body);
    if (utf8_length(*t) < 0) broken("a title that is not UTF-8", body);
  }
  for (std::uint64_t pass = 0; pass < titles->size(); ++pass) {
    const auto shown = control_panel::headline_for_pass(*titles, pass);
    if (!shown) continue;
    const long n = utf8_length(*shown);
    if (n < 0 || n > 90) broken("a headline longer than 90 code points or not UTF-8", body);
    const std::string unescaped = control_panel::unescape_headline(*(*titles)[pass]);
    if (utf8_length(unescaped) <= 90 && *shown != unescaped) broken("a short headline was changed", body);
  }
  return 0;
}
