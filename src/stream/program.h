// A live stream's formulas evaluated on new rows only. The formulas are merged into one list of
// steps (equal sub-expressions once): element-wise steps run over the new rows, every window
// kernel steps on from the state it carries per instrument (carry_bank.h), and cross-sections
// run over each new date's rows. The rows returned are those a batch run over the whole series
// gives, bit for bit.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "core/expr.h"
#include "stream/records.h"

namespace vorel::stream {

// Whether a program can evaluate the formula: every node element-wise, a window kernel of a
// positive window (EMA: a positive span; Ref / Delta: a positive period) or a cross-section.
// When not, `why` names the first node that keeps it out.
bool can_carry(const CompiledExpr& expr, std::string* why = nullptr);
// Whether the formula holds a cross-section (its rows then depend on the other instruments of
// the same date).
bool has_cross_section(const CompiledExpr& expr);

class Program {
 public:
  // An error names the first formula that cannot be carried.
  static Result<std::unique_ptr<Program>> make(
      std::vector<std::shared_ptr<const CompiledExpr>> formulas);

  // The fields the formulas read (names without `$`), in the order update() takes them.
  const std::vector<std::string>& fields() const { return fields_; }
  size_t outputs() const { return roots_.size(); }

  // New rows: per row its instrument (an instrument's rows together, in time order) and its
  // date (rows of one date form that date's cross-sections); `fields[f]` the rows' values of
  // field f. Writes formula k's value of row r at out[k * rows + r]. What it changes stays
  // undone until commit(); rollback() puts every carried state back.
  Result<void> update(std::span<const int64_t> instruments, std::span<const int64_t> dates,
                      std::span<const double* const> fields, std::span<double> out);
  void commit();
  void rollback();

  // Every carried state as bytes, and back (refused when the bytes do not fit these formulas).
  std::string save() const;
  Result<void> load(std::string_view bytes);
  size_t memory() const;

 private:
  struct Step {
    const ExprNode* node = nullptr;
    uint32_t in[3] = {0, 0, 0};
    int32_t field = -1;   // Field: its position in fields_
    int32_t kernel = -1;  // window kernels: its number in records_
    // The round a kernel or cross-section steps in, and the first round after which every
    // step's value is known: kernels and cross-sections of round r read values known after
    // round r and give values known after round r + 1.
    int round = 0;
    int known = 0;
  };
  Program() = default;
  Result<uint32_t> add(const CompiledExpr& expr, NodeIndex k,
                       std::unordered_map<NodeIndex, uint32_t>& seen);
  void run(uint32_t s, size_t rows);
  void cross_section(const Step& step, std::span<const uint32_t> by_date,
                     std::span<const uint32_t> date_ends, double* column);

  std::vector<std::shared_ptr<const CompiledExpr>> formulas_;
  std::vector<Step> steps_;
  std::unordered_map<std::string, uint32_t> keys_;  // a step's key to the step
  std::vector<uint32_t> roots_;                      // per formula, the step of its value
  std::vector<const ExprNode*> root_cross_;          // per formula, a cross-section at its root
  std::vector<std::string> fields_;
  bool cross_ = false;
  int rounds_ = 0;  // rounds of kernels and cross-sections
  Records records_;
  std::vector<double*> kernel_out_;  // per kernel, its step's values during an update
  // During an update: per step, its value on each new row (fields read in place). Kept from
  // update to update while small.
  std::unique_ptr<double[]> block_;
  size_t block_size_ = 0;
  std::vector<const double*> columns_;
  std::vector<uint32_t> by_date_, date_ends_;
  std::vector<double> values_;
  std::vector<uint32_t> where_;
};

}  // namespace vorel::stream
