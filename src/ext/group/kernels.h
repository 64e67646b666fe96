// Per-date rules of the group cross-sections and the cross-sectional residual: each takes one
// date's contributions and writes every contributor's result. Pure functions: no knowledge of
// values, formulas or workspaces.
#pragma once

#include <cstdint>
#include <span>

namespace vorel::ext::group {

// One date's contributors with their groups numbered: group[i] in [0, groups), or -1 for a row
// that takes no part (its result is NaN). How the groups are numbered changes no result; sums
// run left to right in contributor order. `out` may be `x` itself.
struct Numbered {
  std::span<const double> x;
  std::span<const int32_t> group;
  size_t groups;
};
using NumberedRule = void (*)(const Numbered& date, std::span<double> out);

void neutralize(const Numbered& date, std::span<double> out);
void group_mean(const Numbered& date, std::span<double> out);
// Within the group: (values below + (values equal + 1) / 2) / group size, as CSRank at the root.
void group_rank(const Numbered& date, std::span<double> out);
// Within the group: (x - mean) / sample standard deviation; NaN for a one-member group or no
// spread, as CSZscore.
void group_zscore(const Numbered& date, std::span<double> out);
// That deviation, from the group's count and squared deviations from its mean; NaN for none.
double zscore_scale(size_t count, double squares);

// The same over args = {x, group keys}: the keys are numbered by value (-0 and +0 are one
// group), a row whose x or key is NaN taking no part.
void by_keys(NumberedRule rule, std::span<const std::span<const double>> args,
             std::span<double> out);

// args = {y, x1, ..., xk}: y minus its least-squares fit on the x's with an intercept, over the
// rows where none is NaN; those rows get NaN, and every row is NaN when fewer than k + 1 rows
// remain. Collinear regressors are dropped, so the residual is y's distance from the span of
// the intercept and the x's whatever their rank. On one regressor its steps are LineFit's
// (core/operator/line_fit.h).
void residual(std::span<const std::span<const double>> args, std::span<double> out);

}  // namespace vorel::ext::group
