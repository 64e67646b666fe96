// The operator catalogue and the factory lookup for extension operators.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "core/operator/custom_operator.h"
#include "core/operator/params.h"

namespace vorel {

struct OperatorInfo {
  std::string name;
  std::string type;
  std::string category;
  std::string desc;
  DeclaredParams params;  // as declared (documentation; the catalogue text is kept verbatim)
};

class OperatorRegistry {
 public:
  // From the process-wide registration list (most recently registered first), then the
  // built-in rows, then the operators appended after them; with `register_operators` false, an empty catalogue and no factories.
  // A name registered twice is a fault of the build (panics with try_build's message).
  static OperatorRegistry build(bool register_operators);
  // The same from the given registrations. Two names with the same lookup key, or an
  // extension name equal to a built-in one, are refused: "operator '{}' is registered twice".
  static Result<OperatorRegistry> try_build(
      std::span<const OperatorRegistration* const> registrations,
      std::span<const OperatorRegistration* const> appended = {});

  OperatorFactory lookup_factory(std::string_view name) const;
  const std::vector<OperatorInfo>& catalogue() const { return catalogue_; }

 private:
  std::vector<OperatorInfo> catalogue_;
  std::unordered_map<std::string, OperatorFactory> factories_;
};

// The lookup key of a call name: the part after the last '.', fully lower-cased.
std::string operator_lookup_key(std::string_view name);

}  // namespace vorel
