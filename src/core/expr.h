// The compiled form of a formula: a flat arena of nodes whose children are earlier indices.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace vorel {

enum class NodeKind : uint8_t {
  Number, Bool, Field, Arith, Compare, Logic,
  Neg, Not, Abs, Log, Log1p, Exp, Sqrt, Sign,
  If,
  Window,  // a built-in window statistic, shift or moving average: `op` is its built-in row
  CS, CSScale, TResample, ChangeInstrument, Mask, CustomCall,
  End,  // not a kind: the number of kinds
};

enum class ArithOp : uint8_t { Add = 0, Sub = 1, Mul = 2, Div = 3, Power = 4, Greater = 5, Less = 6 };
enum class CompareOp : uint8_t { Gt = 0, Ge = 1, Lt = 2, Le = 3, Eq = 4, Ne = 5 };
enum class LogicOp : uint8_t { And = 0, Or = 1 };
enum class CsOp : uint8_t { Rank = 0, Mean = 1, Std = 2, Skew = 3, Kurt = 4, Median = 5, Zscore = 6 };

struct ResampleSpec;    // frequency.h
struct CustomCallSpec;  // operator/custom_operator.h

using NodeIndex = uint32_t;

struct ExprNode {
  NodeKind kind = NodeKind::Number;
  uint8_t op = 0;
  uint8_t child_count = 0;
  NodeIndex children[3] = {0, 0, 0};
  double number = 0.0;   // Number literal, Quantile q, EMA span, CSScale target sum
  int32_t window = 0;    // rolling window, or the signed period of Ref / Delta
  bool boolean = false;  // Bool literal
  std::string text;      // Field name; ChangeInstrument / Mask symbol
  std::shared_ptr<const ResampleSpec> resample;  // TResample
  std::shared_ptr<const CustomCallSpec> custom;  // CustomCall

  NodeIndex child(int i) const { return children[i]; }
};

using NodeArena = std::vector<ExprNode>;

// Immutable once built; shared between the compile cache and every evaluation.
struct CompiledExpr {
  std::string formula;
  NodeArena nodes;
  std::vector<std::string> required_fields;  // sorted by bytes, unique
  int32_t lookback = 0;
  int32_t lookahead = 0;
  NodeIndex root = 0;
};

// One written argument of a call: an expression (node index) or a string literal.
using CallArg = std::variant<NodeIndex, std::string>;

}  // namespace vorel
