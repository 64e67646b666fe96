// The contract of registered (extension) operators: their registration record, the argument
// descriptors their factories receive, and the operator object the evaluator calls.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/expr.h"
#include "core/operator/params.h"
#include "core/panel.h"
#include "core/value.h"

namespace vorel {

struct OperatorArg {
  std::optional<uint32_t> expr_slot;  // index into compute()'s value list; absent for strings
  std::optional<double> number;       // numeric literal (a negated literal counts)
  std::optional<std::string> string;  // quoted string literal
  uint32_t position = 0;              // 0-based position in the written call
  uint8_t kind = 0;                   // 0 = expression, 1 = string literal
  std::optional<bool> boolean;        // true / false literal
};

struct OperatorContext {
  const FactorData& data;
  const Workspace* workspace;
  bool single_precision;
};

using LookPair = std::pair<int32_t, int32_t>;  // (lookback, lookahead)

// The rule of an operator that compares instruments date by date over several arguments (group
// neutralisation, residuals). The evaluator gathers, for one date, every instrument of the
// workspace with a row there (its last row at that date), in symbol order.
class DateCrossSection {
 public:
  virtual ~DateCrossSection() = default;
  // args[k][i]: argument k of the date's i-th instrument, NaN included; out[i]: its result.
  virtual void apply(std::span<const std::span<const double>> args,
                     std::span<double> out) const = 0;
  // Rules over an x and group keys (args = {x, keys}) may also take the keys already numbered:
  // group[i] in [0, groups), or -1 for a row that takes no part. The same results as apply();
  // `out` may be `x` itself.
  virtual bool numbered() const { return false; }
  virtual void apply_numbered(std::span<const double> x, std::span<const int32_t> group,
                              size_t groups, std::span<double> out) const {}
  // Numbered rules whose result at a row depends only on its x and its group's moments: the
  // count, the mean (the sum in contributor order over the count) and, to standardise, a scale
  // from the count and the squared deviations from the mean summed in contributor order. The
  // evaluator may then sum each date's groups straight from the instruments' rows.
  enum class Moments { None, Mean, Demean, Standardize };
  virtual Moments moments() const { return Moments::None; }
  // Standardize: the result is (x - mean) / scale(count, squares), NaN where that is NaN.
  virtual double scale(size_t count, double squares) const {
    return std::numeric_limits<double>::quiet_NaN();
  }
  // Rules whose result over two arguments {y, x} is y's residual on x through LineFit's
  // steps (core/operator/line_fit.h): the evaluator may then take each date's sums straight
  // from the instruments' rows.
  virtual bool line_fit() const { return false; }
};

class CustomOperator {
 public:
  virtual ~CustomOperator() = default;
  virtual Result<Value> compute(const OperatorContext& ctx, std::span<const Value> args) const = 0;
  // Every operator combines its arguments' requirements the same way: element-wise maximum.
  virtual LookPair lookback(std::span<const LookPair> args) const;
  virtual void required_fields(std::set<std::string>& fields) const {}
  // Operators that compare instruments give their per-date rule; the evaluator then gathers
  // their arguments across the workspace instead of calling compute().
  virtual const DateCrossSection* date_cross_section() const { return nullptr; }
  // Whether the expression argument at `slot` is read as group keys: a field it names may then
  // be a text column of the table, read as one code per distinct label.
  virtual bool reads_group_keys(size_t slot) const { return false; }
};

using OperatorFactory = Result<std::unique_ptr<CustomOperator>> (*)(std::string_view name,
                                                                   std::span<const OperatorArg> args);

struct OperatorRegistration {
  const char* name;
  OperatorFactory factory;
  const char* kind;
  const char* category;
  const char* description;
  DeclaredParams params = {};
};

// Payload of a CustomCall node.
struct CustomCallSpec {
  std::string name;                  // lookup key: lower-cased part after the last '.'
  std::vector<NodeIndex> args;       // expression arguments in written order
  // The string literals among the written arguments, with their positions: with the name and
  // the expression arguments, what the factory made the operator from.
  std::vector<std::pair<uint32_t, std::string>> strings;
  // Shared by the compiled forms that hold the same call (a compiled plan's merged graph).
  std::shared_ptr<const CustomOperator> op;
};

// The process-wide registration list. Families push their records once, in a fixed order;
// `registrations()` yields the most recently registered first.
void push_registration(const OperatorRegistration* registration);
std::vector<const OperatorRegistration*> registrations();
// Operators added after the built-in table: listed after it, in registration order.
void push_appended_registration(const OperatorRegistration* registration);
std::vector<const OperatorRegistration*> appended_registrations();

// Factory for the stateless operators: ignores its input and makes a fresh T.
template <class T>
Result<std::unique_ptr<CustomOperator>> make_stateless(std::string_view, std::span<const OperatorArg>) {
  return std::unique_ptr<CustomOperator>(std::make_unique<T>());
}

}  // namespace vorel
