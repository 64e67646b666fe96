// One way to declare an extension operator: a row {name, kind, category, description, declared
// parameters, kernel}. One generic adapter reads and checks the declared parameters by position,
// in declaration order (the first failing read ends the call with its error), materialises the
// series arguments and calls the kernel with what it read.
//
//   const OperatorDecl kRows[] = {
//       {"TSIv", "ts", "volatility", "TSIv($logret, window): ...",
//        {series("x"), window("window")}, call_xw<ts_iv>},
//   };
//   void register_foundation() { register_family(kRows); }
//
// Parameter kinds and how they read the expression argument at their position:
//   series(name)          as_series; a missing argument is a fault of the call site (a panic)
//   optional_series(name) as_series when present, an empty span when absent (see ReadArgs::has)
//   window(name[, def])   read_window; without a default a missing argument panics
//   number(name[, def])   param_at; without a default a missing argument panics
//   period(name, def)     indicator period: absent or failed read -> def; else truncated toward
//                         zero to uint64 (negative and NaN -> 0, +inf -> the largest value)
//   real(name, def)       indicator float: absent or failed read -> def; else the value as read
//   ma_type(name)         moving-average code: absent or failed read -> 0; else truncated to
//                         int32, anything outside 1..8 -> 0 (ma_type_as_read keeps the raw value)
//   norm_int(name, def)   normaliser integer: absent -> def; a failed read fails with
//                         "argument {}: {}"; NaN, infinities and negatives (but -0) fail with
//                         "argument {} must be a finite non-negative number, got {}"; else
//                         truncated toward zero to uint64, saturating. Operator text: the row's
//                         name. Read back with count(i).
//   norm_float(name, def) normaliser float: absent -> def; a failed read fails with
//                         "argument {}: {}" (operator text: the row's name); else as read.
//   ignored(name)         a position no reader touches (keeps the later positions aligned)
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/operator/custom_operator.h"
#include "core/value.h"

namespace vorel::ext {

enum class ParamKind : uint8_t {
  None,  // end of the declared list
  Series,
  OptionalSeries,
  Window,
  Number,
  Period,
  Real,
  MaType,
  NormInt,
  NormFloat,
  Ignored,
};

struct Param {
  ParamKind kind = ParamKind::None;
  const char* name = nullptr;
  bool has_default = false;
  double fallback = 0.0;  // the default, when has_default
};

constexpr Param series(const char* name) { return {ParamKind::Series, name, false, 0.0}; }
constexpr Param optional_series(const char* name) { return {ParamKind::OptionalSeries, name, false, 0.0}; }
constexpr Param window(const char* name) { return {ParamKind::Window, name, false, 0.0}; }
constexpr Param window(const char* name, int32_t def) { return {ParamKind::Window, name, true, double(def)}; }
constexpr Param number(const char* name) { return {ParamKind::Number, name, false, 0.0}; }
constexpr Param number(const char* name, double def) { return {ParamKind::Number, name, true, def}; }
constexpr Param period(const char* name, double def) { return {ParamKind::Period, name, true, def}; }
constexpr Param real(const char* name, double def) { return {ParamKind::Real, name, true, def}; }
constexpr Param ma_type(const char* name) { return {ParamKind::MaType, name, true, 0.0}; }
constexpr Param norm_int(const char* name, double def) { return {ParamKind::NormInt, name, true, def}; }
constexpr Param norm_float(const char* name, double def) { return {ParamKind::NormFloat, name, true, def}; }
constexpr Param ignored(const char* name) { return {ParamKind::Ignored, name, true, 0.0}; }

// Most parameters any operator declares (the extended SAR takes 2 series and 8 floats).
inline constexpr size_t kMaxParams = 12;
using ParamList = std::array<Param, kMaxParams>;

struct OperatorDecl;

// One parameter as read: the series, or the scalar in the field its kind uses.
struct ParamSlot {
  std::span<const double> s;
  double d = 0.0;
  uint64_t u = 0;
  int32_t i = 0;
  int32_t raw = 0;
};

// The scalar parameters a call site fixes for the whole call (written as literals, or absent and
// defaulted), read and checked once when the call site is compiled. A failed read is kept and
// reported by every instrument, as a per-instrument read would.
class ConstantArgs {
 public:
  ConstantArgs() = default;
  ConstantArgs(const OperatorDecl& decl, std::span<const OperatorArg> args);

  // The pre-read parameter at position i for a call with `written` expression arguments, or null
  // when it must be read per instrument (a call this object does not describe reads everything).
  const Result<ParamSlot>* at(size_t i, size_t written) const {
    return written == written_ && slots_[i] ? &*slots_[i] : nullptr;
  }

 private:
  std::array<std::optional<Result<ParamSlot>>, kMaxParams> slots_{};
  size_t written_ = 0;
};

// What a kernel receives: the arguments read by declared position. Valid for one compute call;
// series spans point into the argument values or into this object's own scratch.
class ReadArgs {
 public:
  ReadArgs(const OperatorDecl& decl, const OperatorContext& ctx, std::span<const Value> args,
           const ConstantArgs* constants = nullptr);
  ReadArgs(const ReadArgs&) = delete;
  ReadArgs& operator=(const ReadArgs&) = delete;

  // Reads every declared parameter in order; the first failing read is the result.
  Result<void> read();

  std::span<const double> series(size_t i) const;
  int32_t window(size_t i) const;
  double number(size_t i) const;  // number, real, norm_float
  uint64_t period(size_t i) const;
  double real(size_t i) const;
  int32_t ma_type(size_t i) const;
  int32_t ma_type_as_read(size_t i) const;  // before the 1..8 range check
  uint64_t count(size_t i) const;           // norm_int
  // Whether the call wrote an expression argument at position i.
  bool has(size_t i) const { return i < args_.size(); }

  // Row count of the output: the first declared series' length, else the instrument's rows.
  size_t length() const;
  const OperatorContext& context() const { return ctx_; }
  std::span<const Value> values() const { return args_; }
  const OperatorDecl& decl() const { return decl_; }

 private:
  const ParamSlot& slot(size_t i, ParamKind want) const;

  const OperatorDecl& decl_;
  const OperatorContext& ctx_;
  std::span<const Value> args_;
  const ConstantArgs* constants_;
  std::array<ParamSlot, kMaxParams> slots_{};
  std::array<std::vector<double>, kMaxParams> scratch_{};
};

using DeclKernel = Result<std::vector<double>> (*)(const ReadArgs&);

struct OperatorDecl {
  const char* name;
  const char* kind;
  const char* category;
  const char* description;
  ParamList params;
  DeclKernel kernel;
  // Operators that need their own object (a field name held from a string literal) keep their
  // factory; the declared parameters are then documentation only.
  OperatorFactory factory = nullptr;
};

// Pushes the rows onto the registration list in table order; a family's register_<family>()
// calls it once.
void register_family(std::span<const OperatorDecl> rows);
// The same for operators listed after the built-in table, in table order.
void register_appended_family(std::span<const OperatorDecl> rows);

// The declaration registered under a call name (matched as the registry matches), or null.
const OperatorDecl* find_declaration(std::string_view name);

// For up-front checks of a formula (the operator itself reads by position and fails, or ignores
// extra arguments, only when evaluated): what is wrong with a call of `name` whose expression
// arguments are `literals` (each a numeric literal's value, or empty for any other expression),
// such as a wrong argument count (showing the catalogue's signature); nullopt when nothing is,
// or when `name` is not a declared operator.
std::optional<std::string> call_problem(std::string_view name,
                                        std::span<const std::optional<double>> literals);

// The generic operator object of a declared row (what its factory makes for every call site);
// `args` describes the call site, so that its constant parameters are read once.
std::unique_ptr<CustomOperator> make_declared_operator(const OperatorDecl& decl,
                                                       std::span<const OperatorArg> args = {});

// Kernel glue for the common shapes, so a row can name a pure kernel directly.
using SeriesKernel = std::vector<double> (*)(std::span<const double>);
using WindowKernel = std::vector<double> (*)(std::span<const double>, int32_t);
using PairWindowKernel = std::vector<double> (*)(std::span<const double>, std::span<const double>,
                                                 int32_t);

// (x)
template <SeriesKernel F>
Result<std::vector<double>> call_x(const ReadArgs& a) {
  return F(a.series(0));
}
// (x, window)
template <WindowKernel F>
Result<std::vector<double>> call_xw(const ReadArgs& a) {
  return F(a.series(0), a.window(1));
}
// (x, y, window)
template <PairWindowKernel F>
Result<std::vector<double>> call_xyw(const ReadArgs& a) {
  return F(a.series(0), a.series(1), a.window(2));
}
// Element-wise map of x through F.
template <double (*F)(double)>
Result<std::vector<double>> map_x(const ReadArgs& a) {
  const std::span<const double> x = a.series(0);
  std::vector<double> out(x.size());
  for (size_t i = 0; i < x.size(); ++i) out[i] = F(x[i]);
  return out;
}

}  // namespace vorel::ext
