// Operator family: group cross-sections. Industry and size neutralisation, group means, ranks
// and z-scores, the cross-sectional residual, and the signed power the formulaic alphas use.
// Listed after the built-in operators. The per-date rules are in ext/group/.
#include <fmt/format.h>

#include <cmath>
#include <memory>
#include <string>
#include <string_view>

#include "ext/declare.h"
#include "ext/families.h"
#include "ext/group/kernels.h"

namespace vorel::ext {
namespace {

using DateRule = void (*)(std::span<const std::span<const double>>, std::span<double>);

// A cross-section over its arguments: the evaluator gathers them across the workspace and
// applies the rule date by date; compute() is the lone-instrument reading (every row a
// cross-section of its own), for callers that evaluate without a workspace. A grouped rule
// (args = {x, group}) also takes its groups already numbered.
class GroupOperator final : public CustomOperator, public DateCrossSection {
 public:
  GroupOperator(group::NumberedRule grouped, Moments moments)
      : grouped_(grouped), moments_(moments) {}
  explicit GroupOperator(DateRule rule, bool line_fit = false) : rule_(rule), line_fit_(line_fit) {}

  Result<Value> compute(const OperatorContext& ctx, std::span<const Value> args) const override {
    std::vector<std::vector<double>> columns;
    for (const Value& v : args) columns.push_back(v.to_float_vector());
    std::vector<double> out(ctx.data.rows(), std::nan(""));
    std::vector<std::span<const double>> row(columns.size());
    for (size_t r = 0; r < out.size(); ++r) {
      for (size_t a = 0; a < columns.size(); ++a) row[a] = {columns[a].data() + r, 1};
      apply(row, {out.data() + r, 1});
    }
    return Value::array(std::move(out));
  }

  const DateCrossSection* date_cross_section() const override { return this; }
  bool reads_group_keys(size_t slot) const override { return grouped_ != nullptr && slot == 1; }
  void apply(std::span<const std::span<const double>> args, std::span<double> out) const override {
    if (grouped_) group::by_keys(grouped_, args, out);
    else rule_(args, out);
  }
  bool numbered() const override { return grouped_ != nullptr; }
  void apply_numbered(std::span<const double> x, std::span<const int32_t> group, size_t groups,
                      std::span<double> out) const override {
    grouped_({x, group, groups}, out);
  }
  Moments moments() const override { return moments_; }
  bool line_fit() const override { return line_fit_; }
  double scale(size_t count, double squares) const override {
    return group::zscore_scale(count, squares);
  }

 private:
  group::NumberedRule grouped_ = nullptr;
  DateRule rule_ = nullptr;
  Moments moments_ = Moments::None;
  bool line_fit_ = false;
};

// Every argument an expression; `min` to `max` of them.
Result<void> check_arguments(std::string_view name, std::span<const OperatorArg> args, size_t min,
                             size_t max) {
  for (const OperatorArg& a : args)
    if (a.kind != 0)
      return fail(FactorError::argument(
          std::string(name), fmt::format("argument {} must be an expression", a.position)));
  if (args.size() < min || args.size() > max) {
    const std::string expected =
        min == max ? std::to_string(min) : fmt::format("at least {}", min);
    return fail(FactorError::argument(
        std::string(name), fmt::format("expects {} arguments, got {}", expected, args.size())));
  }
  return {};
}

// `moments`: how the rule reads its group's count, mean and scale alone, if it does.
template <group::NumberedRule Rule,
          DateCrossSection::Moments moments = DateCrossSection::Moments::None>
Result<std::unique_ptr<CustomOperator>> make_grouped(std::string_view name,
                                                     std::span<const OperatorArg> args) {
  if (auto ok = check_arguments(name, args, 2, 2); !ok) return fail(std::move(ok.error()));
  return std::unique_ptr<CustomOperator>(std::make_unique<GroupOperator>(Rule, moments));
}

using enum DateCrossSection::Moments;

Result<std::unique_ptr<CustomOperator>> make_residual(std::string_view name,
                                                      std::span<const OperatorArg> args) {
  if (auto ok = check_arguments(name, args, 2, kMaxParams); !ok) return fail(std::move(ok.error()));
  return std::unique_ptr<CustomOperator>(std::make_unique<GroupOperator>(group::residual, true));
}

Result<std::vector<double>> signed_power(const ReadArgs& a) {
  const auto x = a.series(0), e = a.series(1);
  std::vector<double> out(x.size());
  for (size_t i = 0; i < x.size(); ++i) {
    const double sign = x[i] > 0.0 ? 1.0 : (x[i] < 0.0 ? -1.0 : (x[i] == 0.0 ? 0.0 : x[i]));
    out[i] = sign * std::pow(std::fabs(x[i]), e[i]);
  }
  return out;
}

const OperatorDecl kGroupRows[] = {
    {"CSNeutralize", "cs", "cross_section",
     "CSNeutralize($x, $group): 截面组内中性化, x 减去同日同组均值 (组为数值代码或文本列, 如行业)",
     {series("x"), series("group")}, nullptr, make_grouped<group::neutralize, Demean>},
    {"CSGroupMean", "cs", "cross_section", "CSGroupMean($x, $group): 截面组内均值",
     {series("x"), series("group")}, nullptr, make_grouped<group::group_mean, Mean>},
    {"CSGroupRank", "cs", "cross_section", "CSGroupRank($x, $group): 截面组内排名 (0,1]",
     {series("x"), series("group")}, nullptr, make_grouped<group::group_rank>},
    {"CSGroupZScore", "cs", "cross_section",
     "CSGroupZScore($x, $group): 截面组内 Z-score (样本标准差, 同 CSZscore)",
     {series("x"), series("group")}, nullptr, make_grouped<group::group_zscore, Standardize>},
    {"CSResidual", "cs", "cross_section",
     "CSResidual($y, $x1, ...): 截面回归残差, y 对各 x 含截距最小二乘拟合后的残差",
     {series("y"), series("x1")}, nullptr, make_residual},
    {"SignedPower", "cs", "cross_section", "SignedPower($x, e): 保号幂 sign(x)·|x|^e",
     {series("x"), series("e")}, signed_power},
};

}  // namespace

void register_groups() { register_appended_family(kGroupRows); }

}  // namespace vorel::ext
