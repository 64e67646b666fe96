// The operator catalogue and the factory lookup for extension operators.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/operator/custom_operator.h"

namespace vorel {

struct OperatorInfo {
  std::string name;
  std::string type;
  std::string category;
  std::string desc;
};

class OperatorRegistry {
 public:
  static OperatorRegistry build(bool register_operators);

  OperatorFactory lookup_factory(std::string_view name) const;
  const std::vector<OperatorInfo>& catalogue() const { return catalogue_; }

 private:
  std::vector<OperatorInfo> catalogue_;
  std::unordered_map<std::string, OperatorFactory> factories_;
};

// The lookup key of a call name: the part after the last '.', fully lower-cased.
std::string operator_lookup_key(std::string_view name);

}  // namespace vorel
