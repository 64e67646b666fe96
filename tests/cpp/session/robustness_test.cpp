// Hostile but realistic use of a session: cancellation from another thread, nested instrument
// switches, large cross-sections inside formulas, colliding names.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#include <fmt/format.h>

#include "core/parallel.h"
#include "session_test_util.h"

namespace vorel::testing {
namespace {

std::vector<PanelSpec> random_panels(size_t instruments, size_t rows, uint32_t seed = 7) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> step(0.0, 1.0);
  std::vector<PanelSpec> panels;
  for (size_t k = 0; k < instruments; ++k) {
    PanelSpec p{fmt::format("s{:05}", k), {}, {{"close", {}}}};
    double price = 100.0;
    for (size_t r = 0; r < rows; ++r) {
      p.days.push_back(static_cast<int64_t>(r));
      price += step(rng);
      p.fields[0].second.push_back(price);
    }
    panels.push_back(std::move(p));
  }
  return panels;
}

TEST(Cancellation, ACancelledTokenStopsTheCallWithAnError) {
  Session session(make_workspace(random_panels(50, 200)));
  std::vector<std::string> formulas{"Mean($close, 5)", "CSRank($close)"};
  CancelToken token;
  token.cancel();
  CancelScopeGuard scope(&token);
  auto batch = session.compute(formulas, nullptr, std::nullopt);
  ASSERT_FALSE(batch.has_value());
  EXPECT_EQ(batch.error().display(), "evaluation error: computation cancelled");
}

TEST(Cancellation, CancellingFromAnotherThreadEndsALongCallEarly) {
  Session session(make_workspace(random_panels(400, 1000)));
  std::vector<std::string> formulas(40, "Mad($close, 300)");
  CancelToken token;
  std::atomic<bool> started{false};
  std::thread canceller([&] {
    while (!started.load()) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    token.cancel();
  });
  CancelScopeGuard scope(&token);
  started = true;
  auto batch = session.compute(formulas, nullptr, std::nullopt);
  canceller.join();
  ASSERT_FALSE(batch.has_value());
  EXPECT_EQ(batch.error().message, "computation cancelled");
}


// x_k = Switch(x_{k-1}) + x_{k-1}: each level evaluates its input both here and for 'a'. For 'a'
// itself x_k = 2^k close_a; for 'c' (same dates) x_k = close_c + (2^k - 1) close_a.
std::string doubling_chain(const std::string& switch_open, const std::string& switch_close,
                           int levels) {
  std::string f = "x = $close\n";
  for (int i = 0; i < levels; ++i)
    f += "x = " + switch_open + "x" + switch_close + " + x\n";
  return f + "x";
}

TEST(InstrumentSwitch, NestedSwitchesCostOneEvaluationPerInstrumentAndNode) {
  const std::vector<PanelSpec> panels = {
      {"a", {1, 2, 3}, {{"close", {1, 2, 3}}}},
      {"c", {1, 2, 3}, {{"close", {10, 20, 30}}}},
  };
  const int levels = 40;  // 2^40 evaluations if every level evaluated its input twice
  const double k = std::ldexp(1.0, levels);
  const std::vector<double> want = {k * 1, k * 2, k * 3,  // a
                                    10 + (k - 1) * 1, 20 + (k - 1) * 2, 30 + (k - 1) * 3};
  expect_same(compute_one(panels, doubling_chain("Mask(", ", 'a')", levels)), want, "Mask");
  expect_same(compute_one(panels, doubling_chain("ChangeInstrument('a', ", ")", levels)), want,
              "ChangeInstrument");
}

}  // namespace
}  // namespace vorel::testing
