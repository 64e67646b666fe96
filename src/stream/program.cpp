#include "stream/program.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

#include "core/node/cross_section.h"
#include "core/node/elementwise.h"
#include "core/operator/builtins.h"
#include "core/unicode.h"

namespace vorel::stream {

namespace {

constexpr char kMagic[4] = {'V', 'F', 'S', 'P'};

// The carried kernel of a window node, as carry_bank.h names it (its built-in row's name), or
// null; Skew and Kurt have no carried form.
const char* kernel_name(const ExprNode& n) {
  if (n.kind != NodeKind::Window) return nullptr;
  const std::string_view name = window_row(n).name;
  return name == "Skew" || name == "Kurt" ? nullptr : window_row(n).name;
}

bool element_wise(NodeKind kind) {
  switch (kind) {
    case NodeKind::Number:
    case NodeKind::Bool:
    case NodeKind::Field:
    case NodeKind::Arith:
    case NodeKind::Compare:
    case NodeKind::Logic:
    case NodeKind::Neg:
    case NodeKind::Not:
    case NodeKind::Abs:
    case NodeKind::Log:
    case NodeKind::Log1p:
    case NodeKind::Exp:
    case NodeKind::Sqrt:
    case NodeKind::Sign:
    case NodeKind::If: return true;
    default: return false;
  }
}

bool is_cross_section(NodeKind kind) { return kind == NodeKind::CS || kind == NodeKind::CSScale; }

// The carried bank of a window node, or an error saying why it has none.
Result<std::unique_ptr<CarryBank>> bank_for(const ExprNode& n) {
  const char* kind = kernel_name(n);
  if (kind == nullptr) return fail(FactorError::eval("not a window kernel"));
  if (window_row(n).lookback == Lookback::EmaSpan) {
    if (!(n.number > 0)) return fail(FactorError::argument(kind, "span is not positive"));
    return CarryBank::make(kind, 0, n.number);
  }
  if (n.window <= 0) return fail(FactorError::argument(kind, "window is not positive"));
  return CarryBank::make(kind, n.window, std::string_view(kind) == "Quantile" ? n.number : 0.0);
}

std::string field_name(const ExprNode& n) {
  std::string_view name = unicode::trim_white_space(n.text);
  if (name.starts_with("$$")) name.remove_prefix(2);
  else if (name.starts_with("$")) name.remove_prefix(1);
  return std::string(unicode::trim_white_space(name));
}

// Row truth as element-wise nodes read it: non-zero and not NaN.
inline bool truth(double v) { return v != 0.0 && v == v; }

template <class T>
void put(std::string& out, T v) {
  out.append(reinterpret_cast<const char*>(&v), sizeof v);
}

}  // namespace

bool can_carry(const CompiledExpr& expr, std::string* why) {
  for (const ExprNode& n : expr.nodes) {
    if (element_wise(n.kind) && !(n.kind == NodeKind::Field && n.boolean)) continue;
    if (is_cross_section(n.kind)) continue;
    if (kernel_name(n) != nullptr && bank_for(n)) continue;
    if (why != nullptr) *why = fmt::format("node kind {} cannot be carried", node_kind_name(n));
    return false;
  }
  return true;
}

bool has_cross_section(const CompiledExpr& expr) {
  return std::any_of(expr.nodes.begin(), expr.nodes.end(),
                     [](const ExprNode& n) { return is_cross_section(n.kind); });
}

Result<std::unique_ptr<Program>> Program::make(
    std::vector<std::shared_ptr<const CompiledExpr>> formulas) {
  std::unique_ptr<Program> program(new Program());
  for (size_t k = 0; k < formulas.size(); ++k) {
    const CompiledExpr& expr = *formulas[k];
    std::string why;
    if (!can_carry(expr, &why))
      return fail(FactorError::eval(fmt::format("formula {} ({}): {}", k, expr.formula, why)));
    std::unordered_map<NodeIndex, uint32_t> seen;
    const ExprNode& root = expr.nodes.at(expr.root);
    // A cross-section at the root ranks each date's values as the batch root step does; one
    // below the root as a nested node.
    const bool root_cross = is_cross_section(root.kind);
    auto step = program->add(expr, root_cross ? root.children[0] : expr.root, seen);
    if (!step) return fail(step.error());
    program->roots_.push_back(*step);
    program->root_cross_.push_back(root_cross ? &root : nullptr);
    program->cross_ = program->cross_ || has_cross_section(expr);
  }
  program->formulas_ = std::move(formulas);
  return program;
}

Result<uint32_t> Program::add(const CompiledExpr& expr, NodeIndex k,
                              std::unordered_map<NodeIndex, uint32_t>& seen) {
  if (auto it = seen.find(k); it != seen.end()) return it->second;
  const ExprNode& n = expr.nodes.at(k);
  Step step;
  step.node = &n;
  const int children = n.kind == NodeKind::Field ? 0 : n.child_count;
  for (int c = 0; c < children; ++c) {
    auto in = add(expr, n.children[c], seen);
    if (!in) return in;
    step.in[c] = *in;
  }
  // The step's key: what it computes and from which steps.
  std::string key;
  put<uint8_t>(key, static_cast<uint8_t>(n.kind));
  put<uint8_t>(key, n.op);
  put<int32_t>(key, n.window);
  put<double>(key, n.number);
  put<uint8_t>(key, n.boolean ? 1 : 0);
  for (int c = 0; c < children; ++c) put<uint32_t>(key, step.in[c]);
  if (n.kind == NodeKind::Field) {
    const std::string name = field_name(n);
    key += name;
    auto at = std::find(fields_.begin(), fields_.end(), name);
    step.field = static_cast<int32_t>(at - fields_.begin());
    if (at == fields_.end()) fields_.push_back(name);
  }
  if (auto it = keys_.find(key); it != keys_.end()) return seen[k] = it->second;
  if (kernel_name(n) != nullptr) {
    auto bank = bank_for(n);
    if (!bank) return fail(bank.error());
    step.bank = std::move(*bank);
  }
  const auto id = static_cast<uint32_t>(steps_.size());
  steps_.push_back(std::move(step));
  keys_.emplace(std::move(key), id);
  return seen[k] = id;
}

void Program::run(uint32_t s, size_t rows) {
  Step& step = steps_[s];
  const ExprNode& n = *step.node;
  double* o = block_.get() + s * rows;
  const double* a = columns_[step.in[0]];
  const double* b = columns_[step.in[1]];
  switch (n.kind) {
    case NodeKind::Number: std::fill_n(o, rows, n.number); break;
    case NodeKind::Bool: std::fill_n(o, rows, n.boolean ? 1.0 : 0.0); break;
    case NodeKind::Arith:
      node::with_arith(n.op, [&](auto f) {
        for (size_t r = 0; r < rows; ++r) o[r] = f(a[r], b[r]);
      });
      break;
    case NodeKind::Compare: {
      auto compare = [&](auto f) {
        for (size_t r = 0; r < rows; ++r) o[r] = f(a[r], b[r]) ? 1.0 : 0.0;
      };
      switch (static_cast<CompareOp>(n.op)) {
        case CompareOp::Gt: compare([](double x, double y) { return x > y; }); break;
        case CompareOp::Ge: compare([](double x, double y) { return x >= y; }); break;
        case CompareOp::Lt: compare([](double x, double y) { return x < y; }); break;
        case CompareOp::Le: compare([](double x, double y) { return x <= y; }); break;
        case CompareOp::Eq: compare([](double x, double y) { return x == y; }); break;
        case CompareOp::Ne: compare([](double x, double y) { return x != y; }); break;
      }
      break;
    }
    case NodeKind::Logic: {
      const bool is_and = static_cast<LogicOp>(n.op) == LogicOp::And;
      for (size_t r = 0; r < rows; ++r)
        o[r] = (is_and ? truth(a[r]) && truth(b[r]) : truth(a[r]) || truth(b[r])) ? 1.0 : 0.0;
      break;
    }
    case NodeKind::Not:
      for (size_t r = 0; r < rows; ++r) o[r] = truth(a[r]) ? 0.0 : 1.0;
      break;
    case NodeKind::If: {
      const double* c = columns_[step.in[2]];
      for (size_t r = 0; r < rows; ++r) o[r] = truth(a[r]) ? b[r] : c[r];
      break;
    }
    case NodeKind::CS:
    case NodeKind::CSScale: std::copy_n(a, rows, o); break;  // ranked by the caller
    default: {
      double (*f)(double) = node::unary_function(n.kind);
      if (f == nullptr) panic(fmt::format("stream step of kind {}", static_cast<int>(n.kind)));
      for (size_t r = 0; r < rows; ++r) o[r] = f(a[r]);
    }
  }
  columns_[s] = o;
}

Result<void> Program::run_bank(Step& step, std::span<const int64_t> instruments, size_t rows) {
  const size_t s = static_cast<size_t>(&step - steps_.data());
  double* o = block_.get() + s * rows;
  const std::span<const double> x(columns_[step.in[0]], rows);
  std::span<const double> y;
  if (step.bank->pairs()) y = {columns_[step.in[1]], rows};
  auto fed = step.bank->feed(instruments, x, y, std::span<double>(o, rows));
  columns_[s] = o;
  return fed;
}

void Program::cross_section(const Step& step, std::span<const uint32_t> by_date,
                            std::span<const uint32_t> date_ends, double* column) {
  std::vector<double> values;
  std::vector<int64_t> rows;
  size_t start = 0;
  for (const uint32_t end : date_ends) {
    values.clear();
    rows.clear();
    for (size_t j = start; j < end; ++j) {
      values.push_back(column[by_date[j]]);
      rows.push_back(by_date[j]);  // one row per instrument and date
    }
    cs::apply_nested(*step.node, rows, values);
    for (size_t j = start; j < end; ++j) column[by_date[j]] = values[j - start];
    start = end;
  }
}

Result<void> Program::update(std::span<const int64_t> instruments,
                             std::span<const int64_t> dates,
                             std::span<const double* const> fields, std::span<double> out) {
  const size_t rows = instruments.size();
  if (dates.size() != rows || fields.size() != fields_.size() ||
      out.size() != roots_.size() * rows)
    return fail(FactorError::eval("stream rows, dates, fields and results differ in size"));
  // Rows in date order, each date's rows in their given (instrument) order.
  std::vector<uint32_t> by_date, date_ends;
  if (cross_) {
    by_date.resize(rows);
    std::iota(by_date.begin(), by_date.end(), 0u);
    std::stable_sort(by_date.begin(), by_date.end(),
                     [&](uint32_t p, uint32_t q) { return dates[p] < dates[q]; });
    for (size_t j = 1; j <= rows; ++j)
      if (j == rows || dates[by_date[j]] != dates[by_date[j - 1]])
        date_ends.push_back(static_cast<uint32_t>(j));
  }
  // Each step's values on the new rows, for this update only (fields are read in place).
  block_.reset(new double[steps_.size() * rows]);  // written before it is read
  columns_.assign(steps_.size(), nullptr);
  struct Release {
    Program* p;
    ~Release() {
      p->block_.reset();
      p->columns_ = {};
    }
  } release{this};
  for (uint32_t s = 0; s < steps_.size(); ++s) {
    Step& step = steps_[s];
    if (step.field >= 0) {
      columns_[s] = fields[static_cast<size_t>(step.field)];
    } else if (step.bank) {
      if (auto fed = run_bank(step, instruments, rows); !fed) {
        rollback();
        return fed;
      }
    } else {
      run(s, rows);
      if (is_cross_section(step.node->kind))
        cross_section(step, by_date, date_ends, block_.get() + s * rows);
    }
  }
  std::vector<double> values;
  std::vector<uint32_t> where;
  for (size_t k = 0; k < roots_.size(); ++k) {
    double* o = out.data() + k * rows;
    std::copy_n(columns_[roots_[k]], rows, o);
    const ExprNode* root = root_cross_[k];
    if (root == nullptr) continue;
    // The date's non-NaN values in instrument order, ranked (or scaled) in place.
    size_t start = 0;
    for (const uint32_t end : date_ends) {
      values.clear();
      where.clear();
      for (size_t j = start; j < end; ++j)
        if (!std::isnan(o[by_date[j]])) {
          values.push_back(o[by_date[j]]);
          where.push_back(by_date[j]);
        }
      start = end;
      if (values.empty()) continue;
      if (root->kind == NodeKind::CSScale) cs::apply_root_scale(root->number, values);
      else cs::apply_root(static_cast<CsOp>(root->op), values);
      for (size_t j = 0; j < where.size(); ++j) o[where[j]] = values[j];
    }
  }
  return {};
}

void Program::commit() {
  for (Step& step : steps_)
    if (step.bank) step.bank->commit();
}

void Program::rollback() {
  for (Step& step : steps_)
    if (step.bank) step.bank->rollback();
}

std::string Program::save() const {
  std::string out(kMagic, sizeof kMagic);
  for (const Step& step : steps_) {
    if (!step.bank) continue;
    const std::string bank = step.bank->save();
    put<uint64_t>(out, bank.size());
    out += bank;
  }
  return out;
}

Result<void> Program::load(std::string_view bytes) {
  auto unfit = [](const char* what) {
    return fail(FactorError::eval(std::string("carried state does not fit: ") + what));
  };
  if (bytes.size() < sizeof kMagic || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0)
    return unfit("not a stream program's state");
  size_t at = sizeof kMagic;
  // Each bank loads into a fresh one first: nothing changes unless every bank fits.
  std::vector<std::unique_ptr<CarryBank>> banks;
  for (const Step& step : steps_) {
    if (!step.bank) continue;
    uint64_t size = 0;
    if (bytes.size() - at < sizeof size) return unfit("truncated");
    std::memcpy(&size, bytes.data() + at, sizeof size);
    at += sizeof size;
    if (size > bytes.size() - at) return unfit("truncated");
    auto bank = bank_for(*step.node);
    if (!bank) return fail(bank.error());
    if (auto loaded = (*bank)->load(bytes.substr(at, size)); !loaded) return fail(loaded.error());
    at += size;
    banks.push_back(std::move(*bank));
  }
  if (at != bytes.size()) return unfit("trailing bytes");
  size_t next = 0;
  for (Step& step : steps_)
    if (step.bank) step.bank = std::move(banks[next++]);
  return {};
}

size_t Program::memory() const {
  size_t total = sizeof(*this);
  for (const Step& step : steps_) {
    total += sizeof(Step);
    if (step.bank) total += step.bank->memory();
  }
  return total;
}

}  // namespace vorel::stream
