/*
 * Holds one instrument's columns (FactorData) and the set of instruments of a call (Workspace).
 * FactorData maps case-folded field names to slots. A slot either holds values or points at one
 * instrument's rows of a gathered column, and Slot::read resolves it on each lookup. Workspace
 * indexes its entries three ways: by exact symbol for replacement, by folded symbol for lookup,
 * with a collision list for ambiguity, and by panel pointer for index_of. Every insert discards
 * the date index slot, so the next use builds it anew.
 */
#include "core/panel.h"

#include <fmt/format.h>

#include "core/date_index.h"
#include "core/gathered_column.h"
#include "core/unicode.h"

namespace vorel {

// Trims blanks, strips "$$" or a single "$", trims again and folds case. So " $$Close " and
// "close" give the same key, while "$$$x" keeps "$x".
std::string field_key(std::string_view written) {
  std::string_view name = unicode::trim_white_space(written);
  if (name.starts_with("$$")) name.remove_prefix(2);
  else if (name.starts_with("$")) name.remove_prefix(1);
  return unicode::fold_case(unicode::trim_white_space(name));
}

Result<FactorData> FactorData::create(TimeBuffer dates,
                                      std::vector<std::pair<std::string, FloatBuffer>> fields) {
  FactorData data;
  // Every length is checked before anything is moved, so a failure leaves the fields untouched. A
  // null column counts as length 0 and passes only when there are no dates.
  for (auto& [name, column] : fields) {
    size_t len = column ? column->size() : 0;
    if (len != dates->size())
      return fail(FactorError::argument(
          "FactorData::new", fmt::format("field '{}' has length {} but dates has length {}", name,
                                         len, dates->size())));
  }
  data.dates_ = std::move(dates);
  for (auto& [name, column] : fields) {
    data.names_.push_back(name);
    // Two names that fold alike share one slot, so the later column wins, while names_ keeps both
    // spellings.
    data.by_folded_name_[unicode::fold_case(name)] = Slot{std::move(column), nullptr, 0};
  }
  return data;
}

Result<FactorData> FactorData::create(
    std::vector<int64_t> dates, std::vector<std::pair<std::string, std::vector<double>>> fields) {
  std::vector<std::pair<std::string, FloatBuffer>> shared;
  shared.reserve(fields.size());
  // Each vector is moved into a buffer of its own, so its values are not copied.
  for (auto& [name, column] : fields) shared.emplace_back(name, make_float_buffer(std::move(column)));
  return create(make_shared_column(std::move(dates)), std::move(shared));
}

FloatBuffer FactorData::Slot::read() const {
  // A gathered slot gathers on every read; a held slot hands back its shared buffer.
  return gathered ? gathered->values_of(instrument) : values;
}

FactorData::Slot FactorData::gathered_slot(size_t rows, std::shared_ptr<const GatheredColumn> column,
                                           uint32_t instrument) {
  // A row-count mismatch panics rather than returning an error.
  if (column->rows_of(instrument) != rows)
    panic(fmt::format("a gathered field has {} rows for a panel of {}", column->rows_of(instrument),
                      rows));
  return Slot{nullptr, std::move(column), instrument};
}

std::optional<FloatBuffer> FactorData::field(std::string_view name) const {
  auto it = by_folded_name_.find(unicode::fold_case(name));
  if (it == by_folded_name_.end()) return std::nullopt;
  return it->second.read();
}

bool FactorData::has_field(std::string_view name) const {
  return by_folded_name_.contains(unicode::fold_case(name));
}

void FactorData::add_gathered(const std::string& name, std::shared_ptr<const GatheredColumn> column,
                              uint32_t instrument) {
  Slot slot = gathered_slot(rows(), std::move(column), instrument);
  auto [it, inserted] = by_folded_name_.insert_or_assign(unicode::fold_case(name), std::move(slot));
  // A folded name that already exists has its slot replaced, and the name is not listed again.
  if (inserted) names_.push_back(name);
}

void FactorData::add_group_keys(const std::string& name, FloatBuffer codes) {
  // Kept in a map of their own, so field() and has_field() never find group keys.
  group_keys_[unicode::fold_case(name)] = Slot{std::move(codes), nullptr, 0};
}

std::optional<FloatBuffer> FactorData::group_keys(std::string_view name) const {
  auto it = group_keys_.find(unicode::fold_case(name));
  if (it == group_keys_.end()) return std::nullopt;
  return it->second.read();
}

Workspace::Workspace() : date_index_(std::make_shared<DateIndexSlot>()) {}

void Workspace::insert(std::string symbol, std::shared_ptr<const FactorData> data) {
  // A fresh slot is made even when a panel is replaced, so an index built before this insert is no
  // longer reachable through this workspace.
  date_index_ = std::make_shared<DateIndexSlot>();
  if (auto it = exact_.find(symbol); it != exact_.end()) {
    auto& entry = entries_[it->second];
    // On replacement only by_data_ changes; folded_ and collisions_ still hold, because the symbol
    // is the same.
    by_data_.erase(entry.second.get());
    by_data_[data.get()] = it->second;
    entry.second = std::move(data);
    return;
  }
  const size_t index = entries_.size();
  std::string key = unicode::fold_case(symbol);
  // Example: after "AAPL" (0) and "aapl" (1), folded_ keeps 0 and collisions_["aapl"] becomes {0,
  // 1}; a later "Aapl" appends 2.
  if (auto [it, inserted] = folded_.try_emplace(key, index); !inserted) {
    auto& all = collisions_[key];
    if (all.empty()) all.push_back(it->second);
    all.push_back(index);
  }
  exact_.emplace(symbol, index);
  by_data_[data.get()] = index;
  entries_.emplace_back(std::move(symbol), std::move(data));
}

Result<void> Workspace::ambiguity(std::string_view symbol, const std::string& folded) const {
  auto it = collisions_.find(folded);
  if (it == collisions_.end()) return {};
  std::string names;
  for (size_t k = 0; k < it->second.size(); ++k) {
    // Two names join as "'A' and 'a'"; three as "'A', 'a' and 'Aa'".
    if (k > 0) names += k + 1 == it->second.size() ? " and " : ", ";
    names += fmt::format("'{}'", entries_[it->second[k]].first);
  }
  return fail(FactorError::eval(fmt::format(
      "symbol '{}' is ambiguous: it matches {} (symbols are matched ignoring case)", symbol,
      names)));
}

Result<void> Workspace::check_unambiguous(std::string_view symbol) const {
  return ambiguity(symbol, unicode::fold_case(symbol));
}

Result<const FactorData*> Workspace::get(std::string_view symbol) const {
  const std::string key = unicode::fold_case(symbol);
  auto it = folded_.find(key);
  // Lookup is by folded symbol only: a symbol written exactly as one instrument's still fails when
  // another differs from it only in case.
  if (it == folded_.end()) return fail(FactorError::instrument_not_found(std::string(symbol)));
  if (auto ok = ambiguity(symbol, key); !ok) return fail(std::move(ok.error()));
  return entries_[it->second].second.get();
}

int32_t Workspace::index_of(const FactorData* data) const {
  auto it = by_data_.find(data);
  // The entries_ index is narrowed to int32_t.
  return it == by_data_.end() ? -1 : static_cast<int32_t>(it->second);
}

}  // namespace vorel
