#pragma once
// The reference-price and headline thread's pass, with the thread's own
// state (the headline list and the pass counter), so that tests can drive
// it pass by pass. The window's fields it writes are those of the window it
// is made for, under that window's live_lock.

#include <cstdint>
#include <memory>
#include <vector>

#include "control_panel/news_feed.hpp"
#include "exchange/web_get.hpp"

namespace orvane::control_panel {

class PairsTraderGUI;

class ReferencePricesAndHeadlines {
 public:
  ReferencePricesAndHeadlines(PairsTraderGUI& window, std::unique_ptr<exchange::WebGetter> getter);

  // One pass: the prices, then (every 50th pass) the feed and the headline
  // of the pass, then the counter is raised. Every failure is silent. Runs
  // on one thread at a time; holds no lock while it waits.
  void pass();

  std::uint64_t pass_counter() const { return pass_counter_; }
  const std::vector<Headline>& headlines() const { return headlines_; }

 private:
  void update_prices();
  void update_headline();

  PairsTraderGUI& window_;
  std::unique_ptr<exchange::WebGetter> getter_;
  std::vector<Headline> headlines_{Headline(std::string(kInitialHeadline))};
  std::uint64_t pass_counter_ = 0;
};

}  // namespace orvane::control_panel
