// One instrument's panel (`FactorData`) and the set of all instruments of a call (`Workspace`).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/datetime.h"
#include "core/error.h"

namespace vorel {

// Immutable, shared column of doubles.
using FloatBuffer = std::shared_ptr<const std::vector<double>>;

inline FloatBuffer make_float_buffer(std::vector<double> values) {
  return std::make_shared<const std::vector<double>>(std::move(values));
}

class FactorData {
 public:
  FactorData() = default;

  // Fails with an Argument error when a field's length differs from the number of dates.
  static Result<FactorData> create(std::vector<DateTime> dates,
                                   std::vector<std::pair<std::string, FloatBuffer>> fields);
  static Result<FactorData> create(std::vector<DateTime> dates,
                                   std::vector<std::pair<std::string, std::vector<double>>> fields);

  size_t rows() const { return dates_.size(); }
  const std::vector<DateTime>& dates() const { return dates_; }
  // Case-insensitive lookup; nullptr when absent.
  const FloatBuffer* field(std::string_view name) const;
  // Field names in the order given at creation.
  const std::vector<std::string>& field_names() const { return names_; }

 private:
  std::vector<DateTime> dates_;
  std::vector<std::string> names_;
  std::unordered_map<std::string, FloatBuffer> by_folded_name_;
};

class Workspace {
 public:
  // Later inserts of the same (case-insensitive) symbol replace earlier ones.
  void insert(std::string symbol, std::shared_ptr<const FactorData> data);
  Result<const FactorData*> get(std::string_view symbol) const;
  size_t size() const { return entries_.size(); }
  // Symbols as written, with their panels, in insertion order.
  const std::vector<std::pair<std::string, std::shared_ptr<const FactorData>>>& entries() const {
    return entries_;
  }

 private:
  std::vector<std::pair<std::string, std::shared_ptr<const FactorData>>> entries_;
  std::unordered_map<std::string, size_t> index_;  // folded symbol -> entries_ index
};

}  // namespace vorel
