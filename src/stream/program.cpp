/*
 * Evaluates a set of compiled formulas on a live stream of new rows, carrying each running-window
 * kernel's state from one update to the next. Program::make merges every formula's nodes into one
 * list of steps in which identical subtrees are shared, then gives each step a round: one more
 * than its inputs' round after a kernel or a cross-section. update() fills each step's column
 * round by round (element-wise steps, then the kernel bank, then per-date cross-sections) and
 * copies each root's column out. The kernel bank's changes stay pending until commit() or
 * rollback().
 */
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

// The carried kernel of a window node, as carry_bank.h names it (its built-in row's name), or
// null; Skew and Kurt have no carried form.
const char* kernel_name(const ExprNode& n) {
  // Any node that is not a Window node has no carried kernel, whatever its name.
  if (n.kind != NodeKind::Window) return nullptr;
  const std::string_view name = window_row(n).name;
  // Returns the built-in row's own pointer rather than the string_view, so the name outlives this
  // call.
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

// A window node's kernel as CarriedKernel::make takes it, or an error saying why it has none.
struct KernelArgs {
  const char* kind;
  int32_t window;
  double span;
};
// EMA-like kernels carry no window (0) and take their span from the node's number. Quantile passes
// the node's number as `span`. Every other kernel gets span 0.
Result<KernelArgs> kernel_args(const ExprNode& n) {
  const char* kind = kernel_name(n);
  if (kind == nullptr) return fail(FactorError::eval("not a window kernel"));
  if (window_row(n).lookback == Lookback::EmaSpan) {
    // Written as !(x > 0) so that a NaN span is refused as well as zero or a negative span.
    if (!(n.number > 0)) return fail(FactorError::argument(kind, "span is not positive"));
    return KernelArgs{kind, 0, n.number};
  }
  if (n.window <= 0) return fail(FactorError::argument(kind, "window is not positive"));
  return KernelArgs{kind, n.window, std::string_view(kind) == "Quantile" ? n.number : 0.0};
}

// A window node counts as carriable only when the bank can actually build its kernel, not merely
// when it names one.
bool carriable(const ExprNode& n) {
  auto args = kernel_args(n);
  return args && CarriedKernel::make(args->kind, args->window, args->span).has_value();
}

// Strips a leading "$$" or "$" and the white space around it, so " $$close " and "$close" both
// give the field "close".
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

// Checks every node in expr.nodes, reachable from the root or not. A boolean Field is not passed
// as element-wise, and it is not a carriable window either, so any formula with one is refused.
bool can_carry(const CompiledExpr& expr, std::string* why) {
  for (const ExprNode& n : expr.nodes) {
    if (element_wise(n.kind) && !(n.kind == NodeKind::Field && n.boolean)) continue;
    if (is_cross_section(n.kind)) continue;
    if (carriable(n)) continue;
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
    // The root cross-section gets no step of its own. Its child becomes the formula's root, and
    // update() ranks that child's column per date afterwards.
    auto step = program->add(expr, root_cross ? root.children[0] : expr.root, seen);
    if (!step) return fail(step.error());
    program->roots_.push_back(*step);
    program->root_cross_.push_back(root_cross ? &root : nullptr);
    program->cross_ = program->cross_ || has_cross_section(expr);
  }
  program->formulas_ = std::move(formulas);
  // Rounds: each kernel and cross-section steps once the values it reads are known.
  for (Step& step : program->steps_) {
    const ExprNode& n = *step.node;
    // Field steps are leaves here, as in add(), whatever child_count they hold.
    const int children = n.kind == NodeKind::Field ? 0 : n.child_count;
    int known = 0;
    for (int c = 0; c < children; ++c) known = std::max(known, program->steps_[step.in[c]].known);
    step.round = known;
    step.known = known;
    if (kernel_name(n) != nullptr) {
      auto args = kernel_args(n);
      if (!args) return fail(args.error());
      // The bank is told which steps feed the kernel and in which round it steps. Its output
      // becomes known one round later.
      auto kernel = program->records_.add(args->kind, args->window, args->span, step.in[0],
                                          step.in[1], known);
      if (!kernel) return fail(kernel.error());
      step.kernel = static_cast<int32_t>(*kernel);
      step.known = known + 1;
    } else if (is_cross_section(n.kind)) {
      step.known = known + 1;
    }
    program->rounds_ = std::max(program->rounds_, step.known);
  }
  program->kernel_out_.assign(program->steps_.size(), nullptr);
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
  // The key packs kind, op, window, number, the boolean flag and the child step ids, plus the
  // field name for a Field. So Mean($close, 5) written in two formulas maps to one step.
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
    // Taken before the push, so a new name's index is the size before it is appended.
    step.field = static_cast<int32_t>(at - fields_.begin());
    if (at == fields_.end()) fields_.push_back(name);
  }
  // On a match the new step is dropped, but its children's steps stay. `seen` remembers the result
  // so the node is not keyed again.
  if (auto it = keys_.find(key); it != keys_.end()) return seen[k] = it->second;
  const auto id = static_cast<uint32_t>(steps_.size());
  steps_.push_back(std::move(step));
  keys_.emplace(std::move(key), id);
  return seen[k] = id;
}

void Program::run(uint32_t s, size_t rows) {
  Step& step = steps_[s];
  const ExprNode& n = *step.node;
  // Each step owns a slice of `rows` values at offset s * rows in the shared block.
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
    // Only copies the input. cross_section() then ranks the copy in place per date.
    case NodeKind::CSScale: std::copy_n(a, rows, o); break;  // ranked by the caller
    default: {
      double (*f)(double) = node::unary_function(n.kind);
      // Any other kind must have a unary function. A kind with none is a program error, not a row
      // error.
      if (f == nullptr) panic(fmt::format("stream step of kind {}", static_cast<int>(n.kind)));
      for (size_t r = 0; r < rows; ++r) o[r] = f(a[r]);
    }
  }
  columns_[s] = o;
}

void Program::cross_section(const Step& step, std::span<const uint32_t> by_date,
                            std::span<const uint32_t> date_ends, double* column) {
  // Each date's values are gathered in by_date order, transformed with their row numbers, and
  // written back to the same rows.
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
  // `out` holds one column of `rows` values per root, root after root.
  const size_t rows = instruments.size();
  if (dates.size() != rows || fields.size() != fields_.size() ||
      out.size() != roots_.size() * rows)
    return fail(FactorError::eval("stream rows, dates, fields and results differ in size"));
  // Rows in date order, each date's rows in their given (instrument) order.
  by_date_.clear();
  date_ends_.clear();
  // Sorting by date is done only when some formula has a cross-section. With dates [5, 3, 5],
  // by_date becomes [1, 0, 2] and date_ends [1, 3]. The stable sort keeps the given order within a
  // date.
  if (cross_) {
    by_date_.resize(rows);
    std::iota(by_date_.begin(), by_date_.end(), 0u);
    std::stable_sort(by_date_.begin(), by_date_.end(),
                     [&](uint32_t p, uint32_t q) { return dates[p] < dates[q]; });
    for (size_t j = 1; j <= rows; ++j)
      if (j == rows || dates[by_date_[j]] != dates[by_date_[j - 1]])
        date_ends_.push_back(static_cast<uint32_t>(j));
  }
  // Each step's values on the new rows (fields are read in place), in a block kept from
  // update to update for updates of a row or two per instrument (not after a history).
  const size_t size = steps_.size() * rows;
  // The block only grows while it is kept, so smaller updates reuse it.
  if (size > block_size_) {
    block_.reset(new double[size]);  // written before it is read
    block_size_ = size;
  }
  // Counts maximal runs of one instrument. For instruments [1, 1, 2, 2], runs is 2.
  size_t runs = rows ? 1 : 0;
  for (size_t j = 1; j < rows; ++j) runs += instruments[j] != instruments[j - 1];
  // Whatever way update() returns, the block is freed unless rows ≤ 2 × runs. [1, 1, 2, 2] keeps
  // it (4 ≤ 4), while ten rows of one instrument (10 > 2) free it.
  struct Release {
    Program* p;
    bool keep;
    ~Release() {
      if (!keep) {
        p->block_.reset();
        p->block_size_ = 0;
      }
    }
  } release{this, rows <= 2 * runs};
  // The bank begins the feed for these instruments before any column is filled. If it fails,
  // nothing has been stepped.
  if (!records_.empty())
    if (auto begun = records_.begin(instruments); !begun) return begun;
  columns_.assign(steps_.size(), nullptr);
  for (uint32_t s = 0; s < steps_.size(); ++s) {
    const Step& step = steps_[s];
    // Field columns point straight at the caller's arrays. Every other step, kernels included,
    // points at its block slice.
    columns_[s] = step.field >= 0 ? fields[static_cast<size_t>(step.field)]
                                  : block_.get() + s * rows;
    if (step.kernel >= 0) kernel_out_[static_cast<size_t>(step.kernel)] = block_.get() + s * rows;
  }
  // Round by round: the element-wise steps whose inputs are known, then the kernels (every
  // instrument's together), then the cross-sections over each date.
  for (int r = 0; r <= rounds_; ++r) {
    for (uint32_t s = 0; s < steps_.size(); ++s) {
      const Step& step = steps_[s];
      // Number and Bool steps have no inputs, so their known is 0 and they run in round 0.
      if (step.field < 0 && step.kernel < 0 && !is_cross_section(step.node->kind) &&
          step.known == r)
        run(s, rows);
    }
    // Kernels whose round is r read their inputs' columns, which earlier rounds or the
    // element-wise pass above have filled, and write into kernel_out_.
    records_.step(r, columns_, kernel_out_);
    for (uint32_t s = 0; s < steps_.size(); ++s) {
      const Step& step = steps_[s];
      // A cross-section is matched on `round`, not `known`. Its inputs become known in round r,
      // and its own values in round r + 1.
      if (is_cross_section(step.node->kind) && step.round == r) {
        run(s, rows);
        cross_section(step, by_date_, date_ends_, block_.get() + s * rows);
      }
    }
  }
  // Roots are copied before any root ranking, so a shared step's column is never changed by a
  // formula's root cross-section.
  for (size_t k = 0; k < roots_.size(); ++k) {
    double* o = out.data() + k * rows;
    std::copy_n(columns_[roots_[k]], rows, o);
    const ExprNode* root = root_cross_[k];
    if (root == nullptr) continue;
    // The date's non-NaN values in instrument order, ranked (or scaled) in place.
    size_t start = 0;
    for (const uint32_t end : date_ends_) {
      values_.clear();
      where_.clear();
      for (size_t j = start; j < end; ++j)
        if (!std::isnan(o[by_date_[j]])) {
          values_.push_back(o[by_date_[j]]);
          where_.push_back(by_date_[j]);
        }
      start = end;
      if (values_.empty()) continue;
      // CSScale scales by the root node's number. Other cross-sections apply the root's CsOp.
      if (root->kind == NodeKind::CSScale) cs::apply_root_scale(root->number, values_);
      else cs::apply_root(static_cast<CsOp>(root->op), values_);
      for (size_t j = 0; j < where_.size(); ++j) o[where_[j]] = values_[j];
    }
  }
  return {};
}

void Program::commit() { records_.commit(); }

void Program::rollback() { records_.rollback(); }

std::string Program::save() const { return records_.save(); }

Result<void> Program::load(std::string_view bytes) { return records_.load(bytes); }

// Counts the steps' capacity, the bank and the kept block. Other vectors and maps are left out.
size_t Program::memory() const {
  return sizeof(*this) + steps_.capacity() * sizeof(Step) + records_.memory() +
         block_size_ * sizeof(double);
}

}  // namespace vorel::stream
