#pragma once
// The rules of the reference-price and headline thread, without the network
// or the window: what a price answer sets, which titles a feed yields, and
// how the headline of a pass is chosen and written. Pure functions, so the
// tests and the fuzz targets reach them without a window.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::control_panel {

// The feed is read on passes 0, 50, 100, ...
inline constexpr std::uint64_t kFeedEveryPasses = 50;
// Titles taken from the first items of a feed.
inline constexpr std::size_t kFeedItems = 5;
// A headline longer than this many code points is cut to 87 and "...".
inline constexpr std::size_t kHeadlineMaxChars = 90;
// A feed is a few tens of kilobytes; anything past this is broken or
// hostile, and is refused before it is parsed.
inline constexpr std::uint64_t kMaxFeedBody = 2u * 1024 * 1024;
// The price answer for two symbols is a few hundred bytes.
inline constexpr std::uint64_t kMaxPriceBody = 1u * 1024 * 1024;
// The headline list the thread starts with.
inline constexpr std::string_view kInitialHeadline = "Live Market Tracking Active...";

// One title of a feed: its text (UTF-8), or nothing when the title element
// holds no text of its own.
using Headline = std::optional<std::string>;

// What one price answer sets: each price as "%.2f" text, or nothing.
struct TickerPrices {
  std::optional<std::string> sol;
  std::optional<std::string> bnb;
};

// The price request's address below the exchange's REST base.
std::string ticker_price_url(std::string_view fapi_url);

// Walks the JSON array of {"symbol", "price"} objects in order: SOLUSDT and
// BNBUSDT set their price, other symbols are skipped. The first element that
// breaks the shape (not an object, no "symbol", one of ours without a price
// that reads as a finite number) ends the walk; what the elements before it
// set stays set. Anything but an array (an error object) sets nothing.
TickerPrices parse_ticker_prices(std::string_view body);

// The titles of the first 5 `item` elements below the root, in document
// order, each from the item's first direct `title` child (items without one
// give no entry). A title's text is the character data before its first
// child element, entities and CDATA decoded. Nothing when the body is not
// well-formed XML, or when its DTD declares entities (no expansion is ever
// attempted, so an entity bomb costs nothing).
std::optional<std::vector<Headline>> parse_feed_titles(std::string_view body);

// "&apos;", "&quot;", "&#39;", "&amp;" replaced, in that order, each over
// the whole text the previous one left (so "&amp;quot;" becomes "&quot;").
std::string unescape_headline(std::string text);

// `text` (UTF-8) when it has at most 90 code points, else its first 87 and
// "...".
std::string shorten_headline(std::string_view text);

// The position shown on `pass` in a list of `count` headlines; nothing for
// an empty list.
std::optional<std::size_t> headline_position(std::uint64_t pass, std::size_t count);

inline bool feed_due(std::uint64_t pass) { return pass % kFeedEveryPasses == 0; }

// The text shown on `pass`: the entry at its position, unescaped and
// shortened. Nothing for an empty list or an entry without text.
std::optional<std::string> headline_for_pass(const std::vector<Headline>& headlines, std::uint64_t pass);

}  // namespace orvane::control_panel
