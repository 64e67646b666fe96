// User operators: the call's arguments are read once per instrument (series in place, window and
// parameters as scalars) and handed to the compiled function in one call; cross-sections are
// applied date by date by the evaluator, like the group operators.
#include "ext/user/user_ops.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "ext/common.h"

namespace vorel::ext {
namespace {

bool has_window(UserKind kind) { return kind == UserKind::Window || kind == UserKind::PairWindow; }

// Expression arguments before the parameters: the series, then the window if any.
size_t leading(const UserOperatorEntry& entry) { return entry.series + (has_window(entry.kind) ? 1 : 0); }

std::string signature(const UserOperatorEntry& entry) {
  std::string text = entry.name + "(";
  if (entry.series == 1) text += "$x";
  for (uint32_t i = 0; entry.series > 1 && i < entry.series; ++i)
    text += (i ? ", $x" : "$x") + std::to_string(i + 1);
  if (has_window(entry.kind)) text += ", window";
  for (size_t i = 0; i < entry.params.size(); ++i) {
    text += ", " + entry.params[i];
    if (entry.defaults[i]) text += "=" + format_number(*entry.defaults[i]);
  }
  return text + ")";
}

Result<void> kernel_status(const UserOperatorEntry& entry, int64_t status) {
  if (status == 0) return {};
  if (status < 0)
    return fail(FactorError::eval(fmt::format(
        "user operator '{}' returned a result whose length is not that of its input", entry.name)));
  if (entry.kind == UserKind::CrossSection)
    return fail(FactorError::eval(fmt::format("user operator '{}' raised an exception", entry.name)));
  return fail(FactorError::eval(
      fmt::format("user operator '{}' raised an exception at row {}", entry.name, status - 1)));
}

class UserOperator final : public CustomOperator, public DateCrossSection {
 public:
  UserOperator(std::shared_ptr<const UserOperatorEntry> entry, std::optional<int32_t> window)
      : entry_(std::move(entry)), literal_window_(window) {}

  Result<Value> compute(const OperatorContext& ctx, std::span<const Value> args) const override {
    const UserOperatorEntry& s = *entry_;
    const size_t rows = ctx.data.rows();
    std::vector<std::vector<double>> scratch(s.series);
    std::vector<const double*> inputs(s.series);
    for (uint32_t k = 0; k < s.series; ++k) {
      const std::span<const double> x = as_series(arg(args, k), scratch[k]);
      check_same_length(rows, x.size());
      inputs[k] = x.data();
    }
    int64_t window = 0;
    if (has_window(s.kind)) {
      auto w = read_window(arg(args, s.series));
      if (!w) return fail(std::move(w.error()));
      window = *w;
    }
    auto params = read_params(args);
    if (!params) return fail(std::move(params.error()));
    std::vector<double> out(rows, kNaN);
    if (s.kind == UserKind::CrossSection) {
      // Without a workspace every row is a cross-section of its own.
      std::vector<const double*> row(s.series);
      for (size_t r = 0; r < rows; ++r) {
        for (uint32_t k = 0; k < s.series; ++k) row[k] = inputs[k] + r;
        if (s.kernel(row.data(), 1, params->data(), 0, out.data() + r) != 0) out[r] = kNaN;
      }
      return Value::array(std::move(out));
    }
    if (rows > 0) {
      const int64_t status = s.kernel(inputs.data(), static_cast<int64_t>(rows), params->data(),
                                      window, out.data());
      if (auto ok = kernel_status(s, status); !ok) return fail(std::move(ok.error()));
    }
    return Value::array(std::move(out));
  }

  LookPair lookback(std::span<const LookPair> args) const override {
    LookPair out = CustomOperator::lookback(args);
    // A written window widens the history the call needs (a partial window differs).
    if (literal_window_ && *literal_window_ > 1) out.first += *literal_window_ - 1;
    return out;
  }

  const DateCrossSection* date_cross_section() const override {
    return entry_->kind == UserKind::CrossSection ? this : nullptr;
  }

  // One date: args[k][i] is argument k of the date's i-th instrument. A function that raises
  // (or returns a result of another length) leaves the whole date NaN.
  void apply(std::span<const std::span<const double>> args, std::span<double> out) const override {
    const UserOperatorEntry& s = *entry_;
    std::vector<const double*> inputs(s.series);
    for (uint32_t k = 0; k < s.series; ++k) inputs[k] = args[k].data();
    std::vector<double> params(s.params.size());
    for (size_t i = 0; i < params.size(); ++i) {
      const size_t at = s.series + i;
      params[i] = at < args.size() && !args[at].empty() ? args[at][0] : s.defaults[i].value_or(kNaN);
    }
    if (s.kernel(inputs.data(), static_cast<int64_t>(out.size()), params.data(), 0, out.data()) != 0)
      std::fill(out.begin(), out.end(), kNaN);
  }

 private:
  Result<std::vector<double>> read_params(std::span<const Value> args) const {
    const UserOperatorEntry& s = *entry_;
    std::vector<double> params(s.params.size());
    for (size_t i = 0; i < params.size(); ++i) {
      const size_t at = leading(s) + i;
      if (at >= args.size()) {
        params[i] = s.defaults[i].value_or(kNaN);
        continue;
      }
      auto v = param_at(args[at]);
      if (!v) return fail(std::move(v.error()));
      params[i] = *v;
    }
    return params;
  }

  std::shared_ptr<const UserOperatorEntry> entry_;
  std::optional<int32_t> literal_window_;
};

// The call is checked when it is compiled: every argument an expression, as many as the
// function takes (parameters with a default may be left out).
Result<std::unique_ptr<CustomOperator>> make_user_operator(std::string_view name,
                                                           std::span<const OperatorArg> args) {
  std::shared_ptr<const UserOperatorEntry> entry = find_user_operator(name);
  if (!entry) return fail(FactorError::argument(std::string(name), "no such user operator"));
  for (const OperatorArg& a : args)
    if (a.kind != 0)
      return fail(FactorError::argument(
          entry->name, fmt::format("argument {} must be an expression, not a string", a.position)));
  const size_t most = leading(*entry) + entry->params.size();
  size_t least = most;
  while (least > leading(*entry) && entry->defaults[least - leading(*entry) - 1]) --least;
  if (args.size() < least || args.size() > most) {
    const std::string expected =
        least == most ? std::to_string(most) : fmt::format("{} to {}", least, most);
    return fail(FactorError::argument(
        entry->name, fmt::format("takes {} arguments ({}), got {}", expected, signature(*entry),
                                args.size())));
  }
  std::optional<int32_t> window;
  if (has_window(entry->kind)) {
    const OperatorArg& w = args[entry->series];
    if (w.number && std::isfinite(*w.number) && *w.number >= 0)
      window = static_cast<int32_t>(std::min(*w.number, 2147483647.0));
  }
  return std::unique_ptr<CustomOperator>(std::make_unique<UserOperator>(std::move(entry), window));
}

}  // namespace

void register_user_operator(UserOperatorEntry entry) {
  entry.factory = make_user_operator;
  put_user_operator(std::make_shared<const UserOperatorEntry>(std::move(entry)));
}

}  // namespace vorel::ext
