// Per-date rules of the group cross-sections and the cross-sectional residual: each takes one
// date's contributions (argument k of contributor i at args[k][i]) and writes every
// contributor's result. Pure functions: no knowledge of values, formulas or workspaces.
#pragma once

#include <span>

namespace vorel::ext::group {

// args = {x, group}. Rows whose x or group is NaN take no part and get NaN; groups are compared
// by value (-0 and +0 are one group). Sums run left to right in contributor order.
void neutralize(std::span<const std::span<const double>> args, std::span<double> out);
void group_mean(std::span<const std::span<const double>> args, std::span<double> out);
// Within the group: (values below + (values equal + 1) / 2) / group size, as CSRank at the root.
void group_rank(std::span<const std::span<const double>> args, std::span<double> out);
// Within the group: (x - mean) / sample standard deviation; NaN for a one-member group or no
// spread, as CSZscore.
void group_zscore(std::span<const std::span<const double>> args, std::span<double> out);

// args = {y, x1, ..., xk}: y minus its least-squares fit on the x's with an intercept, over the
// rows where none is NaN; those rows get NaN, and every row is NaN when fewer than k + 1 rows
// remain. Collinear regressors are dropped, so the residual is y's distance from the span of
// the intercept and the x's whatever their rank.
void residual(std::span<const std::span<const double>> args, std::span<double> out);

}  // namespace vorel::ext::group
