/*
 * Turns declarative operator rows into registered operators and reads their arguments at
 * evaluation. Registration indexes every row by lookup key, and rows without their own factory get
 * declared_factory, which finds the row again and builds a DeclaredOperator. That operator reads
 * once, through ConstantArgs, the scalars its call site fixes by literals or defaults; at every
 * compute, ReadArgs::read fills one slot per parameter and the kernel pulls typed values through
 * accessors that panic on a kind mismatch. call_problem checks argument counts against the
 * declaration and the catalogue signature.
 */
#include "ext/declare.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include "core/operator/registry.h"
#include "ext/common.h"

namespace vorel::ext {

namespace {

const char* kind_name(ParamKind k) {
  switch (k) {
    case ParamKind::None: return "none";
    case ParamKind::Series: return "series";
    case ParamKind::OptionalSeries: return "optional series";
    case ParamKind::Window: return "window";
    case ParamKind::Number: return "number";
    case ParamKind::Period: return "period";
    case ParamKind::Real: return "real";
    case ParamKind::MaType: return "ma_type";
    case ParamKind::NormInt: return "norm_int";
    case ParamKind::NormFloat: return "norm_float";
    case ParamKind::Ignored: return "ignored";
  }
  return "?";
}

// Truncation toward zero into uint64: negative and NaN give 0, 2^64 and above the largest value.
uint64_t truncate_u64(double v) {
  // The negated test sends NaN, zero and negatives to 0; values at 2^64 and above saturate because
  // converting them to uint64 is undefined. 3.7 gives 3.
  if (!(v > 0.0)) return 0;
  if (v >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(v);
}

// Truncation toward zero into int32, saturating; NaN gives 0.
int32_t truncate_i32(double v) {
  if (std::isnan(v)) return 0;
  const double t = std::trunc(v);
  if (t >= 2147483647.0) return std::numeric_limits<int32_t>::max();
  if (t <= -2147483648.0) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(t);
}

// One instance per call site, holding a reference to its registered row, so the row table must
// outlive it; constants are read once at construction, all other arguments on every compute.
class DeclaredOperator final : public CustomOperator {
 public:
  DeclaredOperator(const OperatorDecl& decl, std::span<const OperatorArg> args)
      : decl_(decl), constants_(decl, args) {}

  Result<Value> compute(const OperatorContext& ctx, std::span<const Value> args) const override {
    ReadArgs read(decl_, ctx, args, &constants_);
    // Arguments are read and validated before the kernel runs, so the kernel sees only filled
    // slots; either failure is returned unchanged.
    if (auto ok = read.read(); !ok) return fail(std::move(ok.error()));
    auto out = decl_.kernel(read);
    if (!out) return fail(std::move(out.error()));
    return Value::array(std::move(*out));
  }

 private:
  const OperatorDecl& decl_;
  const ConstantArgs constants_;
};

// Declarations by lookup key. Filled once while the families register (under the registration
// once-flag), read-only afterwards.
std::unordered_map<std::string, const OperatorDecl*>& declarations() {
  // A function-local static is built on first use, so it is ready whichever family registers
  // first.
  static std::unordered_map<std::string, const OperatorDecl*> map;
  return map;
}

Result<std::unique_ptr<CustomOperator>> declared_factory(std::string_view name,
                                                         std::span<const OperatorArg> args) {
  const OperatorDecl* decl = find_declaration(name);
  // Registration adds the declaration under the same lookup key before pushing this factory, so a
  // miss is a programming error and panics rather than returning an error.
  if (!decl) panic(fmt::format("no declaration for operator '{}'", name));
  return make_declared_operator(*decl, args);
}

bool is_scalar(ParamKind k) {
  return k != ParamKind::None && k != ParamKind::Series && k != ParamKind::OptionalSeries &&
         k != ParamKind::Ignored;
}

// Reads the scalar parameter at position i from the written arguments (absent when i is past
// their end).
Result<ParamSlot> read_scalar(const OperatorDecl& decl, size_t i, std::span<const Value> args) {
  // Window and Number are strict: a written value must read, or its error is returned. Period,
  // Real and MaType are lenient: a value that fails to read is replaced by the default (0 for
  // MaType). NormInt and NormFloat report failures with the argument's position.
  const Param& p = decl.params[i];
  const bool present = i < args.size();
  ParamSlot s;
  switch (p.kind) {
    case ParamKind::Window: {
      if (p.has_default && !present) {
        s.i = static_cast<int32_t>(p.fallback);
        break;
      }
      auto w = read_window(arg(args, i));
      if (!w) return fail(std::move(w.error()));
      s.i = *w;
      break;
    }
    case ParamKind::Number: {
      if (p.has_default && !present) {
        s.d = p.fallback;
        break;
      }
      auto v = param_at(arg(args, i));
      if (!v) return fail(std::move(v.error()));
      s.d = *v;
      break;
    }
    case ParamKind::Period: {
      auto v = present ? param_at(args[i]) : Result<double>(p.fallback);
      // Period values truncate toward zero and saturate: 20.9 gives 20, -3 gives 0.
      s.u = v ? truncate_u64(*v) : truncate_u64(p.fallback);
      break;
    }
    case ParamKind::Real: {
      auto v = present ? param_at(args[i]) : Result<double>(p.fallback);
      s.d = v ? *v : p.fallback;
      break;
    }
    case ParamKind::MaType: {
      auto v = present ? param_at(args[i]) : Result<double>(0.0);
      s.raw = v ? truncate_i32(*v) : 0;
      // raw keeps the truncated value for ma_type_as_read while i keeps it only inside 1..8: 3.6
      // gives raw 3 and i 3, 9 gives raw 9 and i 0.
      s.i = (s.raw >= 1 && s.raw <= 8) ? s.raw : 0;
      break;
    }
    case ParamKind::NormInt: {
      if (!present) {
        s.u = truncate_u64(p.fallback);
        break;
      }
      auto v = param_at(args[i]);
      if (!v)
        return fail(FactorError::argument(decl.name,
                                          fmt::format("argument {}: {}", i, v.error().display())));
      // Checked before truncation so that -0.5, which would truncate to 0, is refused; 4.9 is
      // accepted as 4.
      if (!std::isfinite(*v) || *v < 0.0)
        return fail(FactorError::argument(
            decl.name, fmt::format("argument {} must be a finite non-negative number, got {}", i,
                                   format_number(*v))));
      s.u = truncate_u64(*v);
      break;
    }
    case ParamKind::NormFloat: {
      if (!present) {
        s.d = p.fallback;
        break;
      }
      auto v = param_at(args[i]);
      if (!v)
        return fail(FactorError::argument(decl.name,
                                          fmt::format("argument {}: {}", i, v.error().display())));
      s.d = *v;
      break;
    }
    // Reached only when a caller skips the is_scalar filter or the kind switch in read.
    default: panic(fmt::format("{}: argument {} is not a scalar parameter", decl.name, i));
  }
  return s;
}

}  // namespace

ConstantArgs::ConstantArgs(const OperatorDecl& decl, std::span<const OperatorArg> args) {
  // The call site's expression arguments by value position; literals become one-row scalars,
  // which read exactly as the instrument-length scalars the evaluator passes for them.
  std::vector<Value> values;
  std::vector<bool> literal;
  for (const OperatorArg& a : args) {
    if (!a.expr_slot) continue;
    // Arguments without an expression slot take no part. Gaps get non-literal placeholders: a lone
    // literal 10 at slot 2 gives three values, with positions 0 and 1 not fixed.
    const size_t slot = *a.expr_slot;
    if (slot >= values.size()) {
      values.resize(slot + 1, Value::scalar(0.0, 1));
      literal.resize(slot + 1, false);
    }
    if (a.number) {
      values[slot] = Value::scalar(*a.number, 1);
      literal[slot] = true;
    }
  }
  written_ = values.size();
  // Without a description of the site (no arguments at all) nothing is fixed.
  if (written_ == 0) return;
  // A scalar parameter is fixed when its argument is a literal, or when it is absent and either
  // has a default or is of a lenient kind; a written expression, or an absent required Window or
  // Number, is read again at every compute.
  for (size_t i = 0; i < kMaxParams && decl.params[i].kind != ParamKind::None; ++i) {
    const Param& p = decl.params[i];
    if (!is_scalar(p.kind)) continue;
    const bool present = i < values.size();
    // A missing required argument stays a fault of the instrument's call, as before.
    const bool required = !p.has_default && (p.kind == ParamKind::Window || p.kind == ParamKind::Number);
    const bool constant = present ? literal[i] : !required;
    // The Result is kept even when it failed, so a literal that reads badly fails every compute
    // with the same error.
    if (constant) slots_[i].emplace(read_scalar(decl, i, values));
  }
}

ReadArgs::ReadArgs(const OperatorDecl& decl, const OperatorContext& ctx, std::span<const Value> args,
                   const ConstantArgs* constants)
    : decl_(decl), ctx_(ctx), args_(args), constants_(constants) {}

Result<void> ReadArgs::read() {
  for (size_t i = 0; i < kMaxParams; ++i) {
    const Param& p = decl_.params[i];
    switch (p.kind) {
      // The first None ends the parameter list; later positions are never read.
      case ParamKind::None: return {};
      case ParamKind::Ignored: break;
      case ParamKind::Series: slots_[i].s = as_series(arg(args_, i), scratch_[i]); break;
      case ParamKind::OptionalSeries:
        if (has(i)) slots_[i].s = as_series(args_[i], scratch_[i]);
        break;
      default: {
        const Result<ParamSlot>* fixed = constants_ ? constants_->at(i, args_.size()) : nullptr;
        // An instrument without rows cannot read even a constant: its read fails as before.
        if (fixed && (!has(i) || args_[i].len() > 0)) {
          if (!*fixed) return fail(FactorError(fixed->error()));
          slots_[i] = **fixed;
          break;
        }
        auto got = read_scalar(decl_, i, args_);
        if (!got) return fail(std::move(got.error()));
        slots_[i] = *got;
        break;
      }
    }
  }
  return {};
}

const ParamSlot& ReadArgs::slot(size_t i, ParamKind want) const {
  // Besides equal kinds, two widenings are allowed: series() reads an OptionalSeries, and number()
  // reads Real and NormFloat. Any other mismatch, or an index past kMaxParams, panics as a kernel
  // bug.
  const ParamKind got = i < kMaxParams ? decl_.params[i].kind : ParamKind::None;
  const bool ok = got == want || (want == ParamKind::Series && got == ParamKind::OptionalSeries) ||
                  (want == ParamKind::Number &&
                   (got == ParamKind::Real || got == ParamKind::NormFloat));
  if (!ok)
    panic(fmt::format("{}: argument {} is declared as {}, read as {}", decl_.name, i,
                      kind_name(got), kind_name(want)));
  return slots_[i];
}

std::span<const double> ReadArgs::series(size_t i) const { return slot(i, ParamKind::Series).s; }
int32_t ReadArgs::window(size_t i) const { return slot(i, ParamKind::Window).i; }
double ReadArgs::number(size_t i) const { return slot(i, ParamKind::Number).d; }
uint64_t ReadArgs::period(size_t i) const { return slot(i, ParamKind::Period).u; }
double ReadArgs::real(size_t i) const { return slot(i, ParamKind::Real).d; }
int32_t ReadArgs::ma_type(size_t i) const { return slot(i, ParamKind::MaType).i; }
int32_t ReadArgs::ma_type_as_read(size_t i) const { return slot(i, ParamKind::MaType).raw; }
uint64_t ReadArgs::count(size_t i) const { return slot(i, ParamKind::NormInt).u; }

size_t ReadArgs::length() const {
  // The first Series parameter sets the length, and optional series are skipped; a row without
  // one, such as TSSequence, takes the context's row count.
  for (size_t i = 0; i < kMaxParams && decl_.params[i].kind != ParamKind::None; ++i)
    if (decl_.params[i].kind == ParamKind::Series) return slots_[i].s.size();
  return ctx_.data.rows();
}

namespace {
ParamRole role_of(ParamKind kind) {
  switch (kind) {
    case ParamKind::None: return ParamRole::None;
    case ParamKind::Series:
    case ParamKind::OptionalSeries: return ParamRole::Series;
    case ParamKind::Window:
    case ParamKind::Period:
    case ParamKind::MaType:
    case ParamKind::NormInt: return ParamRole::Integer;
    case ParamKind::Number:
    case ParamKind::Real:
    case ParamKind::NormFloat: return ParamRole::Real;
    case ParamKind::Ignored: return ParamRole::Unread;
  }
  return ParamRole::None;
}

DeclaredParams declared(const ParamList& params) {
  DeclaredParams out{};
  // A parameter counts as optional when it has a default or is an optional series; roles collapse
  // kinds, so Window, Period, MaType and NormInt all appear as Integer.
  for (size_t i = 0; i < kMaxParams && i < out.size(); ++i)
    out[i] = {role_of(params[i].kind), params[i].name,
              params[i].has_default || params[i].kind == ParamKind::OptionalSeries,
              params[i].fallback};
  return out;
}

void register_rows(std::span<const OperatorDecl> rows, void (*push)(const OperatorRegistration*)) {
  // One record is allocated per row and never freed, matching the registry list that keeps
  // pointing at it.
  for (const OperatorDecl& row : rows) {
    // Registration records live for the process, like the list that points at them.
    auto* reg = new OperatorRegistration{row.name, row.factory ? row.factory : declared_factory,
                                         row.kind, row.category, row.description,
                                         declared(row.params)};
    // emplace keeps the first declaration when two rows map to the same lookup key, while both
    // registrations are still pushed.
    declarations().emplace(operator_lookup_key(row.name), &row);
    push(reg);
  }
}
}  // namespace

void register_family(std::span<const OperatorDecl> rows) { register_rows(rows, push_registration); }

void register_appended_family(std::span<const OperatorDecl> rows) {
  register_rows(rows, push_appended_registration);
}

const OperatorDecl* find_declaration(std::string_view name) {
  const auto& map = declarations();
  auto it = map.find(operator_lookup_key(name));
  return it == map.end() ? nullptr : it->second;
}

std::unique_ptr<CustomOperator> make_declared_operator(const OperatorDecl& decl,
                                                       std::span<const OperatorArg> args) {
  return std::make_unique<DeclaredOperator>(decl, args);
}

namespace {

// The signature at the head of a catalogue description, "TSIv($logret, window)", with the
// number of arguments it lists (SIZE_MAX when it ends in "...").
std::pair<std::string_view, size_t> described_signature(std::string_view description) {
  // Trace: "TSCorr($x, $y, window): ..." gives list "$x, $y, window", count 1 + 2 commas = 3, and
  // signature "TSCorr($x, $y, window)". A description without both parentheses gives an empty
  // signature and 0.
  const size_t open = description.find('(');
  const size_t close = description.find(')', open == std::string_view::npos ? 0 : open);
  if (open == std::string_view::npos || close == std::string_view::npos) return {{}, 0};
  const std::string_view list = description.substr(open + 1, close - open - 1);
  if (list.find("...") != std::string_view::npos)
    return {description.substr(0, close + 1), std::numeric_limits<size_t>::max()};
  // A list of only spaces counts 0 arguments; otherwise the count is the commas plus one.
  size_t count = list.find_first_not_of(' ') == std::string_view::npos ? 0 : 1;
  for (char c : list) count += c == ',';
  return {description.substr(0, close + 1), count};
}

std::string arguments(size_t n) { return n == 1 ? "1 argument" : fmt::format("{} arguments", n); }

}  // namespace

std::optional<std::string> call_problem(std::string_view name,
                                        std::span<const std::optional<double>> literals) {
  const OperatorDecl* decl = find_declaration(name);
  // Rows with their own factory, and undeclared names, are not checked here.
  if (!decl || decl->factory) return std::nullopt;
  size_t declared = 0, required = 0;
  for (const Param& p : decl->params) {
    if (p.kind == ParamKind::None) break;
    ++declared;
    const bool needed = p.kind == ParamKind::Series ||
                        ((p.kind == ParamKind::Window || p.kind == ParamKind::Number) &&
                         !p.has_default);
    // required ends as the 1-based position of the last needed parameter, so defaulted parameters
    // before it count as required too.
    if (needed) required = declared;
  }
  // The catalogue may list parameters the kernel leaves unread; a call may still write them.
  const auto [signature, described] = described_signature(decl->description);
  const size_t most = std::max(declared, described);
  const size_t count = literals.size();
  // Trace for TSPercentile: x, p and a defaulted window give required 2, declared 3 and described
  // 3; a one-argument call returns "TSPercentile takes 2 to 3 arguments, as in TSPercentile($x, p,
  // window); this call gives 1".
  if (count < required || count > most) {
    const std::string takes =
        most == std::numeric_limits<size_t>::max() ? "at least " + arguments(required)
        : required == most                         ? arguments(most)
                                                   : fmt::format("{} to {} arguments", required, most);
    return fmt::format("{} takes {}, as in {}; this call gives {}", decl->name, takes,
                       signature.empty() ? std::string_view(decl->name) : signature, count);
  }
  // Bounds written in the wrong order fail on the first value of every instrument.
  if (std::string_view(decl->name) == "CSClip" && count >= 3 && literals[1] && literals[2] &&
      !(*literals[1] <= *literals[2]))
    return fmt::format("CSClip takes its bounds in order, as in {}; this call gives lower {} and "
                       "upper {}", signature, format_number(*literals[1]),
                       format_number(*literals[2]));
  // Reached when the count fits and the CSClip bounds are in order; that test compares literal
  // bounds only, and its negated form also refuses a NaN bound.
  return std::nullopt;
}

}  // namespace vorel::ext
