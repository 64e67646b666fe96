// Operators registered at run time, driven end to end through a session with plain C kernels:
// how windows, parameters and dates reach the kernel, how its status becomes an instrument's or
// a date's NaN, call-site checks, and replacing or removing a name.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/operator/registry.h"
#include "core/operator/user_operators.h"
#include "ext/user/user_ops.h"
#include "../session/session_test_util.h"

namespace vorel {
namespace {

using testing::compute_one;
using testing::expect_same;
using testing::NaN;
using testing::PanelSpec;

// Sum of the window (what it sees: partial windows at the start, 0 meaning every row so far).
int64_t window_sum(const double* const* in, int64_t n, const double*, int64_t w, double* out) {
  for (int64_t i = 0; i < n; ++i) {
    const int64_t lo = w == 0 || i < w ? 0 : i + 1 - w;
    double s = 0.0;
    for (int64_t j = lo; j <= i; ++j) s += in[0][j];
    out[i] = s;
  }
  return 0;
}

// x * k + y; "raises" (status row + 1) at a row where x is negative.
int64_t scaled(const double* const* in, int64_t n, const double* p, int64_t, double* out) {
  for (int64_t i = 0; i < n; ++i) {
    if (in[0][i] < 0) return i + 1;
    out[i] = in[0][i] * p[0] + in[1][i];
  }
  return 0;
}

// x minus the date's mean; fails for a date holding a value above 100.
int64_t demean(const double* const* in, int64_t n, const double*, int64_t, double* out) {
  double s = 0.0;
  for (int64_t i = 0; i < n; ++i) {
    if (in[0][i] > 100) return 1;
    s += in[0][i];
  }
  for (int64_t i = 0; i < n; ++i) out[i] = in[0][i] - s / static_cast<double>(n);
  return 0;
}

int64_t constant_one(const double* const*, int64_t n, const double*, int64_t, double* out) {
  for (int64_t i = 0; i < n; ++i) out[i] = 1.0;
  return 0;
}

void put(const char* name, UserKind kind, uint32_t series, std::vector<std::string> params,
         std::vector<std::optional<double>> defaults, UserKernel kernel) {
  UserOperatorEntry entry;
  entry.name = name;
  entry.kind = kind;
  entry.series = series;
  entry.params = std::move(params);
  entry.defaults = std::move(defaults);
  entry.kernel = kernel;
  ext::register_user_operator(std::move(entry));
}

class UserOperators : public ::testing::Test {
 protected:
  void SetUp() override {
    put("TWinSum", UserKind::Window, 1, {}, {}, window_sum);
    put("TScaled", UserKind::Elementwise, 2, {"k"}, {2.0}, scaled);
    put("TDemean", UserKind::CrossSection, 1, {}, {}, demean);
  }
  void TearDown() override {
    for (const char* name : {"TWinSum", "TScaled", "TDemean", "TOne"}) remove_user_operator(name);
  }

  // Two instruments on days 0..3; B's first close is negative, and day 2 holds 500.
  const std::vector<PanelSpec> panels{
      {"A", {0, 1, 2, 3}, {{"close", {1, 2, 3, 4}}, {"open", {10, 20, 30, 40}}}},
      {"B", {0, 1, 2, 3}, {{"close", {-1, 6, 500, 8}}, {"open", {1, 1, 1, 1}}}},
  };
};

TEST_F(UserOperators, KindsSeeWhatTheyAreDocumentedToSee) {
  struct Case {
    const char* formula;
    std::vector<double> want;  // rows of A then B
  };
  const Case cases[] = {
      {"TWinSum($close, 2)", {1, 3, 5, 7, -1, 5, 506, 508}},
      {"twinsum($close, 0)", {1, 3, 6, 10, -1, 5, 505, 513}},
      // B raises at its first row: the whole instrument is NaN, A is computed.
      {"TScaled($close, $open)", {12, 24, 36, 48, NaN, NaN, NaN, NaN}},
      {"TScaled($close, $open, -1)", {9, 18, 27, 36, NaN, NaN, NaN, NaN}},
      // Day 2 holds 500: that date is NaN for both instruments.
      {"TDemean($close)", {1, -2, NaN, -2, -1, 2, NaN, 2}},
      {"TDemean(TWinSum($close, 2)) + 0", {1, -1, NaN, NaN, -1, 1, NaN, NaN}},
  };
  for (const Case& c : cases) expect_same(compute_one(panels, c.formula), c.want, c.formula);
}

TEST_F(UserOperators, CallSitesAreCheckedWhenCompiled) {
  Session session(testing::make_workspace(panels));
  struct Case {
    const char* formula;
    const char* error;
  };
  const Case cases[] = {
      {"TScaled($close)", "takes 2 to 3 arguments (TScaled($x1, $x2, k=2)), got 1"},
      {"TWinSum($close)", "takes 2 arguments (TWinSum($x, window)), got 1"},
      {"TWinSum($close, 2, 3)", "got 3"},
      {"TDemean('close')", "must be an expression, not a string"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> formulas{c.formula};
    auto batch = session.compute(formulas, nullptr, std::nullopt);
    ASSERT_FALSE(batch.has_value()) << c.formula;
    EXPECT_NE(batch.error().display().find(c.error), std::string::npos)
        << c.formula << ": " << batch.error().display();
  }
}

TEST_F(UserOperators, ReplacedAndRemovedNames) {
  put("TOne", UserKind::Elementwise, 1, {}, {}, constant_one);
  expect_same(compute_one(panels, "TOne($close)"), std::vector<double>(8, 1.0), "TOne");
  put("tone", UserKind::Window, 1, {}, {}, window_sum);  // the same lookup key: replaced
  EXPECT_EQ(find_user_operator("TONE")->kind, UserKind::Window);
  size_t count = 0;
  for (const auto& op : user_operators()) count += operator_lookup_key(op->name) == "tone";
  EXPECT_EQ(count, 1u);
  EXPECT_TRUE(remove_user_operator("TOne"));
  EXPECT_FALSE(remove_user_operator("TOne"));
  EXPECT_EQ(find_user_operator("TOne"), nullptr);
  Session session(testing::make_workspace(panels));
  std::vector<std::string> formulas{"TOne($close)"};
  EXPECT_FALSE(session.compute(formulas, nullptr, std::nullopt).has_value());
}

}  // namespace
}  // namespace vorel
