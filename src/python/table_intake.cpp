#include "python/table_intake.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "arrow/cast.h"
#include "core/parallel.h"
#include "core/unicode.h"

namespace vorel::python {

namespace {

using arrow::ArrayView;
using arrow::TypeId;

// Rows are cast in blocks of this many values, small enough to stay in cache before the scatter.
constexpr int64_t kBlock = 8192;

Result<std::vector<ArrayView>> column_chunks(const arrow::ChunkedBatch& batch, size_t index) {
  auto chunks = batch.column(index);
  if (!chunks) return fail(FactorError::eval(chunks.error().message));
  return std::move(*chunks);
}

// Rows of `chunks` holding nulls are refused: a missing time or instrument has no sound reading.
Result<void> refuse_nulls(const std::vector<ArrayView>& chunks, const char* what) {
  int64_t row = 0;
  for (const auto& chunk : chunks) {
    if (chunk.has_validity()) {
      for (int64_t i = 0; i < chunk.length(); ++i)
        if (!chunk.is_valid(i))
          return fail(FactorError::eval(
              fmt::format("{} column contains a null value at row {}", what, row + i)));
    }
    row += chunk.length();
  }
  return {};
}

// Each row's instrument (numbered by first appearance) and its position inside that instrument:
// together a stable counting sort, applied later by scattering rows in input order.
struct Grouping {
  std::vector<std::string_view> symbols;  // views into the input buffers, alive for the call
  std::vector<int32_t> instrument;        // per row
  std::vector<uint32_t> position;         // per row
  std::vector<size_t> counts;             // per instrument
};

Grouping group_rows(const std::vector<ArrayView>& chunks, size_t rows) {
  Grouping g;
  g.instrument.resize(rows);
  g.position.resize(rows);
  std::unordered_map<std::string_view, int32_t> first_seen;
  int32_t previous = -1;
  size_t row = 0;
  for (const auto& chunk : chunks) {
    for (int64_t i = 0; i < chunk.length(); ++i, ++row) {
      const std::string_view symbol = chunk.string_at(i);
      int32_t k = -1;
      // Panels usually repeat one symbol (symbol-major) or cycle through all of them in the
      // same order (date-major): try those two guesses before hashing.
      if (previous >= 0) {
        if (g.symbols[previous] == symbol) {
          k = previous;
        } else {
          const auto next = static_cast<int32_t>((previous + 1) % g.symbols.size());
          if (g.symbols[next] == symbol) k = next;
        }
      }
      if (k < 0) {
        auto [it, inserted] = first_seen.try_emplace(symbol, static_cast<int32_t>(g.symbols.size()));
        if (inserted) {
          g.symbols.push_back(symbol);
          g.counts.push_back(0);
        }
        k = it->second;
      }
      g.instrument[row] = k;
      g.position[row] = static_cast<uint32_t>(g.counts[k]++);
      previous = k;
    }
  }
  return g;
}

struct FieldColumn {
  std::string name;
  size_t column;
};

}  // namespace

Result<Workspace> build_workspace(const arrow::ChunkedBatch& batch) {
  const arrow::Schema& schema = batch.schema();
  const auto dt_index = schema.find("dt");
  if (!dt_index) return fail(FactorError::eval("column 'dt' not found"));
  const auto symbol_index = schema.find("symbol");
  if (!symbol_index) return fail(FactorError::eval("column 'symbol' not found"));
  const auto rows = static_cast<size_t>(batch.num_rows());
  if (rows > UINT32_MAX) return fail(FactorError::eval("input has more than 2^32 rows"));

  const TypeId symbol_type = schema.fields[*symbol_index].type.id;
  if (symbol_type != TypeId::Utf8 && symbol_type != TypeId::LargeUtf8)
    return fail(FactorError::eval("symbol column must be string type (Utf8 or LargeUtf8)"));
  auto symbol_chunks = column_chunks(batch, *symbol_index);
  if (!symbol_chunks) return fail(symbol_chunks.error());
  if (auto ok = refuse_nulls(*symbol_chunks, "symbol"); !ok) return fail(ok.error());
  const Grouping g = group_rows(*symbol_chunks, rows);
  const size_t n_instruments = g.symbols.size();

  const auto& dt_type = schema.fields[*dt_index].type;
  if (dt_type.id != TypeId::Timestamp)
    return fail(FactorError::eval("date column must be timestamp type"));
  auto dt_chunks = column_chunks(batch, *dt_index);
  if (!dt_chunks) return fail(dt_chunks.error());
  if (auto ok = refuse_nulls(*dt_chunks, "date"); !ok) return fail(ok.error());

  // Numeric fields in schema order; a later name equal to an earlier one ignoring case replaces
  // it.
  std::vector<FieldColumn> fields;
  {
    std::unordered_map<std::string, size_t> slot;
    for (size_t c = 0; c < schema.fields.size(); ++c) {
      if (c == *dt_index || c == *symbol_index) continue;
      const auto& field = schema.fields[c];
      if (!arrow::is_numeric(field.type.id)) continue;
      auto [it, inserted] = slot.try_emplace(unicode::fold_case(field.name), fields.size());
      if (inserted)
        fields.push_back({field.name, c});
      else
        fields[it->second] = {field.name, c};
    }
  }
  std::vector<std::vector<ArrayView>> field_chunks;
  for (const auto& field : fields) {
    auto chunks = column_chunks(batch, field.column);
    if (!chunks) return fail(chunks.error());
    field_chunks.push_back(std::move(*chunks));
  }

  // Every panel buffer is allocated once at its final size, then filled by scattering the rows
  // in input order (sequential reads; one write cursor per instrument).
  std::vector<std::vector<DateTime>> dates(n_instruments);
  std::vector<std::vector<std::vector<double>>> values(fields.size());

  // Task 0 reads the dates, task f + 1 casts field f; tasks write disjoint buffers.
  std::vector<std::optional<FactorError>> failures(fields.size() + 1);
  parallel_for_each_index(fields.size() + 1, [&](size_t task) {
    size_t row = 0;
    if (task == 0) {
      // Each task sizes its own buffers, so their first touch is spread over the workers too.
      for (size_t k = 0; k < n_instruments; ++k) dates[k].resize(g.counts[k]);
      for (const auto& chunk : *dt_chunks) {
        const int64_t* ticks = chunk.length() ? chunk.values<int64_t>() : nullptr;
        for (int64_t i = 0; i < chunk.length(); ++i, ++row) {
          // A value whose scaling to nanoseconds overflows reads as the epoch.
          auto nanos = arrow::timestamp_to_nanos(ticks[i], dt_type.unit);
          dates[g.instrument[row]][g.position[row]] =
              nanos ? DateTime::from_unix_nanos(*nanos) : DateTime{};
        }
      }
      return;
    }
    const size_t f = task - 1;
    std::vector<double> block(static_cast<size_t>(kBlock));
    auto& out = values[f];
    out.resize(n_instruments);
    for (size_t k = 0; k < n_instruments; ++k) out[k].resize(g.counts[k]);
    for (const auto& chunk : field_chunks[f]) {
      for (int64_t start = 0; start < chunk.length(); start += kBlock) {
        const int64_t len = std::min(kBlock, chunk.length() - start);
        auto cast = arrow::cast_to_float64(chunk.slice(start, len),
                                           std::span<double>(block.data(), static_cast<size_t>(len)));
        if (!cast) {
          failures[task] = FactorError::eval(cast.error().message);
          return;
        }
        for (int64_t i = 0; i < len; ++i, ++row)
          out[g.instrument[row]][g.position[row]] = block[static_cast<size_t>(i)];
      }
    }
  });
  for (auto& failure : failures)
    if (failure) return fail(std::move(*failure));

  Workspace workspace;
  for (size_t k = 0; k < n_instruments; ++k) {
    std::vector<std::pair<std::string, std::vector<double>>> columns;
    columns.reserve(fields.size());
    for (size_t f = 0; f < fields.size(); ++f)
      columns.emplace_back(fields[f].name, std::move(values[f][k]));
    auto data = FactorData::create(std::move(dates[k]), std::move(columns));
    if (!data) return fail(data.error());
    workspace.insert(std::string(g.symbols[k]),
                     std::make_shared<const FactorData>(std::move(*data)));
  }
  return workspace;
}

}  // namespace vorel::python
