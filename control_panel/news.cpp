// Reference prices and headlines: one thread, a pass every 5 s.
#include "control_panel/news.hpp"

#include <chrono>
#include <exception>
#include <mutex>
#include <utility>

#include "control_panel/gui_main.hpp"

namespace orvane::control_panel {
namespace {

constexpr std::chrono::milliseconds kRequestTimeout{5000};
constexpr std::chrono::milliseconds kPassPause{5000};

}  // namespace

ReferencePricesAndHeadlines::ReferencePricesAndHeadlines(PairsTraderGUI& window,
                                                         std::unique_ptr<exchange::WebGetter> getter)
    : window_(window), getter_(std::move(getter)) {}

void ReferencePricesAndHeadlines::pass() {
  update_prices();
  update_headline();
  ++pass_counter_;
}

void ReferencePricesAndHeadlines::update_prices() {
  TickerPrices prices;
  try {
    exchange::WebGetOptions options;
    options.timeout = kRequestTimeout;
    options.max_body = kMaxPriceBody;
    // The status is not looked at: an error answer fails by its shape.
    const auto answer = getter_->get(ticker_price_url(window_.services().endpoints.fapi_url), options);
    prices = parse_ticker_prices(answer.body);
  } catch (const std::exception&) {
    return;  // no answer: the prices keep their last values
  }
  if (!prices.sol && !prices.bnb) return;
  std::lock_guard lock(window_.live_lock);
  if (prices.sol) window_.live_sol = std::move(*prices.sol);
  if (prices.bnb) window_.live_bnb = std::move(*prices.bnb);
}

void ReferencePricesAndHeadlines::update_headline() {
  if (feed_due(pass_counter_)) {
    std::optional<std::vector<Headline>> titles;
    try {
      exchange::WebGetOptions options;
      options.timeout = kRequestTimeout;
      options.headers = {{"User-Agent", "Mozilla/5.0"}, {"Accept", "*/*"}};
      options.max_body = kMaxFeedBody;
      // A feed that moved answers with a redirect.
      options.max_redirects = exchange::kWebRedirects;
      const auto answer = getter_->get(window_.services().endpoints.news_url, options);
      titles = parse_feed_titles(answer.body);
    } catch (const std::exception&) {
    }
    // A failed read keeps the list and shows nothing this pass.
    if (!titles) return;
    headlines_ = std::move(*titles);
  }
  auto shown = headline_for_pass(headlines_, pass_counter_);
  if (!shown) return;
  std::lock_guard lock(window_.live_lock);
  window_.live_news = std::move(*shown);
}

void PairsTraderGUI::fetch_tickers_news_loop() {
  if (!services_.start_background_threads) return;
  auto feed = std::make_shared<ReferencePricesAndHeadlines>(*this, services_.make_web_getter());
  start_thread([this, feed](std::stop_token stop) {
    do {
      try {
        feed->pass();
      } catch (...) {
        // A pass that fails in a way of its own (memory) is skipped too.
      }
    } while (services_.sleep_for(kPassPause, stop));
  });
}

}  // namespace orvane::control_panel
