// Hostile but realistic use of a session: cancellation from another thread, nested instrument
// switches, large cross-sections inside formulas, colliding names.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "core/interrupt_hook.h"
#include "core/parallel.h"
#include "session/staged.h"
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


// A loop whose work is cancelled while it runs never returns as if it had finished: whatever it
// was filling is incomplete. At the top of a call and nested inside another loop's task.
TEST(Cancellation, ACancelledLoopThrowsInsteadOfReturningWithWorkSkipped) {
  for (const bool nested : {false, true}) {
    CancelToken token;
    CancelScopeGuard scope(&token);
    std::atomic<size_t> calls{0};
    auto inner = [&] {
      parallel_for_each_index(10'000, [&](size_t i) {
        if (i == 0) token.cancel();
        ++calls;
      });
    };
    if (nested)
      EXPECT_THROW(parallel_for_each_index(4, [&](size_t) { inner(); }), LoopCancelled);
    else
      EXPECT_THROW(inner(), LoopCancelled);
    EXPECT_THROW(parallel_for_each_index(3, [](size_t) {}), LoopCancelled) << nested;
  }
}

// Set by the signal handler, on whichever thread the signal lands: a lock-free atomic.
std::atomic<int> g_stop_reached{0};

// The engine's interrupt stop at a phase of a call, with the signal turned into a cancellation
// from another thread (as the Python binding does): the call ends with the cancelled error, and
// the same session then gives the uncancelled result, bit for bit.
TEST(Cancellation, ACancelInsideANestedCrossSectionOrAStagedLevelLeavesNothingHalfBuilt) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer's signal interception ends the process when the stop signals";
#endif
  Session session(make_workspace(random_panels(120, 60)));
  std::vector<std::string> formulas;
  for (int k : {2, 5, 13})
    formulas.push_back(fmt::format("-Mean($close, {}) / $close + CSRank($close)", k));
  auto plan = plan_stages(session, formulas, nullptr);
  ASSERT_TRUE(plan.has_value());
  ASSERT_GE(plan->levels, 1);
  struct Case {
    InterruptPhase phase;
    std::function<std::optional<FactorError>(std::vector<DoubleColumn>&)> run;
  };
  const std::vector<Case> cases = {
      {InterruptPhase::CrossSection,
       [&](std::vector<DoubleColumn>& out) -> std::optional<FactorError> {
         auto batch = session.compute(formulas, nullptr, std::nullopt);
         if (!batch) return batch.error();
         out = std::move(batch->columns);
         return std::nullopt;
       }},
      {InterruptPhase::Staged,
       [&](std::vector<DoubleColumn>& out) -> std::optional<FactorError> {
         auto level = evaluate_level(session, *plan, 0);
         if (!level) return level.error();
         out = std::move(level->columns);
         return std::nullopt;
       }},
  };
  std::signal(SIGUSR2, [](int) { g_stop_reached = 1; });
  for (const Case& c : cases) {
    std::vector<DoubleColumn> want, got;
    ASSERT_FALSE(c.run(want).has_value());
    g_stop_reached = 0;
    arm_interrupt_hook(c.phase, SIGUSR2);
    CancelToken token;
    std::thread canceller([&] {
      while (g_stop_reached.load() == 0) std::this_thread::yield();
      token.cancel();
    });
    std::optional<FactorError> error;
    {
      CancelScopeGuard scope(&token);
      error = c.run(got);
    }
    canceller.join();
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->display(), "evaluation error: computation cancelled");
    EXPECT_EQ(interrupt_hook_outcome(), InterruptOutcome::Cancelled);
    ASSERT_FALSE(c.run(got).has_value());
    ASSERT_EQ(got.size(), want.size());
    for (size_t k = 0; k < want.size(); ++k) expect_same(got[k], want[k], formulas[k]);
  }
  std::signal(SIGUSR2, SIG_DFL);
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
