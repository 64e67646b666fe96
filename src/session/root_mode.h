// How a formula whose outermost operator is a cross-section is completed date by date: shared by
// the compute session and the analysis compute.
#pragma once

#include "core/expr.h"

namespace vorel {

struct RootMode {
  enum Kind { None, CrossSection, Scale } kind = None;
  CsOp op = CsOp::Rank;
  double target = 1.0;
};

inline RootMode root_mode(const CompiledExpr& expr) {
  const ExprNode& root = expr.nodes.at(expr.root);
  if (root.kind == NodeKind::CS) return {RootMode::CrossSection, static_cast<CsOp>(root.op), 1.0};
  if (root.kind == NodeKind::CSScale) return {RootMode::Scale, CsOp::Rank, root.number};
  return {};
}

}  // namespace vorel
