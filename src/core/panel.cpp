#include "core/panel.h"

#include <fmt/format.h>

#include "core/unicode.h"

namespace vorel {

Result<FactorData> FactorData::create(std::vector<DateTime> dates,
                                      std::vector<std::pair<std::string, FloatBuffer>> fields) {
  FactorData data;
  for (auto& [name, column] : fields) {
    size_t len = column ? column->size() : 0;
    if (len != dates.size())
      return fail(FactorError::argument(
          "FactorData::new",
          fmt::format("field '{}' has length {} but dates has length {}", name, len, dates.size())));
  }
  data.dates_ = std::move(dates);
  for (auto& [name, column] : fields) {
    data.names_.push_back(name);
    data.by_folded_name_[unicode::fold_case(name)] = std::move(column);
  }
  return data;
}

Result<FactorData> FactorData::create(
    std::vector<DateTime> dates, std::vector<std::pair<std::string, std::vector<double>>> fields) {
  std::vector<std::pair<std::string, FloatBuffer>> shared;
  shared.reserve(fields.size());
  for (auto& [name, column] : fields) shared.emplace_back(name, make_float_buffer(std::move(column)));
  return create(std::move(dates), std::move(shared));
}

const FloatBuffer* FactorData::field(std::string_view name) const {
  auto it = by_folded_name_.find(unicode::fold_case(name));
  return it == by_folded_name_.end() ? nullptr : &it->second;
}

void Workspace::insert(std::string symbol, std::shared_ptr<const FactorData> data) {
  std::string key = unicode::fold_case(symbol);
  if (auto it = index_.find(key); it != index_.end()) {
    entries_[it->second] = {std::move(symbol), std::move(data)};
    return;
  }
  index_.emplace(std::move(key), entries_.size());
  entries_.emplace_back(std::move(symbol), std::move(data));
}

Result<const FactorData*> Workspace::get(std::string_view symbol) const {
  auto it = index_.find(unicode::fold_case(symbol));
  if (it == index_.end()) return fail(FactorError::instrument_not_found(std::string(symbol)));
  return entries_[it->second].second.get();
}

}  // namespace vorel
