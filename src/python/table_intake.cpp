#include "python/table_intake.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <span>
#include <string_view>
#include <unordered_map>

#include <tbb/task_arena.h>

#include "arrow/cast.h"
#include "core/column.h"
#include "core/parallel.h"
#include "core/unicode.h"

namespace vorel::python {

namespace {

using arrow::ArrayView;
using arrow::TypeId;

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

// Timestamps are held in nanoseconds: a second, millisecond or microsecond value beyond that
// range would otherwise read as the epoch and join the wrong dates' cross-sections.
Result<void> refuse_out_of_range_dates(const std::vector<ArrayView>& chunks,
                                       arrow::TimeUnit unit) {
  int64_t row = 0;
  for (const auto& chunk : chunks) {
    const int64_t* ticks = chunk.length() ? chunk.values<int64_t>() : nullptr;
    for (int64_t i = 0; i < chunk.length(); ++i)
      if (!arrow::timestamp_to_nanos(ticks[i], unit))
        return fail(FactorError::eval(fmt::format(
            "date column value {} at row {} is outside the range of nanosecond timestamps "
            "(1677-09-21 to 2262-04-11)",
            ticks[i], row + i)));
    row += chunk.length();
  }
  return {};
}

// The rows of each instrument in input order: a stable counting sort of the row numbers by
// instrument, instruments numbered by first appearance.
struct Grouping {
  std::vector<std::string_view> symbols;  // views into the input buffers, alive for the call
  BulkVector<uint32_t> order;             // row numbers, instrument after instrument
  std::vector<size_t> offsets;            // instrument k: order[offsets[k] .. offsets[k + 1])

  size_t rows_of(size_t k) const { return offsets[k + 1] - offsets[k]; }
};

// Grouping runs on pieces of at most this many rows at once.
constexpr int64_t kPieceRows = int64_t{1} << 18;

// One piece of the symbol column: its rows numbered by its own symbols' first appearances.
struct Piece {
  ArrayView rows;
  size_t first_row = 0;
  std::vector<std::string_view> symbols;
  std::vector<int32_t> instrument;  // per row: the piece's numbering, later the call's
};

void number_symbols(Piece& piece) {
  std::unordered_map<std::string_view, int32_t> first_seen;
  const auto& symbols = piece.symbols;
  piece.instrument.resize(static_cast<size_t>(piece.rows.length()));
  int32_t previous = -1;
  bool cycling = false;  // whether the last row was the symbol after its predecessor's
  for (int64_t i = 0; i < piece.rows.length(); ++i) {
    const std::string_view symbol = piece.rows.string_at(i);
    int32_t k = -1;
    // Panels usually repeat one symbol (symbol-major) or cycle through all of them in the
    // same order (date-major): try those two guesses, the one that held last first, before
    // hashing.
    if (previous >= 0) {
      const auto next = static_cast<int32_t>((previous + 1) % symbols.size());
      const int32_t first = cycling ? next : previous, second = cycling ? previous : next;
      if (symbols[first] == symbol) k = first;
      else if (symbols[second] == symbol) k = second;
      cycling = k == next && k != previous;
    }
    if (k < 0) {
      auto [it, inserted] = first_seen.try_emplace(symbol, static_cast<int32_t>(symbols.size()));
      if (inserted) piece.symbols.push_back(symbol);
      k = it->second;
    }
    piece.instrument[static_cast<size_t>(i)] = k;
    previous = k;
  }
}

// Pieces number their symbols in parallel; joining their numberings in row order keeps the
// order of first appearance. The order itself is a stable counting sort, each piece writing
// its rows from its own cursors.
Grouping group_rows(const std::vector<ArrayView>& chunks, size_t rows) {
  std::vector<Piece> pieces;
  size_t first_row = 0;
  for (const auto& chunk : chunks)
    for (int64_t start = 0; start < chunk.length(); start += kPieceRows) {
      const int64_t len = std::min(kPieceRows, chunk.length() - start);
      pieces.push_back({chunk.slice(start, len), first_row, {}, {}});
      first_row += static_cast<size_t>(len);
    }
  parallel_for_each_index(pieces.size(), [&](size_t p) { number_symbols(pieces[p]); });

  Grouping g;
  std::unordered_map<std::string_view, int32_t> numbering;
  std::vector<std::vector<int32_t>> to_call(pieces.size());
  for (size_t p = 0; p < pieces.size(); ++p)
    for (const std::string_view symbol : pieces[p].symbols) {
      auto [it, inserted] = numbering.try_emplace(symbol, static_cast<int32_t>(g.symbols.size()));
      if (inserted) g.symbols.push_back(symbol);
      to_call[p].push_back(it->second);
    }
  const size_t n_instruments = g.symbols.size();

  // Per piece and instrument: how many rows; then where each piece starts writing.
  std::vector<std::vector<uint32_t>> counts(pieces.size());
  parallel_for_each_index(pieces.size(), [&](size_t p) {
    counts[p].assign(n_instruments, 0);
    for (int32_t& k : pieces[p].instrument) {
      k = to_call[p][static_cast<size_t>(k)];
      ++counts[p][static_cast<size_t>(k)];
    }
  });
  g.offsets.assign(n_instruments + 1, 0);
  for (size_t k = 0; k < n_instruments; ++k) {
    size_t at = g.offsets[k];
    for (size_t p = 0; p < pieces.size(); ++p) {
      const uint32_t n = counts[p][k];
      counts[p][k] = static_cast<uint32_t>(at);  // becomes the piece's cursor
      at += n;
    }
    g.offsets[k + 1] = at;
  }
  g.order.resize(rows);
  parallel_for_each_index(pieces.size(), [&](size_t p) {
    std::vector<uint32_t>& cursor = counts[p];
    const auto base = static_cast<uint32_t>(pieces[p].first_row);
    const std::vector<int32_t>& instrument = pieces[p].instrument;
    for (size_t i = 0; i < instrument.size(); ++i)
      g.order[cursor[static_cast<size_t>(instrument[i])]++] = base + static_cast<uint32_t>(i);
  });
  return g;
}

// A column's values chunk by chunk, each read in place when it already has the wanted form and
// converted once otherwise. Chunk c holds rows [starts[c], starts[c + 1]).
template <class T>
struct ChunkedColumn {
  std::vector<size_t> starts{0};
  std::vector<const T*> values;
  std::vector<std::vector<T>> owned;
};

Result<ChunkedColumn<double>> doubles_of(const std::vector<ArrayView>& chunks) {
  ChunkedColumn<double> column;
  for (const auto& chunk : chunks) {
    const auto len = static_cast<size_t>(chunk.length());
    column.starts.push_back(column.starts.back() + len);
    if (len == 0 || (chunk.type().id == TypeId::Float64 && !chunk.has_validity())) {
      column.values.push_back(len ? chunk.values<double>() : nullptr);
      continue;
    }
    std::vector<double>& copy = column.owned.emplace_back(len);
    auto cast = arrow::cast_to_float64(chunk, copy);
    if (!cast) return fail(FactorError::eval(cast.error().message));
    column.values.push_back(copy.data());
  }
  return column;
}

ChunkedColumn<int64_t> ticks_of(const std::vector<ArrayView>& chunks) {
  ChunkedColumn<int64_t> column;
  for (const auto& chunk : chunks) {
    const auto len = static_cast<size_t>(chunk.length());
    column.starts.push_back(column.starts.back() + len);
    column.values.push_back(len ? chunk.values<int64_t>() : nullptr);
  }
  return column;
}

// Timestamps to DateTime. A panel has few distinct timestamps, each repeated once per
// instrument, so a small direct-mapped table of recent conversions saves most of the divisions.
class TimestampCache {
 public:
  explicit TimestampCache(arrow::TimeUnit unit) : unit_(unit) {
    for (auto& slot : slots_) slot = {0, DateTime{}};  // tick 0 is the epoch in every unit
  }

  DateTime convert(int64_t tick) {
    auto& slot = slots_[(static_cast<uint64_t>(tick) * 0x9E3779B97F4A7C15ull) >> (64 - kBits)];
    if (slot.first != tick) {
      // Out-of-range values were refused before the conversion.
      auto nanos = arrow::timestamp_to_nanos(tick, unit_);
      slot = {tick, nanos ? DateTime::from_unix_nanos(*nanos) : DateTime{}};
    }
    return slot.second;
  }

 private:
  static constexpr int kBits = 12;
  arrow::TimeUnit unit_;
  std::array<std::pair<int64_t, DateTime>, size_t{1} << kBits> slots_;
};

// Each task builds the panels of a run of instruments, one column at a time across them: in
// date-major input neighbouring instruments read the same source cache lines and pages, which
// are then still cached. Runs of up to 256 instruments, short enough to give every worker
// several tasks.
size_t instruments_per_task(size_t n_instruments) {
  const auto workers = static_cast<size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
  return std::clamp<size_t>(n_instruments / (8 * workers), 1, 256);
}

// out[j] = convert(column's value at rows[j]). An instrument's rows ascend, so the chunk
// holding them only moves forward.
template <class T, class Out, class Convert>
void gather(std::span<const uint32_t> rows, const ChunkedColumn<T>& column, Out* out,
            Convert&& convert) {
  size_t c = 0;
  for (size_t j = 0; j < rows.size(); ++j) {
    const size_t row = rows[j];
    while (row >= column.starts[c + 1]) ++c;
    out[j] = convert(column.values[c][row - column.starts[c]]);
  }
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
  if (auto ok = refuse_out_of_range_dates(*dt_chunks, dt_type.unit); !ok) return fail(ok.error());

  // Numeric fields in schema order. `$close` reads a field ignoring case, so two columns whose
  // names differ only in case would make it read one of them without a word: refused.
  std::vector<FieldColumn> fields;
  {
    std::unordered_map<std::string, size_t> slot;
    for (size_t c = 0; c < schema.fields.size(); ++c) {
      if (c == *dt_index || c == *symbol_index) continue;
      const auto& field = schema.fields[c];
      if (!arrow::is_numeric(field.type.id)) continue;
      auto [it, inserted] = slot.try_emplace(unicode::fold_case(field.name), fields.size());
      if (!inserted)
        return fail(FactorError::eval(fmt::format(
            "field columns '{}' and '{}' differ only in letter case; fields are read ignoring "
            "case, so rename one of them",
            fields[it->second].name, field.name)));
      fields.push_back({field.name, c});
    }
  }
  std::vector<std::vector<ArrayView>> field_chunks;
  for (const auto& field : fields) {
    auto chunks = column_chunks(batch, field.column);
    if (!chunks) return fail(chunks.error());
    field_chunks.push_back(std::move(*chunks));
  }

  std::vector<ChunkedColumn<double>> sources(fields.size());
  std::vector<std::optional<FactorError>> failures(fields.size());
  parallel_for_each_index(fields.size(), [&](size_t f) {
    auto column = doubles_of(field_chunks[f]);
    if (column) sources[f] = std::move(*column);
    else failures[f] = std::move(column.error());
  });
  for (auto& failure : failures)
    if (failure) return fail(std::move(*failure));
  const ChunkedColumn<int64_t> ticks = ticks_of(*dt_chunks);

  std::vector<std::shared_ptr<const FactorData>> panels(n_instruments);
  std::vector<std::optional<FactorError>> panel_failures(n_instruments);
  const size_t per_task = instruments_per_task(n_instruments);
  const size_t n_tasks = (n_instruments + per_task - 1) / per_task;
  parallel_for_each_index(n_tasks, [&](size_t task) {
    const size_t k0 = task * per_task;
    const size_t k1 = std::min(n_instruments, k0 + per_task);
    auto rows_of = [&](size_t k) {
      return std::span<const uint32_t>(g.order.data() + g.offsets[k], g.rows_of(k));
    };
    std::vector<std::vector<DateTime>> dates(k1 - k0);
    TimestampCache cache(dt_type.unit);
    for (size_t k = k0; k < k1; ++k) {
      dates[k - k0].resize(g.rows_of(k));
      gather(rows_of(k), ticks, dates[k - k0].data(),
             [&](int64_t tick) { return cache.convert(tick); });
    }
    std::vector<std::vector<std::pair<std::string, std::vector<double>>>> columns(k1 - k0);
    for (size_t f = 0; f < fields.size(); ++f) {
      for (size_t k = k0; k < k1; ++k) {
        std::vector<double> values(g.rows_of(k));
        gather(rows_of(k), sources[f], values.data(), [](double v) { return v; });
        columns[k - k0].emplace_back(fields[f].name, std::move(values));
      }
    }
    for (size_t k = k0; k < k1; ++k) {
      auto data = FactorData::create(std::move(dates[k - k0]), std::move(columns[k - k0]));
      if (data) panels[k] = std::make_shared<const FactorData>(std::move(*data));
      else panel_failures[k] = std::move(data.error());
    }
  });
  for (auto& failure : panel_failures)
    if (failure) return fail(std::move(*failure));

  Workspace workspace;
  for (size_t k = 0; k < n_instruments; ++k)
    workspace.insert(std::string(g.symbols[k]), std::move(panels[k]));
  return workspace;
}

}  // namespace vorel::python
