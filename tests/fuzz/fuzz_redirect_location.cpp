// The resolution of a redirect's Location: the input's first line is the
// address that answered (an https address of our own when it is none that
// the client accepts), the rest the Location it sent.
//
// Checked:
//  - a relative Location (no scheme of its own, not "//host") never leads
//    to another scheme, host or port: the address it resolves to, once read
//    as any address is, has the answering one's, and a path from "/";
//  - an absolute one is taken as it stands, without its fragment.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <regex>
#include <string>

#include "exchange/endpoints.hpp"
#include "exchange/web_get.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

using namespace orvane;
using namespace orvane::exchange;
using fuzz::broken;

// RFC 3986: scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ), then ":".
bool has_scheme(std::string_view reference) {
  static const std::regex scheme("^[A-Za-z][A-Za-z0-9+.-]*:");
  return std::regex_search(reference.begin(), reference.end(), scheme);
}

// An address as the getter reads one: without its fragment, http(s) only.
std::optional<Url> web_url(std::string_view text) {
  try {
    Url url = parse_url(text.substr(0, text.find('#')));
    if (url.scheme != "https" && url.scheme != "http") return std::nullopt;
    return url;
  } catch (const UrlError&) {
    return std::nullopt;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto nl = input.find('\n');
  const std::string_view first = input.substr(0, nl);
  const std::string_view location = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);
  static const Url fallback = *web_url("https://news.example.com:8443/feeds/rss/latest?lang=en");
  const Url base = web_url(first).value_or(fallback);

  const std::string resolved = resolve_location(base, location);
  const std::string_view reference = location.substr(0, location.find('#'));
  if (has_scheme(reference)) {
    if (resolved != reference) broken("an absolute Location was changed: " + resolved, input);
    return 0;
  }
  if (reference.starts_with("//")) return 0;  // another host by its own words
  const auto next = web_url(resolved);
  if (!next) return 0;  // refused as any address would be
  if (next->scheme != base.scheme || next->host != base.host || next->port != base.port)
    broken("a relative Location led to " + next->scheme + "://" + next->host + ":" + std::to_string(next->port) +
               " from " + base.scheme + "://" + base.host + ":" + std::to_string(base.port),
           input);
  if (next->target.empty() || next->target.front() != '/') broken("a path that does not begin with /", input);
  return 0;
}
