#include "session/table_intake.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <numeric>
#include <span>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "arrow/cast.h"
#include "core/column.h"
#include "core/gathered_column.h"
#include "core/interrupt_hook.h"
#include "core/parallel.h"
#include "core/unicode.h"
#include "session/label_keys.h"

namespace vorel {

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
  const int64_t scale = arrow::unit_nanos(unit);
  if (scale == 1) return {};
  // value * scale fits in 64 bits exactly when value lies in [min / scale, max / scale]: each
  // chunk scanned without a branch a value, the row looked for only in one that holds such.
  const int64_t lowest = std::numeric_limits<int64_t>::min() / scale;
  const int64_t highest = std::numeric_limits<int64_t>::max() / scale;
  int64_t row = 0;
  for (const auto& chunk : chunks) {
    const int64_t* ticks = chunk.length() ? chunk.values<int64_t>() : nullptr;
    bool outside = false;
    for (int64_t i = 0; i < chunk.length(); ++i)
      outside |= (ticks[i] < lowest) | (ticks[i] > highest);
    if (outside)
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

// The most memory the fields of a table by date may take, all together, and still be gathered
// whole for the call (see build_workspace): 8 fields of a million rows.
constexpr size_t kKeptWholeBytes = size_t{64} << 20;

// Grouping runs on pieces of at most this many rows at once.
constexpr int64_t kPieceRows = int64_t{1} << 18;

// One piece of the symbol column: its rows numbered by its own symbols' first appearances.
struct Piece {
  ArrayView rows;
  size_t first_row = 0;
  std::vector<std::string_view> symbols;
  std::vector<int32_t> instrument;  // per row: the piece's numbering, later the call's
  std::vector<uint32_t> start;      // per instrument: the piece's first row among its rows
  size_t runs = 0;                  // stretches of consecutive rows of one instrument
};

// The rows of each instrument in input order: a stable counting sort of the rows by instrument,
// instruments numbered by first appearance. Each piece knows, per row, its instrument and, per
// instrument, where its rows start, so that columns are laid out by reading them in row order.
struct Grouping {
  std::vector<std::string_view> symbols;  // views into the input buffers, alive for the call
  std::vector<size_t> offsets;            // instrument k: offsets[k + 1] - offsets[k] rows
  std::vector<Piece> pieces;

  size_t runs = 0;  // stretches of consecutive rows of one instrument

  size_t rows_of(size_t k) const { return offsets[k + 1] - offsets[k]; }
  // Whether each instrument's rows are consecutive: instrument k then holds input rows
  // offsets[k] to offsets[k + 1] (instruments are numbered by first appearance).
  bool grouped() const { return runs == symbols.size(); }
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
    if (k != previous) ++piece.runs;
    previous = k;
  }
}

// Pieces number their symbols in parallel; joining their numberings in row order keeps the
// order of first appearance. The order itself is a stable counting sort, each piece writing
// its rows from its own cursors.
Grouping group_rows(const std::vector<ArrayView>& chunks) {
  std::vector<Piece> pieces;
  size_t first_row = 0;
  for (const auto& chunk : chunks)
    for (int64_t start = 0; start < chunk.length(); start += kPieceRows) {
      const int64_t len = std::min(kPieceRows, chunk.length() - start);
      pieces.push_back({chunk.slice(start, len), first_row, {}, {}, {}});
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

  // Per piece and instrument: how many rows; then where the piece's rows start.
  parallel_for_each_index(pieces.size(), [&](size_t p) {
    std::vector<uint32_t>& counts = pieces[p].start;
    counts.assign(n_instruments, 0);
    for (int32_t& k : pieces[p].instrument) {
      k = to_call[p][static_cast<size_t>(k)];
      ++counts[static_cast<size_t>(k)];
    }
  });
  for (size_t p = 0; p < pieces.size(); ++p) {
    g.runs += pieces[p].runs;
    if (p > 0 && pieces[p - 1].instrument.back() == pieces[p].instrument.front()) --g.runs;
  }
  g.offsets.assign(n_instruments + 1, 0);
  for (size_t k = 0; k < n_instruments; ++k) {
    uint32_t at = 0;
    for (Piece& piece : pieces) {
      const uint32_t n = piece.start[k];
      piece.start[k] = at;
      at += n;
    }
    g.offsets[k + 1] = g.offsets[k] + at;
  }
  g.pieces = std::move(pieces);
  return g;
}

// A column's values chunk by chunk, each read in place when it already has the wanted form and
// converted once otherwise. Chunk c holds rows [starts[c], starts[c + 1]).
// `owners[c]` keeps chunk c's values alive: null for a chunk read in place (the input keeps
// it), the converted copy otherwise.
template <class T>
struct ChunkedColumn {
  std::vector<size_t> starts{0};
  std::vector<const T*> values;
  std::vector<std::shared_ptr<const void>> owners;

  // A converted chunk of `len` values, to be written through the pointer returned.
  T* add_owned(size_t len) {
    auto owned = std::make_shared<BulkVector<T>>(len);
    T* data = owned->data();
    starts.push_back(starts.back() + len);
    values.push_back(data);
    owners.push_back(std::move(owned));
    return data;
  }
  void add_in_place(const T* data, size_t len) {
    starts.push_back(starts.back() + len);
    values.push_back(data);
    owners.emplace_back();
  }
  size_t converted() const {
    size_t n = 0;
    for (size_t c = 0; c < owners.size(); ++c)
      if (owners[c]) n += starts[c + 1] - starts[c];
    return n;
  }
};

Result<ChunkedColumn<double>> doubles_of(const std::vector<ArrayView>& chunks) {
  ChunkedColumn<double> column;
  for (const auto& chunk : chunks) {
    const auto len = static_cast<size_t>(chunk.length());
    // Values are read in place when they need no conversion and sit at addresses a double
    // may have (a buffer wrapped at an odd offset would fault in vectorised loops).
    if (len == 0 || (chunk.type().id == TypeId::Float64 && !chunk.has_validity() &&
                     reinterpret_cast<uintptr_t>(chunk.values<double>()) % alignof(double) == 0)) {
      column.add_in_place(len ? chunk.values<double>() : nullptr, len);
      continue;
    }
    double* copy = column.add_owned(len);
    auto cast = arrow::cast_to_float64(chunk, std::span<double>(copy, len));
    if (!cast) return fail(FactorError::eval(cast.error().message));
  }
  return column;
}

ChunkedColumn<int64_t> ticks_of(const std::vector<ArrayView>& chunks) {
  ChunkedColumn<int64_t> column;
  for (const auto& chunk : chunks) {
    const auto len = static_cast<size_t>(chunk.length());
    column.add_in_place(len ? chunk.values<int64_t>() : nullptr, len);
  }
  return column;
}

// Values put in their instruments' next slots of `out`, staged per instrument and written out a
// cache line or two at a time: stored one by one they would each miss the cache and the TLB,
// every row going to another instrument's buffer.
template <class Out>
class Staging {
 public:
  Staging(const std::vector<uint32_t>& start, std::vector<Out*>& out)
      : next_(start), out_(out), stage_(out.size() * kStage), staged_(out.size(), 0) {}

  void put(size_t k, Out value) {
    Out* slot = stage_.data() + k * kStage;
    slot[staged_[k]] = value;
    if (++staged_[k] == kStage) {
      std::copy_n(slot, kStage, out_[k] + next_[k]);
      next_[k] += kStage;
      staged_[k] = 0;
    }
  }
  void finish() {
    for (size_t k = 0; k < out_.size(); ++k)
      std::copy_n(stage_.data() + k * kStage, staged_[k], out_[k] + next_[k]);
  }

 private:
  static constexpr size_t kStage = 128 / sizeof(Out);
  std::vector<uint32_t> next_;
  std::vector<Out*>& out_;
  std::vector<Out> stage_;
  std::vector<uint8_t> staged_;
};

// Writes convert(column's value) of each of the piece's rows into its instrument's next slot of
// `out`. The column is read in row order.
template <class T, class Out, class Convert>
void scatter(const Piece& piece, const ChunkedColumn<T>& column, std::vector<Out*>& out,
             Convert&& convert) {
  Staging<Out> staging(piece.start, out);
  size_t c = 0;
  const size_t n = piece.instrument.size();
  for (size_t i = 0; i < n;) {
    const size_t row = piece.first_row + i;
    while (row >= column.starts[c + 1]) ++c;
    const T* values = column.values[c] + (row - column.starts[c]);
    const size_t run = std::min(n - i, column.starts[c + 1] - row);
    const int32_t* instrument = piece.instrument.data() + i;
    for (size_t j = 0; j < run; ++j)
      staging.put(static_cast<size_t>(instrument[j]), convert(values[j]));
    i += run;
  }
  staging.finish();
}

bool is_text(TypeId id) { return id == TypeId::Utf8 || id == TypeId::LargeUtf8; }

// A text column, or a dictionary of text: taken in as labels for group arguments.
bool is_label_column(const arrow::DataType& type) {
  if (is_text(type.id)) return true;
  return type.id == TypeId::Dictionary && type.value && is_text(type.value->type.id);
}

struct FieldColumn {
  std::string name;
  size_t column;
  bool labels = false;  // a text column, or a numeric one read only as group keys
  bool text = false;
};

std::mutex stats_mutex;
IntakeStats last_stats;

void record(IntakeStats stats) {
  std::lock_guard lock(stats_mutex);
  last_stats = std::move(stats);
}

}  // namespace

IntakeStats last_intake_stats() {
  std::lock_guard lock(stats_mutex);
  return last_stats;
}

Result<Workspace> build_workspace(const arrow::ChunkedBatch& batch,
                                  const FieldsRead* wanted,
                                  std::shared_ptr<const void> input_owner) {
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
  const Grouping g = group_rows(*symbol_chunks);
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
  std::unordered_set<std::string> read, keys_only;
  if (wanted) {
    for (const std::string& name : wanted->fields) read.insert(field_key(name));
    for (const std::string& name : wanted->keys_only) keys_only.insert(field_key(name));
  }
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
    // Text columns after them, unless a numeric column already holds the name.
    for (size_t c = 0; c < schema.fields.size(); ++c) {
      if (c == *dt_index || c == *symbol_index) continue;
      const auto& field = schema.fields[c];
      if (!is_label_column(field.type)) continue;
      if (slot.try_emplace(unicode::fold_case(field.name), fields.size()).second)
        fields.push_back({field.name, c, true, true});
    }
  }
  // Columns no formula reads are left where they are.
  if (wanted)
    std::erase_if(fields, [&](const FieldColumn& f) { return !read.contains(unicode::fold_case(f.name)); });
  // A text column's views are made by the task that codes it below: making them checks every
  // row's offsets, a pass over millions of them better not taken alone. Its faults are still
  // told before any conversion's or coding's, as if made here.
  std::vector<std::vector<ArrayView>> field_chunks(fields.size());
  auto text_chunks = [&](size_t f) -> std::optional<FactorError> {
    auto chunks = column_chunks(batch, fields[f].column);
    if (!chunks) return std::move(chunks.error());
    field_chunks[f] = std::move(*chunks);
    return std::nullopt;
  };
  for (size_t f = 0; f < fields.size(); ++f) {
    if (fields[f].text) continue;
    auto chunks = column_chunks(batch, fields[f].column);
    if (!chunks) return fail(chunks.error());
    field_chunks[f] = std::move(*chunks);
  }

  // Where rows come grouped by instrument (instrument k then holds input rows offsets[k] to
  // offsets[k + 1]), an instrument's field is its rows of the column, read in place. Otherwise
  // the fields are gathered by instrument when a formula reads them (see below). Text labels
  // are coded by instrument at once (see label_keys.h).
  const bool grouped = input_owner && g.grouped();
  // A numeric column read only as group keys is coded like labels, unless it can be read in
  // place: an instrument whose key never changes then costs the group path one short run.
  if (!grouped)
    for (FieldColumn& field : fields)
      field.labels |= keys_only.contains(unicode::fold_case(field.name));
  std::vector<LabelRows> label_rows;
  for (const Piece& piece : g.pieces) label_rows.push_back({piece.first_row, piece.instrument});
  std::vector<std::vector<FloatBuffer>> label_keys(fields.size());
  std::vector<ChunkedColumn<double>> sources(fields.size());
  auto code_labels = [&](size_t f) -> std::optional<FactorError> {
    if (!fields[f].text) {
      label_keys[f] = numeric_keys_of(sources[f].values, sources[f].starts, label_rows, g.offsets);
      return std::nullopt;
    }
    auto keys = label_keys_of(field_chunks[f], label_rows, g.offsets);
    if (!keys) return std::move(keys.error());
    label_keys[f] = std::move(*keys);
    return std::nullopt;
  };

  interrupt_hook(InterruptPhase::Intake);
  std::vector<std::optional<FactorError>> failures(fields.size());
  parallel_for_each_index(fields.size(), [&](size_t f) {
    if (fields[f].text) return;  // coded beside the laying out of the timestamps below
    auto column = doubles_of(field_chunks[f]);
    if (column) sources[f] = std::move(*column);
    else failures[f] = std::move(column.error());
  });
  for (auto& failure : failures) {
    if (!failure) continue;
    for (size_t f = 0; f < fields.size(); ++f)
      if (fields[f].text)
        if (auto fault = text_chunks(f)) return fail(std::move(*fault));
    return fail(std::move(*failure));
  }
  const ChunkedColumn<int64_t> ticks = ticks_of(*dt_chunks);

  // Every instrument's timestamps in one block of nanoseconds, instruments in symbol order (the
  // order of a session's rows), so that a result's `dt` column is this block, not a copy of it.
  std::vector<size_t> time_offsets(n_instruments + 1, 0);
  std::vector<uint32_t> by_symbol(n_instruments);
  std::iota(by_symbol.begin(), by_symbol.end(), 0u);
  std::sort(by_symbol.begin(), by_symbol.end(),
            [&](uint32_t a, uint32_t b) { return g.symbols[a] < g.symbols[b]; });
  for (size_t at = 0; const uint32_t k : by_symbol) {
    time_offsets[k] = at;
    at += g.rows_of(k);
  }
  auto times = std::make_shared<BulkVector<int64_t>>(rows);
  const int64_t tick_nanos = arrow::unit_nanos(dt_type.unit);
  const size_t n_pieces = g.pieces.size();

  // Without the input kept, every field is laid out now; otherwise the fields are gathered
  // from the input when a formula reads them.
  const bool gather_later = input_owner && !grouped;
  std::vector<std::vector<FloatBuffer>> columns(fields.size(),
                                                std::vector<FloatBuffer>(n_instruments));
  std::vector<std::shared_ptr<const GatheredColumn>> gathered(fields.size());
  IntakeStats stats;
  for (const auto& field : fields) stats.fields.push_back(field.name);
  std::vector<std::shared_ptr<DoubleColumn>> blocks(fields.size());
  for (size_t f = 0; f < fields.size(); ++f)
    if (!grouped && !input_owner && !fields[f].labels)
      blocks[f] = std::make_shared<DoubleColumn>(rows);
  std::vector<std::optional<FactorError>> view_failures(fields.size());
  parallel_for_each_index(n_pieces * (fields.size() + 1), [&](size_t task) {
    const Piece& piece = g.pieces[task % n_pieces];
    const size_t f = task / n_pieces;
    if (f == 0) {
      std::vector<int64_t*> out(n_instruments);
      for (size_t k = 0; k < n_instruments; ++k) out[k] = times->data() + time_offsets[k];
      // Out-of-range values were refused above: no product overflows.
      scatter(piece, ticks, out, [=](int64_t tick) { return tick * tick_nanos; });
    } else if (blocks[f - 1]) {
      std::vector<double*> out(n_instruments);
      for (size_t k = 0; k < n_instruments; ++k) out[k] = blocks[f - 1]->data() + g.offsets[k];
      scatter(piece, sources[f - 1], out, [](double v) { return v; });
    } else if (fields[f - 1].labels && &piece == &g.pieces.front()) {
      if (fields[f - 1].text && (view_failures[f - 1] = text_chunks(f - 1))) return;
      failures[f - 1] = code_labels(f - 1);
    }
  });
  for (auto& failure : view_failures)
    if (failure) return fail(std::move(*failure));
  for (auto& failure : failures)
    if (failure) return fail(std::move(*failure));
  for (size_t f = 0; f < fields.size(); ++f)
    if (fields[f].labels) stats.copied_values += rows;
  if (grouped) {
    parallel_for_each_index(fields.size() * n_instruments, [&](size_t task) {
      const size_t f = task / n_instruments, k = task % n_instruments;
      if (fields[f].labels) return;
      const ChunkedColumn<double>& source = sources[f];
      const size_t begin = g.offsets[k], n = g.rows_of(k);
      auto c = static_cast<size_t>(
          std::upper_bound(source.starts.begin(), source.starts.end(), begin) -
          source.starts.begin() - 1);
      if (begin + n <= source.starts[c + 1]) {
        const auto& owner = source.owners[c];
        columns[f][k] = FloatBuffer(owner ? owner : input_owner,
                                    source.values[c] + (begin - source.starts[c]), n);
        return;
      }
      // Rows split across chunks of the input: copied together.
      auto joined = std::make_shared<DoubleColumn>(n);
      for (size_t at = 0; at < n; ++c) {
        const size_t row = begin + at;
        const size_t take = std::min(n - at, source.starts[c + 1] - row);
        std::copy_n(source.values[c] + (row - source.starts[c]), take, joined->data() + at);
        at += take;
      }
      const double* data = joined->data();
      columns[f][k] = FloatBuffer(std::move(joined), data, n);
    }, 64);
    for (size_t f = 0; f < fields.size(); ++f) {
      if (fields[f].labels) continue;
      const size_t converted = sources[f].converted();
      stats.copied_values += converted;
      stats.viewed_values += rows - converted;
    }
  } else {
    // Sessions read instruments in symbol order: neighbours in it are gathered together.
    std::shared_ptr<const TileLayout> layout;
    if (gather_later) {
      std::vector<std::span<const int32_t>> instruments;
      for (const Piece& piece : g.pieces) instruments.emplace_back(piece.instrument);
      layout = TileLayout::build(instruments, g.offsets, by_symbol);
    }
    // A small table's fields are gathered whole when read a second time, and kept: every walk
    // over the instruments (each nested cross-section, then the formulas) reads them again,
    // and gathering them each time costs far more than keeping them. A large table's are
    // gathered a few instruments at a time whenever read, never all in memory at once.
    size_t gathered_bytes = 0;
    for (size_t f = 0; f < fields.size(); ++f)
      if (!blocks[f] && !fields[f].labels) gathered_bytes += rows * sizeof(double);
    const bool whole = gathered_bytes <= kKeptWholeBytes;
    for (size_t f = 0; f < fields.size(); ++f) {
      if (fields[f].labels) continue;
      if (blocks[f]) {
        stats.copied_values += rows;
        continue;
      }
      const ChunkedColumn<double>& source = sources[f];
      std::vector<GatheredColumn::Chunk> chunks;
      for (size_t c = 0; c < source.values.size(); ++c)
        chunks.push_back({source.values[c], source.starts[c + 1] - source.starts[c],
                          source.owners[c] ? source.owners[c] : input_owner});
      gathered[f] = std::make_shared<const GatheredColumn>(std::move(chunks), layout, whole);
      stats.copied_values += source.converted();
      stats.gathered_values += rows;
    }
    parallel_for_each_index(fields.size() * n_instruments, [&](size_t task) {
      const size_t f = task / n_instruments, k = task % n_instruments;
      if (blocks[f])
        columns[f][k] = FloatBuffer(blocks[f], blocks[f]->data() + g.offsets[k], g.rows_of(k));
    }, 256);
  }
  sources.clear();  // converted chunks stay alive through the fields that view them
  record(std::move(stats));

  std::vector<std::shared_ptr<const FactorData>> panels(n_instruments);
  std::vector<std::optional<FactorError>> panel_failures(n_instruments);
  parallel_for_each_index(n_instruments, [&](size_t k) {
    std::vector<std::pair<std::string, FloatBuffer>> named;
    named.reserve(fields.size());
    for (size_t f = 0; f < fields.size(); ++f)
      if (!fields[f].labels && !gathered[f])
        named.emplace_back(fields[f].name, std::move(columns[f][k]));
    TimeBuffer dates(times, times->data() + time_offsets[k], g.rows_of(k));
    auto data = FactorData::create(std::move(dates), std::move(named));
    if (!data) {
      panel_failures[k] = std::move(data.error());
      return;
    }
    const auto instrument = static_cast<uint32_t>(k);
    for (size_t f = 0; f < fields.size(); ++f) {
      if (fields[f].labels)
        data->add_group_keys(fields[f].name, std::move(label_keys[f][k]));
      else if (gathered[f])
        data->add_gathered(fields[f].name, gathered[f], instrument);
    }
    panels[k] = std::make_shared<const FactorData>(std::move(*data));
  }, 16);
  for (auto& failure : panel_failures)
    if (failure) return fail(std::move(*failure));

  Workspace workspace;
  for (size_t k = 0; k < n_instruments; ++k)
    workspace.insert(std::string(g.symbols[k]), std::move(panels[k]));
  return workspace;
}

}  // namespace vorel
