/*
 * Drives PerformanceTracker and MemoryManager through their public calls. The tracker tests feed
 * equity and mark step by step and inspect the JSON returned by the latest update, so a result
 * depends on how many updates came before it. The MemoryManager test moves a captured clock and
 * checks what is printed.
 */
#include "infrastructure/performance.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "tests/support/test_support.hpp"

namespace orvane {
namespace {

TEST(PerformanceTracker, FirstUpdateAndWarmUp) {
  PerformanceTracker t(100, 1.0);
  auto m = t.update(100.0, 50.0);
  std::string keys;
  // Ordered JSON iterates in insertion order, so this pins the key order as well as the names.
  for (const auto& [k, v] : m.items()) keys += k + ",";
  EXPECT_EQ(keys, "ret,vol,sharpe,dd,sig_s,sig_l,vol_ratio,quiet,highvol,");
  EXPECT_EQ(m["ret"].get<double>(), 0.0);
  EXPECT_EQ(m["quiet"].get<double>(), 1.0);
  EXPECT_EQ(m["highvol"].get<double>(), 0.0);

  // Five returns held: no volatility yet; the sixth computes it over all six.
  const double equities[] = {101.0, 99.0, 102.0, 100.0};
  for (double e : equities) m = t.update(e, 50.0);
  EXPECT_EQ(m["vol"].get<double>(), 0.0);
  EXPECT_EQ(m["sharpe"].get<double>(), 0.0);
  m = t.update(103.0, 50.0);
  EXPECT_GT(m["vol"].get<double>(), 0.0);
  // dd from the peak 103.0 (new peak) is 0.
  EXPECT_EQ(m["dd"].get<double>(), 0.0);
  // Half of the 103.0 peak: (103.0 - 51.5) / 103.0 = 0.5.
  m = t.update(51.5, 50.0);
  EXPECT_NEAR(m["dd"].get<double>(), 0.5, 1e-9);
}

TEST(PerformanceTracker, EdgeRules) {
  {
    PerformanceTracker t(100, 1.0);
    nlohmann::ordered_json m;
    for (int i = 0; i < 10; ++i) m = t.update(-5.0, 10.0);  // equity never above 0, constant
    EXPECT_EQ(m["dd"].get<double>(), 0.0);
    EXPECT_EQ(m["vol"].get<double>(), 0.0);
    EXPECT_EQ(m["sharpe"].get<double>(), 0.0);
  }
  {
    PerformanceTracker t(0, 1.0);  // keeps nothing
    t.update(1.0, 1.0);
    // Equity doubled, yet with no history kept the return stays 0.
    EXPECT_EQ(t.update(2.0, 1.0)["ret"].get<double>(), 0.0);
  }
  {
    // 25 marks: no regime; the 26th gives 25 log returns.
    PerformanceTracker t(500, 1.0);
    nlohmann::ordered_json m;
    // Marks cycle through 100, 101 and 102, so the log returns are not zero; 25 marks give 24
    // returns, one too few.
    for (int i = 0; i < 25; ++i) m = t.update(100.0, 100.0 + (i % 3));
    EXPECT_EQ(m["sig_l"].get<double>(), 0.0);
    m = t.update(100.0, 100.0);
    EXPECT_GT(m["sig_l"].get<double>(), 0.0);
    EXPECT_GT(m["sig_s"].get<double>(), 0.0);
  }
  {
    PerformanceTracker t(500, 1.0);
    nlohmann::ordered_json m;
    for (int i = 0; i < 30; ++i) m = t.update(100.0, 7.0);  // constant mark
    EXPECT_EQ(m["vol_ratio"].get<double>(), 0.0);
    EXPECT_EQ(m["quiet"].get<double>(), 1.0);
  }
}

TEST(PerformanceTracker, SharpeScalesWithAtLeastHalfSecondSteps) {
  PerformanceTracker fast(100, 0.1), half(100, 0.5);
  nlohmann::ordered_json a, b;
  const double eq[] = {100, 101, 100.5, 102, 101, 103, 102.5};
  for (double e : eq) {
    a = fast.update(e, 1.0);
    b = half.update(e, 1.0);
  }
  // A 0.1 step counts as 0.5, so both results match exactly. The next check rules out two zeros
  // agreeing.
  EXPECT_EQ(a["sharpe"].get<double>(), b["sharpe"].get<double>());
  EXPECT_NE(a["sharpe"].get<double>(), 0.0);
}

TEST(MemoryManager, CleansOnlyStrictlyAfterInterval) {
  double now = 1000.0;
  test::CaptureSink out;
  MemoryManager mm(10.0, [&] { return now; });
  // Exactly 10.0 has passed since construction, which is not yet enough.
  now = 1010.0;
  mm.check();
  EXPECT_EQ(out.text(), "");
  now = 1010.001;
  mm.check();
  const auto lines = out.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("] [MEM] GC collected 0 objects. VRAM cache cleared."), std::string::npos);
  EXPECT_EQ(mm.last_clean_ts(), 1010.001);
}

}  // namespace
}  // namespace orvane
