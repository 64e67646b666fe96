/*
 * Exercises the Arrow C data interface layer: importing schemas into DataType, validating and
 * casting producer arrays through ArrayView, exporting batches as streams or record batches,
 * reading streams back, concatenating batches and scaling timestamps. Producer arrays are built by
 * hand with TestNode and make_array, whose release callback counts calls so ownership transfers
 * through UniqueArray can be checked. Export tests follow one path: export_batch_stream or
 * export_record_batch fills C structs, then read_stream or RecordBatch::import consumes them and
 * the columns are read back. Failure cases check both the error message and that output structs
 * are left with a null release.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "arrow/array_view.h"
#include "arrow/cast.h"
#include "arrow/data_type.h"
#include "arrow/export.h"
#include "arrow/record_batch.h"
#include "arrow/unique.h"

using namespace vorel::arrow;

namespace {

// A hand-built producer: each node owns its buffers and counts its releases.
struct TestNode {
  // Owns every buffer's bytes; the pointers in `buffers` point into these vectors, so storage must
  // not be resized after make_array.
  std::vector<std::vector<uint8_t>> storage;
  // Serves directly as ArrowArray::buffers, holding nullptr where the matching storage entry is
  // empty.
  std::vector<const void*> buffers;
  // Heap-allocated children, each released and deleted by release_test_array.
  std::vector<ArrowArray*> children;
  // Optional counter incremented once per release, so tests can count releases.
  int* releases = nullptr;
};

// Releases the children, bumps the counter, frees the node and nulls `release`, which marks the
// array as released under the C interface.
void release_test_array(ArrowArray* a) {
  auto* node = static_cast<TestNode*>(a->private_data);
  for (auto* child : node->children) {
    // A child whose release is already null, because it was released or taken over, is not
    // released again.
    if (child->release) child->release(child);
    delete child;
  }
  if (node->releases) ++*node->releases;
  delete node;
  a->release = nullptr;
}

// Copies a vector's raw bytes, e.g. int32 {0, 1, 3, 6} gives 16 bytes; memcpy is skipped for an
// empty vector, whose data() may be null.
template <class T>
std::vector<uint8_t> bytes_of(const std::vector<T>& v) {
  std::vector<uint8_t> out(v.size() * sizeof(T));
  if (!v.empty()) std::memcpy(out.data(), v.data(), out.size());
  return out;
}

// Fills `out` with an array whose buffers are copies of `buffers` (an empty vector -> nullptr).
void make_array(ArrowArray* out, int64_t length, std::vector<std::vector<uint8_t>> buffers,
                int64_t null_count = 0, int64_t offset = 0,
                std::vector<ArrowArray*> children = {}, int* releases = nullptr) {
  auto* node = new TestNode;
  node->storage = std::move(buffers);
  // Empty vectors become nullptr, which is how the tests model an absent validity bitmap or a
  // missing buffer.
  for (auto& b : node->storage) node->buffers.push_back(b.empty() ? nullptr : b.data());
  node->children = std::move(children);
  node->releases = releases;
  out->length = length;
  out->null_count = null_count;
  out->offset = offset;
  // Counts nullptr buffers too, so {{}} means one buffer that is null.
  out->n_buffers = static_cast<int64_t>(node->buffers.size());
  out->n_children = static_cast<int64_t>(node->children.size());
  out->buffers = node->buffers.data();
  out->children = node->children.empty() ? nullptr : node->children.data();
  out->dictionary = nullptr;
  out->release = release_test_array;
  out->private_data = node;
}

// Packs validity least-significant bit first, e.g. {true, true, true, false} gives one byte 0x07,
// leaving row 3 null.
std::vector<uint8_t> bitmap(const std::vector<bool>& valid) {
  std::vector<uint8_t> out((valid.size() + 7) / 8, 0);
  for (size_t i = 0; i < valid.size(); ++i)
    if (valid[i]) out[i / 8] |= uint8_t(1u << (i % 8));
  return out;
}

// Builds a minimal childless schema holding only a format and calls value(), so it assumes the
// format imports successfully.
DataType type_of(const char* format) {
  ArrowSchema s{};
  s.format = format;
  s.name = "";
  s.release = +[](ArrowSchema* x) { x->release = nullptr; };
  return import_field(s).value().type;
}

}  // namespace

// a passes through b to c, and d takes raw's contents; only c and d still own arrays when the
// scope ends.
TEST(ArrowUnique, ReleasesOnceAndMoveNullsSource) {
  int releases = 0;
  {
    UniqueArray a;
    make_array(a.get(), 0, {{}}, 0, 0, {}, &releases);
    UniqueArray b(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_TRUE(b.valid());
    UniqueArray c;
    c = std::move(b);
    EXPECT_FALSE(b.valid());
    ArrowArray raw;
    make_array(&raw, 0, {{}}, 0, 0, {}, &releases);
    UniqueArray d(&raw);
    // Taking a raw array empties its release, so the caller's struct is not released twice.
    EXPECT_EQ(raw.release, nullptr);
  }
  // The two live owners, c and d, release once each; the moved-from a and b add nothing.
  EXPECT_EQ(releases, 2);
}

// Each format string maps to a type id and a printed name; an unknown format such as "w:16"
// becomes Other and echoes the format.
TEST(ArrowTypes, ParsesFormatsAndPrints) {
  struct Case {
    const char* format;
    TypeId id;
    const char* printed;
  };
  const Case cases[] = {
      {"c", TypeId::Int8, "int8"},         {"L", TypeId::UInt64, "uint64"},
      {"f", TypeId::Float32, "float"},     {"g", TypeId::Float64, "double"},
      {"u", TypeId::Utf8, "string"},       {"U", TypeId::LargeUtf8, "large_string"},
      {"tss:", TypeId::Timestamp, "timestamp[s]"},
      {"tsn:Asia/Shanghai", TypeId::Timestamp, "timestamp[ns, tz=Asia/Shanghai]"},
      {"tdD", TypeId::Date32, "date32[day]"},  {"e", TypeId::Float16, "halffloat"},
      {"w:16", TypeId::Other, "<format 'w:16'>"},
  };
  for (const auto& c : cases) {
    DataType t = type_of(c.format);
    EXPECT_EQ(t.id, c.id) << c.format;
    EXPECT_EQ(t.to_string(), c.printed) << c.format;
  }
  // The timezone is the text after the colon, and 'u' selects microseconds.
  EXPECT_EQ(type_of("tsu:UTC").unit, TimeUnit::Micro);
  EXPECT_EQ(type_of("tsu:UTC").timezone, "UTC");
}

TEST(ArrowTypes, DictionarySchema) {
  auto noop = +[](ArrowSchema* x) { x->release = nullptr; };
  // Aggregate order is format, name, metadata, flags, n_children, children, dictionary, release,
  // private_data; keys points at values as its dictionary.
  ArrowSchema values{"u", "", nullptr, 0, 0, nullptr, nullptr, noop, nullptr};
  ArrowSchema keys{"i", "symbol", nullptr, 0, 0, nullptr, &values, noop, nullptr};
  auto field = import_field(keys);
  ASSERT_TRUE(field);
  EXPECT_EQ(field->type.id, TypeId::Dictionary);
  EXPECT_EQ(field->type.index, TypeId::Int32);
  EXPECT_EQ(field->type.to_string(), "dictionary<values=string, indices=int32, ordered=0>");
  // A float64 index format is refused even though the dictionary is present.
  keys.format = "g";
  EXPECT_FALSE(import_field(keys));
}

TEST(ArrowArrayView, CastsEveryNumericTypeWithOffsetsAndNulls) {
  struct Case {
    const char* format;
    std::vector<uint8_t> values;
  };
  const Case cases[] = {
      {"c", bytes_of(std::vector<int8_t>{-1, 2, -3, 4})},
      {"C", bytes_of(std::vector<uint8_t>{255, 2, 3, 4})},
      {"s", bytes_of(std::vector<int16_t>{-1, 2, -3, 4})},
      {"S", bytes_of(std::vector<uint16_t>{65535, 2, 3, 4})},
      {"i", bytes_of(std::vector<int32_t>{-1, 2, -3, 4})},
      {"I", bytes_of(std::vector<uint32_t>{4294967295u, 2, 3, 4})},
      {"l", bytes_of(std::vector<int64_t>{-1, 2, -3, 4})},
      {"L", bytes_of(std::vector<uint64_t>{18446744073709551615ull, 2, 3, 4})},
      {"f", bytes_of(std::vector<float>{-1.5f, 2, -3, 4})},
      {"g", bytes_of(std::vector<double>{-1.5, 2, -3, 4})},
  };
  for (const auto& c : cases) {
    DataType type = type_of(c.format);
    // Offset 1 inside the array and one row of slice from a parent: rows 2 and 3 remain; row 3
    // is null.
    UniqueArray array;
    // Length 3 at offset 1, plus a slice starting at row 1, reaches physical rows 2 and 3: row 2
    // holds -3 (3 for unsigned types, whose first value differs) and row 3 has its validity bit
    // clear.
    make_array(array.get(), 3, {bitmap({true, true, true, false}), c.values}, 1, 1);
    auto view = ArrayView::make(*array.get(), type, 1, 2);
    ASSERT_TRUE(view) << c.format << ": " << view.error().message;
    std::vector<double> out(2);
    ASSERT_TRUE(cast_to_float64(*view, out));
    const bool is_signed = c.format[0] >= 'a';  // lower-case formats: signed and float types
    EXPECT_EQ(out[0], is_signed ? -3.0 : 3.0) << c.format;
    // A null row is written as NaN.
    EXPECT_TRUE(std::isnan(out[1])) << c.format;
    // Only the one null inside the two-row slice is counted.
    EXPECT_EQ(view->null_count(), 1);
  }
}

TEST(ArrowArrayView, ReadsStringsAndRefusesMalformedBuffers) {
  DataType utf8 = type_of("u");
  DataType large = type_of("U");
  UniqueArray small;
  // Offsets {0, 1, 3, 6} over "abcdef" give rows "a", "bc" and "def"; starting the view at row 1
  // leaves "bc" and "def".
  make_array(small.get(), 3, {{}, bytes_of(std::vector<int32_t>{0, 1, 3, 6}), bytes_of(std::vector<char>{'a', 'b', 'c', 'd', 'e', 'f'})});
  auto v = ArrayView::make(*small.get(), utf8, 1);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->string_at(0), "bc");
  EXPECT_EQ(v->string_at(1), "def");
  UniqueArray big;
  // Int64 offsets {0, 2, 2} make row 1 empty because its start equals its end.
  make_array(big.get(), 2, {{}, bytes_of(std::vector<int64_t>{0, 2, 2}), bytes_of(std::vector<char>{'x', 'y'})});
  auto w = ArrayView::make(*big.get(), large);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->string_at(0), "xy");
  EXPECT_EQ(w->string_at(1), "");

  struct Bad {
    const char* what;
    const char* format;
    int64_t length;
    std::vector<std::vector<uint8_t>> buffers;
    int64_t null_count;
    const char* message_part;
  };
  // Each entry breaks one buffer rule and names a substring the error message must contain.
  const Bad bad[] = {
      {"too few buffers", "g", 1, {{}}, 0, "buffers, expected 2"},
      {"null values", "g", 1, {{}, {}}, 0, "null values buffer"},
      {"nulls without bitmap", "l", 1, {{}, bytes_of(std::vector<int64_t>{1})}, 1, "no validity"},
      {"decreasing offsets", "u", 2, {{}, bytes_of(std::vector<int32_t>{0, 2, 1}), {1, 2}}, 0,
       "not increasing"},
      {"null string data", "u", 1, {{}, bytes_of(std::vector<int32_t>{0, 2}), {}}, 0,
       "null data buffer"},
      {"null offsets", "U", 1, {{}, {}, {1}}, 0, "null offsets buffer"},
  };
  for (const auto& b : bad) {
    DataType type = type_of(b.format);
    UniqueArray array;
    make_array(array.get(), b.length, b.buffers, b.null_count);
    auto view = ArrayView::make(*array.get(), type);
    ASSERT_FALSE(view) << b.what;
    EXPECT_NE(view.error().message.find(b.message_part), std::string::npos)
        << b.what << ": " << view.error().message;
  }
}

namespace {

ExportBuffer<int32_t> keys(std::vector<int32_t> values) {
  return ExportBuffer<int32_t>::own(std::move(values));
}

ExportBuffer<double> doubles(std::vector<double> values) {
  return ExportBuffer<double>::own(std::move(values));
}

// Three rows: timestamps 1..3, keys 0, 0, 1 into a two-string dictionary, and two float64 columns,
// with f1 holding a NaN at row 1.
ExportBatch sample_batch() {
  ExportBatch batch;
  batch.dt = ExportBuffer<int64_t>::own(std::vector<int64_t>{1, 2, 3});
  batch.dictionary = {"AAA", "BB"};
  batch.keys = keys({0, 0, 1});
  batch.names = {"f1", "f2"};
  batch.columns = {doubles({1.0, NAN, 3.0}), doubles({4.0, 5.0, 6.0})};
  return batch;
}

}  // namespace

TEST(ArrowExport, StreamRoundTripsThroughOurReader) {
  UniqueArrayStream stream;
  ASSERT_TRUE(export_batch_stream(sample_batch(), stream.get()));
  // get_schema may be called repeatedly.
  UniqueSchema extra;
  // Called here before read_stream calls it again, so the stream must answer get_schema more than
  // once.
  ASSERT_EQ(stream->get_schema(stream.get(), extra.get()), 0);
  EXPECT_EQ(extra->metadata, nullptr);
  auto contents = read_stream(std::move(stream));
  ASSERT_TRUE(contents) << contents.error().error.message;
  const Schema& schema = *contents->schema;
  // Four fields come out: dt, the dictionary-encoded symbol, then f1 and f2.
  ASSERT_EQ(schema.fields.size(), 4u);
  EXPECT_EQ(schema.fields[0].type.to_string(), "timestamp[ns]");
  EXPECT_FALSE(schema.fields[0].nullable);
  EXPECT_EQ(schema.fields[1].type.id, TypeId::Dictionary);
  EXPECT_FALSE(schema.fields[1].nullable);
  EXPECT_TRUE(schema.fields[2].nullable);
  EXPECT_EQ(schema.fields[3].name, "f2");
  ASSERT_EQ(contents->batches.size(), 1u);
  const auto& batch = contents->batches[0];
  auto dt = batch.column(0).value();
  EXPECT_EQ(dt.values<int64_t>()[2], 3);
  auto symbol = batch.column(1).value();
  // Keys are checked against the dictionary before being used to index it; row 2's key 1 selects
  // "BB".
  ASSERT_TRUE(check_dictionary_keys(symbol));
  EXPECT_EQ(symbol.dictionary()->string_at(symbol.values<int32_t>()[2]), "BB");
  auto f1 = batch.column(2).value();
  EXPECT_TRUE(std::isnan(f1.values<double>()[1]));
}

TEST(ArrowExport, ChildMovedOutSurvivesParentRelease) {
  UniqueArrayStream stream;
  ASSERT_TRUE(export_batch_stream(sample_batch(), stream.get()));
  UniqueArray array;
  ASSERT_EQ(stream->get_next(stream.get(), array.get()), 0);
  ArrowArray end;
  // A second get_next returns 0 with a released array, which signals the end of the stream.
  ASSERT_EQ(stream->get_next(stream.get(), &end), 0);
  EXPECT_EQ(end.release, nullptr);
  // children[3] is column f2, and it must stay readable after both the parent array and the stream
  // are released.
  UniqueArray column(array->children[3]);  // moves the child out, as a consumer may
  array.reset();
  stream.reset();
  EXPECT_EQ(static_cast<const double*>(column->buffers[1])[2], 6.0);
}

TEST(ArrowExport, RefusesInconsistentBatches) {
  struct Case {
    const char* what;
    void (*spoil)(ExportBatch&);
  };
  // Each spoil breaks one consistency rule: a key beyond the two dictionary entries, a negative
  // key, no keys, a two-row column in a three-row batch, or fewer names than columns.
  const Case cases[] = {
      {"key out of range", [](ExportBatch& b) { b.keys = keys({0, 2, 1}); }},
      {"negative key", [](ExportBatch& b) { b.keys = keys({-1, 0, 1}); }},
      {"keys missing", [](ExportBatch& b) { b.keys = {}; }},
      {"short column", [](ExportBatch& b) { b.columns[1] = doubles({4.0, 5.0}); }},
      {"names and columns", [](ExportBatch& b) { b.names.pop_back(); }},
  };
  for (const auto& c : cases) {
    ExportBatch batch = sample_batch();
    c.spoil(batch);
    ArrowArrayStream out{};
    EXPECT_FALSE(export_batch_stream(std::move(batch), &out)) << c.what;
    // On failure the output stream is left unset, so there is nothing to release.
    EXPECT_EQ(out.release, nullptr) << c.what;
  }
}

TEST(ArrowExport, Float64Array) {
  UniqueArray array;
  UniqueSchema schema;
  ASSERT_TRUE(export_float64_array({1.0, 2.0}, array.get(), schema.get()));
  EXPECT_STREQ(schema->format, "g");
  EXPECT_EQ(array->length, 2);
  // Two buffers: validity and values.
  EXPECT_EQ(array->n_buffers, 2);
  EXPECT_EQ(static_cast<const double*>(array->buffers[1])[1], 2.0);
}

TEST(ArrowExport, RecordBatchRoundTripsInPlaceAndOutlivesItsOwner) {
  // share() keeps this vector alive through the shared_ptr, so the exported child points at it
  // rather than at a copy.
  auto counts = std::make_shared<const std::vector<int64_t>>(std::vector<int64_t>{7, 8});
  const int64_t* shared_values = counts->data();
  UniqueArray array;
  UniqueSchema schema;
  {
    std::vector<ExportColumn> columns;
    columns.push_back(ExportColumn::timestamp_ns("dt", ExportBuffer<int64_t>::own(
                                                           std::vector<int64_t>{-5, 10})));
    columns.push_back(ExportColumn::float64("x", doubles({NAN, 2.5})));
    columns.push_back(ExportColumn::int64("n", ExportBuffer<int64_t>::share(std::move(counts))));
    ASSERT_TRUE(export_record_batch(std::move(columns), array.get(), schema.get()));
  }
  EXPECT_EQ(array->children[2]->buffers[1], shared_values);  // read in place, not copied
  auto batch = RecordBatch::import(std::move(schema), std::move(array));
  ASSERT_TRUE(batch) << batch.error().message;
  ASSERT_EQ(batch->num_rows(), 2);
  const char* types[] = {"timestamp[ns]", "double", "int64"};
  for (size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(batch->schema().fields[k].type.to_string(), types[k]) << k;
    // Every column exported through export_record_batch is nullable, unlike dt and the keys from
    // export_batch_stream.
    EXPECT_TRUE(batch->schema().fields[k].nullable) << k;
  }
  EXPECT_EQ(batch->column(0).value().values<int64_t>()[0], -5);
  EXPECT_TRUE(std::isnan(batch->column(1).value().values<double>()[0]));
  EXPECT_EQ(batch->column(2).value().values<int64_t>()[1], 8);
}

TEST(ArrowExport, RecordBatchRefusesColumnsOfDifferentLengths) {
  std::vector<ExportColumn> columns;
  columns.push_back(ExportColumn::float64("a", doubles({1.0, 2.0})));
  columns.push_back(ExportColumn::float64("b", doubles({1.0})));
  ArrowArray array{};
  ArrowSchema schema{};
  auto result = export_record_batch(std::move(columns), &array, &schema);
  ASSERT_FALSE(result);
  // The message names the offending column and its row count against the first column's.
  EXPECT_EQ(result.error().message, "column 'b' has 1 rows, 'a' has 2");
  // Neither output is filled on failure.
  EXPECT_EQ(array.release, nullptr);
  EXPECT_EQ(schema.release, nullptr);
}

TEST(ArrowChunked, ConcatenatesSameSchemaAndRefusesDifferent) {
  // Exports a batch and reads it back, keeping the single batch.
  auto stream_of = [](ExportBatch b) {
    UniqueArrayStream s;
    EXPECT_TRUE(export_batch_stream(std::move(b), s.get()));
    return read_stream(std::move(s)).value().batches[0];
  };
  ExportBatch renamed = sample_batch();
  renamed.names[1] = "other";
  auto ok = ChunkedBatch::concatenate({stream_of(sample_batch()), stream_of(sample_batch())});
  ASSERT_TRUE(ok);
  // Two batches of 3 rows each give 6 rows.
  EXPECT_EQ(ok->num_rows(), 6);
  // The column keeps one piece per concatenated batch.
  EXPECT_EQ(ok->column(2).value().size(), 2u);
  auto bad = ChunkedBatch::concatenate({stream_of(sample_batch()), stream_of(renamed)});
  ASSERT_FALSE(bad);
  // Fields are numbered from 0 (dt, symbol, f1, f2), so the renamed f2 is column 3.
  EXPECT_EQ(bad.error().message,
            "batch 1 has a schema different from the first batch: column 3 is 'other: double' "
            "instead of 'f2: double'");
  // An empty list is refused.
  EXPECT_FALSE(ChunkedBatch::concatenate({}));
}

TEST(ArrowStream, ReportsOpenAndReadFailures) {
  // Static so the capture-less lambdas, once converted to function pointers, can still reach it.
  static std::string last = "boom";
  auto make = [](bool fail_schema) {
    UniqueArrayStream s;
    // A nonzero get_schema result fails at the Open stage, and the message comes from
    // get_last_error.
    s->get_schema = fail_schema ? +[](ArrowArrayStream*, ArrowSchema*) { return 5; }
                                : +[](ArrowArrayStream*, ArrowSchema* out) {
                                    std::memset(out, 0, sizeof(*out));
                                    out->format = "+s";
                                    out->name = "";
                                    out->release = +[](ArrowSchema* x) { x->release = nullptr; };
                                    return 0;
                                  };
    // Every read fails, so a valid schema still ends in a Read-stage failure.
    s->get_next = +[](ArrowArrayStream*, ArrowArray*) { return 22; };
    s->get_last_error = +[](ArrowArrayStream*) { return last.c_str(); };
    s->release = +[](ArrowArrayStream* x) { x->release = nullptr; };
    return s;
  };
  auto open = read_stream(make(true));
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().stage, StreamStage::Open);
  EXPECT_EQ(open.error().error.message, "boom");
  auto read = read_stream(make(false));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().stage, StreamStage::Read);
}

TEST(ArrowCast, TimestampScalingOverflow) {
  // Seconds scale by 1e9 and microseconds by 1e3, and negative values keep their sign.
  EXPECT_EQ(timestamp_to_nanos(2, TimeUnit::Second), 2'000'000'000);
  EXPECT_EQ(timestamp_to_nanos(-3, TimeUnit::Micro), -3'000);
  // Multiplying INT64_MAX / 10 by 1e6 overflows int64, so the call fails instead of wrapping.
  EXPECT_FALSE(timestamp_to_nanos(INT64_MAX / 10, TimeUnit::Milli));
}
