#include "control_panel/news_feed.hpp"

#include <QByteArray>
#include <QString>
#include <QXmlStreamReader>

#include <charconv>
#include <cmath>
#include <system_error>

#include <nlohmann/json.hpp>

#include "exchange/signing.hpp"
#include "infrastructure/text_format.hpp"

namespace orvane::control_panel {
namespace {

constexpr std::size_t kHeadlineKeptChars = 87;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// A price as the exchange writes it ("142.3500") or as a JSON number. Blanks
// around the text are allowed; anything else, or a value that is not
// finite, is not a price.
std::optional<double> price_value(const nlohmann::json& price) {
  if (price.is_number()) {
    const double v = price.get<double>();
    return std::isfinite(v) ? std::optional(v) : std::nullopt;
  }
  if (!price.is_string()) return std::nullopt;
  std::string_view text = price.get_ref<const std::string&>();
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  double v = 0.0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t pos = 0;
  for (auto hit = text.find(from); hit != std::string::npos; hit = text.find(from, pos)) {
    out.append(text, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
  }
  if (pos == 0) return;
  out.append(text, pos, std::string::npos);
  text = std::move(out);
}

bool is_plain(const QXmlStreamReader& xml, QLatin1StringView name) {
  return xml.name() == name && xml.namespaceUri().isEmpty();
}

}  // namespace

std::string ticker_price_url(std::string_view fapi_url) {
  return std::string(fapi_url) + "/fapi/v1/ticker/price?symbols=" + exchange::url_encode(R"(["SOLUSDT","BNBUSDT"])");
}

TickerPrices parse_ticker_prices(std::string_view body) {
  TickerPrices out;
  const auto doc = nlohmann::json::parse(body.begin(), body.end(), nullptr, /*allow_exceptions=*/false);
  if (!doc.is_array()) return out;  // also a body that is not JSON (discarded)
  for (const auto& element : doc) {
    if (!element.is_object()) return out;
    const auto symbol = element.find("symbol");
    if (symbol == element.end()) return out;
    std::optional<std::string>* target = nullptr;
    if (*symbol == "SOLUSDT") target = &out.sol;
    if (*symbol == "BNBUSDT") target = &out.bnb;
    if (!target) continue;
    const auto price = element.find("price");
    if (price == element.end()) return out;
    const auto value = price_value(*price);
    if (!value) return out;
    *target = fixed(*value, 2);
  }
  return out;
}

std::optional<std::vector<Headline>> parse_feed_titles(std::string_view body) {
  QXmlStreamReader xml(QByteArray::fromRawData(body.data(), static_cast<qsizetype>(body.size())));

  struct Slot {
    bool has_title = false;
    QString text;
  };
  std::vector<Slot> items;  // the first items, in document order
  struct OpenItem {
    int depth;
    std::size_t slot;
  };
  std::vector<OpenItem> open_items;  // those of the first items still open, innermost last
  // The title whose direct text is being read: its depth (0: none) and item.
  int capture_depth = 0;
  std::size_t capture_item = 0;
  int depth = 0;                   // the root element is at depth 1

  while (!xml.atEnd()) {
    switch (xml.readNext()) {
      case QXmlStreamReader::DTD:
        // Entities are where the blow-ups live (nested, or flat under the
        // parser's per-entity limit); a news feed needs none.
        if (!xml.entityDeclarations().isEmpty() || xml.text().contains(QLatin1StringView("<!ENTITY")))
          return std::nullopt;
        break;
      case QXmlStreamReader::EntityReference:
        // An entity the parser could not resolve: not a document we read.
        return std::nullopt;
      case QXmlStreamReader::StartElement: {
        ++depth;
        capture_depth = 0;  // a title's text ends at its first child element
        if (!open_items.empty() && open_items.back().depth == depth - 1 && is_plain(xml, QLatin1StringView("title"))) {
          Slot& slot = items[open_items.back().slot];
          if (!slot.has_title) {
            slot.has_title = true;
            capture_depth = depth;
            capture_item = open_items.back().slot;
          }
        }
        if (depth >= 2 && items.size() < kFeedItems && is_plain(xml, QLatin1StringView("item"))) {
          items.emplace_back();
          open_items.push_back({depth, items.size() - 1});
        }
        break;
      }
      case QXmlStreamReader::EndElement:
        if (capture_depth == depth) capture_depth = 0;
        if (!open_items.empty() && open_items.back().depth == depth) open_items.pop_back();
        --depth;
        break;
      case QXmlStreamReader::Characters:
        if (capture_depth != 0 && capture_depth == depth) items[capture_item].text += xml.text();
        break;
      default:
        break;
    }
  }
  if (xml.hasError()) return std::nullopt;

  std::vector<Headline> titles;
  for (const Slot& slot : items) {
    if (!slot.has_title) continue;
    if (slot.text.isEmpty())
      titles.emplace_back(std::nullopt);
    else
      titles.emplace_back(slot.text.toStdString());
  }
  return titles;
}

std::string unescape_headline(std::string text) {
  replace_all(text, "&apos;", "'");
  replace_all(text, "&quot;", "\"");
  replace_all(text, "&#39;", "'");
  replace_all(text, "&amp;", "&");
  return text;
}

std::string shorten_headline(std::string_view text) {
  // Code points are counted by their lead bytes; the text is UTF-8.
  std::size_t chars = 0;
  std::size_t cut = text.size();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == kHeadlineKeptChars) cut = i;
    ++chars;
  }
  if (chars <= kHeadlineMaxChars) return std::string(text);
  return std::string(text.substr(0, cut)) + "...";
}

std::optional<std::size_t> headline_position(std::uint64_t pass, std::size_t count) {
  if (count == 0) return std::nullopt;
  return static_cast<std::size_t>(pass % count);
}

std::optional<std::string> headline_for_pass(const std::vector<Headline>& headlines, std::uint64_t pass) {
  const auto position = headline_position(pass, headlines.size());
  if (!position || !headlines[*position]) return std::nullopt;
  return shorten_headline(unescape_headline(*headlines[*position]));
}

}  // namespace orvane::control_panel
