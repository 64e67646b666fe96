// Hand-worked dates of the group rules: NaN values and keys, one-member groups, ties, -0 and +0
// as one group, and the residual's degenerate fits.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "ext/group/kernels.h"

namespace vorel {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
using Rule = void (*)(std::span<const std::span<const double>>, std::span<double>);

// A grouped rule over {x, group keys}, as the lone-instrument and staged paths call it.
template <ext::group::NumberedRule R>
void keyed(std::span<const std::span<const double>> args, std::span<double> out) {
  ext::group::by_keys(R, args, out);
}

std::vector<double> run(Rule rule, const std::vector<std::vector<double>>& args) {
  std::vector<std::span<const double>> spans(args.begin(), args.end());
  std::vector<double> out(args[0].size(), -999.0);
  rule(spans, out);
  return out;
}

struct Case {
  const char* name;
  Rule rule;
  std::vector<std::vector<double>> args;
  std::vector<double> want;
  double tolerance = 0.0;  // 0: the same bits
};

TEST(GroupKernels, HandWorkedDates) {
  const std::vector<double> x = {1.0, 2.0, 2.0, 5.0, NaN, 4.0, 7.0};
  const std::vector<double> g = {1.0, 1.0, 1.0, -0.0, 0.0, NaN, 0.0};
  const double sd = std::sqrt(1.0 / 3.0);  // group 1: mean 5/3, squares 2/3 over 2
  const Case cases[] = {
      {"mean", keyed<ext::group::group_mean>, {x, g}, {5 / 3.0, 5 / 3.0, 5 / 3.0, 6.0, NaN, NaN, 6.0}},
      {"neutralize", keyed<ext::group::neutralize>, {x, g},
       {1 - 5 / 3.0, 2 - 5 / 3.0, 2 - 5 / 3.0, -1.0, NaN, NaN, 1.0}},
      {"rank", keyed<ext::group::group_rank>, {x, g}, {1 / 3.0, 2.5 / 3, 2.5 / 3, 0.5, NaN, NaN, 1.0}},
      {"zscore", keyed<ext::group::group_zscore>, {x, g},
       {(1 - 5 / 3.0) / sd, (2 - 5 / 3.0) / sd, (2 - 5 / 3.0) / sd, -1 / std::sqrt(2.0), NaN, NaN,
        1 / std::sqrt(2.0)},
       1e-15},
      {"zscore of a lone member or no spread", keyed<ext::group::group_zscore>,
       {{3.0, 1.0, 1.0, 8.0}, {1.0, 2.0, 2.0, NaN}}, {NaN, NaN, NaN, NaN}},
      {"empty date", keyed<ext::group::group_rank>, {{}, {}}, {}},
      // y = 1 + 2 a exactly: nothing left over; the row without a regressor takes no part.
      {"residual on one regressor", ext::group::residual,
       {{1.0, 3.0, 5.0, 7.0, 100.0}, {0.0, 1.0, 2.0, 3.0, NaN}}, {0.0, 0.0, 0.0, 0.0, NaN},
       1e-12},
      {"residual, collinear regressors", ext::group::residual,
       {{1.0, 2.0, 2.0, 5.0}, {0.0, 1.0, 2.0, 3.0}, {0.0, 2.0, 4.0, 6.0}},
       {0.3, 0.1, -1.1, 0.7}, 1e-12},
      {"residual, constant regressor", ext::group::residual,
       {{1.0, 2.0, 6.0}, {4.0, 4.0, 4.0}}, {-2.0, -1.0, 3.0}, 1e-12},
      {"residual, too few rows", ext::group::residual,
       {{1.0, 2.0, 3.0}, {1.0, 5.0, NaN}, {2.0, 1.0, 0.0}}, {NaN, NaN, NaN}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<double> got = run(c.rule, c.args);
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i);
      if (std::isnan(c.want[i])) {
        EXPECT_TRUE(std::isnan(got[i])) << got[i];
      } else if (c.tolerance == 0.0) {
        EXPECT_EQ(std::bit_cast<uint64_t>(got[i]), std::bit_cast<uint64_t>(c.want[i]))
            << got[i] << " vs " << c.want[i];
      } else {
        EXPECT_NEAR(got[i], c.want[i], c.tolerance);
      }
    }
  }
}

// The rules over groups numbered beforehand (as the date matrix gives them) match the keyed
// form bit for bit, however the groups are numbered, also when writing over their x (ties
// across groups, -0 and +0 tied within one).
TEST(GroupKernels, NumberedGroupsMatchKeys) {
  const std::vector<double> x = {0.3, 2.5, -1.0, 2.5, NaN, 4.0, 0.1, 9.0, -3.5, 0.0, -0.0};
  const std::vector<double> g = {7.0, 2.0, 7.0, 7.0, 2.0, NaN, 2.0, 11.0, 7.0, 2.0, 2.0};
  // Keys 7, 2, 11 numbered 2, 0, 1; no group for the NaN key; the NaN x is left to the rule.
  const std::vector<int32_t> ids = {2, 0, 2, 2, 0, -1, 0, 1, 2, 0, 0};
  const ext::group::NumberedRule rules[] = {ext::group::group_mean, ext::group::neutralize,
                                            ext::group::group_rank, ext::group::group_zscore};
  for (const ext::group::NumberedRule rule : rules) {
    std::vector<double> want(x.size()), got(x.size());
    const std::span<const double> args[] = {x, g};
    ext::group::by_keys(rule, args, want);
    // NaN x takes no part: the caller leaves such rows out of the numbering too.
    std::vector<int32_t> numbered = ids;
    for (size_t i = 0; i < x.size(); ++i)
      if (std::isnan(x[i])) numbered[i] = -1;
    rule({x, numbered, 3}, got);
    std::vector<double> over = x;
    rule({over, numbered, 3}, over);
    for (size_t i = 0; i < x.size(); ++i) {
      EXPECT_EQ(std::bit_cast<uint64_t>(got[i]), std::bit_cast<uint64_t>(want[i]))
          << i << ": " << got[i] << " vs " << want[i];
      EXPECT_EQ(std::bit_cast<uint64_t>(over[i]), std::bit_cast<uint64_t>(want[i]))
          << i << ": " << over[i] << " vs " << want[i];
    }
  }
}

}  // namespace
}  // namespace vorel
