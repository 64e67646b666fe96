// Group labels coded by instrument at intake: one shared run per label for instruments that
// keep theirs, rows written out for one whose label changes, nulls as NaN, rows read across
// chunk and piece boundaries.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "arrow/array_view.h"
#include "arrow/data_type.h"
#include "session/label_keys.h"

namespace vorel {
namespace {

// A Utf8 array over labels (nullopt: a null row), owning its buffers.
struct TextArray {
  std::vector<uint8_t> validity;
  std::vector<int32_t> offsets{0};
  std::string bytes;
  std::vector<const void*> buffers;
  ArrowArray array{};
  arrow::DataType type;

  explicit TextArray(const std::vector<std::optional<std::string>>& labels) {
    validity.assign((labels.size() + 7) / 8, 0);
    for (size_t i = 0; i < labels.size(); ++i) {
      if (labels[i]) {
        validity[i / 8] |= uint8_t(1u << (i % 8));
        bytes += *labels[i];
      }
      offsets.push_back(static_cast<int32_t>(bytes.size()));
    }
    bytes += '\0';  // a data buffer even when every label is empty
    buffers = {validity.data(), offsets.data(), bytes.data()};
    array.length = static_cast<int64_t>(labels.size());
    array.null_count = -1;
    array.n_buffers = 3;
    array.buffers = buffers.data();
    array.release = +[](ArrowArray* a) { a->release = nullptr; };
    type.id = arrow::TypeId::Utf8;
  }
  arrow::ArrayView view() const { return arrow::ArrayView::make(array, type).value(); }
};

// A dictionary array of Int16 keys (-1: a null row) over `labels`, owning its buffers.
struct DictionaryArray {
  TextArray labels;
  std::vector<uint8_t> validity;
  std::vector<int16_t> keys;
  std::vector<const void*> buffers;
  ArrowArray array{};
  arrow::DataType type;

  DictionaryArray(const std::vector<std::optional<std::string>>& dictionary,
                  const std::vector<int16_t>& rows)
      : labels(dictionary), validity((rows.size() + 7) / 8, 0), keys(rows) {
    for (size_t i = 0; i < rows.size(); ++i)
      if (rows[i] >= 0) validity[i / 8] |= uint8_t(1u << (i % 8));
    buffers = {validity.data(), keys.data()};
    array.length = static_cast<int64_t>(rows.size());
    array.null_count = -1;
    array.n_buffers = 2;
    array.buffers = buffers.data();
    array.dictionary = &labels.array;
    array.release = +[](ArrowArray* a) { a->release = nullptr; };
    type.id = arrow::TypeId::Dictionary;
    type.index = arrow::TypeId::Int16;
    type.format = "s";
    auto value = std::make_shared<arrow::Field>();
    value->type = labels.type;
    type.value = value;
  }
  arrow::ArrayView view() const { return arrow::ArrayView::make(array, type).value(); }
};

TEST(LabelKeys, InstrumentsKeepingTheirLabelShareOneRunAndTheOthersAreWrittenOut) {
  // Rows by date: instruments 0, 1, 2 on three dates, then instrument 3 once; instrument 4 has
  // no row. Instrument 1 has a null label, instrument 2 moves from bank to tech and back.
  const std::vector<int32_t> instrument = {0, 1, 2, 0, 1, 2, 0, 1, 2, 3};
  TextArray first({"bank", "tech", "bank", "bank"});
  TextArray second({std::nullopt, "tech", "bank", "tech", "bank", "bank"});
  const std::vector<arrow::ArrayView> chunks = {first.view(), second.view()};
  const std::vector<size_t> offsets = {0, 3, 6, 9, 10, 10};
  // Pieces cut elsewhere than the chunks.
  const std::vector<LabelRows> pieces = {{0, std::span(instrument).subspan(0, 6)},
                                         {6, std::span(instrument).subspan(6)}};
  auto keys = label_keys_of(chunks, pieces, offsets);
  ASSERT_TRUE(keys);
  ASSERT_EQ(keys->size(), 5u);
  auto rows = [&](size_t k) {
    const auto& column = *(*keys)[k];
    return std::vector<double>(column.begin(), column.end());
  };
  // Codes by first appearance: bank 0, tech 1.
  EXPECT_EQ(rows(0), (std::vector<double>{0, 0, 0}));
  const std::vector<double> one = rows(1);
  ASSERT_EQ(one.size(), 3u);
  EXPECT_EQ(one[0], 1);
  EXPECT_TRUE(std::isnan(one[1]));
  EXPECT_EQ(one[2], 1);
  EXPECT_EQ(rows(2), (std::vector<double>{0, 1, 0}));
  EXPECT_EQ(rows(3), (std::vector<double>{0}));
  EXPECT_TRUE(rows(4).empty());
  EXPECT_TRUE(static_cast<bool>((*keys)[4]));
  // Instruments 0 and 3 keep bank throughout: views of one run.
  EXPECT_EQ((*keys)[0]->data(), (*keys)[3]->data());
  EXPECT_NE((*keys)[0]->data(), (*keys)[2]->data());
}

// Rows by date over many instruments, labels of every length class (under 8 bytes, 8 to 16, and
// longer ones that share their first and last eight bytes and differ only inside), nulls,
// instruments that keep their label for long stretches and then move: the codes against those
// counted row by row, for several chunk and piece cuts. Text is numbered by first appearance in
// row order; a dictionary by first appearance over its chunks' dictionaries in order (here each
// the labels backwards after a null entry, which some rows point at).
TEST(LabelKeys, EveryLabelLengthNullsAndMovesAgainstRowByRowCodes) {
  const std::vector<std::string> names = {
      "", "a", "bank", "tech 01", "industry", "industry 07", "industry 0007 xx",
      "Information Technology", "Information-Technology", "Information Technologz",
      "Informatiom Technology"};
  std::mt19937 rng(7);
  const size_t instruments = 37, dates = 60;
  std::vector<size_t> label(instruments);
  for (auto& l : label) l = rng() % names.size();
  std::vector<int32_t> instrument;
  std::vector<int> rows;  // the row's label, -1 null
  for (size_t d = 0; d < dates; ++d)
    for (size_t k = 0; k < instruments; ++k) {
      if (rng() % 9 == 0) continue;  // no row that date
      if (rng() % 25 == 0) label[k] = rng() % names.size();
      instrument.push_back(static_cast<int32_t>(k));
      rows.push_back(rng() % 30 == 0 ? -1 : static_cast<int>(label[k]));
    }
  std::vector<size_t> offsets(instruments + 1, 0);
  for (const int32_t k : instrument) ++offsets[static_cast<size_t>(k) + 1];
  for (size_t k = 0; k < instruments; ++k) offsets[k + 1] += offsets[k];
  // Codes of the names: `order` lists them as numbered.
  auto expected_of = [&](const std::vector<size_t>& order) {
    std::vector<double> code(names.size(), std::nan(""));
    double next = 0;
    for (const size_t name : order)
      if (std::isnan(code[name])) code[name] = next++;
    std::vector<std::vector<double>> expected(instruments);
    for (size_t j = 0; j < rows.size(); ++j)
      expected[static_cast<size_t>(instrument[j])].push_back(
          rows[j] < 0 ? std::nan("") : code[static_cast<size_t>(rows[j])]);
    return expected;
  };
  auto check = [&](const std::vector<arrow::ArrayView>& chunks,
                   const std::vector<std::vector<double>>& expected, const std::string& what) {
    for (const size_t piece_rows : {rows.size(), size_t{211}, size_t{64}}) {
      std::vector<LabelRows> pieces;
      for (size_t at = 0; at < rows.size(); at += piece_rows)
        pieces.push_back(
            {at, std::span(instrument).subspan(at, std::min(piece_rows, rows.size() - at))});
      auto keys = label_keys_of(chunks, pieces, offsets);
      ASSERT_TRUE(keys);
      for (size_t k = 0; k < instruments; ++k) {
        const auto& column = *(*keys)[k];
        ASSERT_EQ(column.size(), expected[k].size());
        for (size_t i = 0; i < column.size(); ++i) {
          const double got = column.begin()[i], want = expected[k][i];
          EXPECT_TRUE(std::isnan(want) ? std::isnan(got) : got == want)
              << what << ": instrument " << k << " row " << i << ", pieces of " << piece_rows;
        }
      }
    }
  };

  std::vector<size_t> appearance;
  for (const int r : rows)
    if (r >= 0) appearance.push_back(static_cast<size_t>(r));
  const auto text_expected = expected_of(appearance);
  std::vector<std::optional<std::string>> dictionary = {std::nullopt};
  for (size_t i = names.size(); i-- > 0;) dictionary.push_back(names[i]);
  for (const size_t chunk_rows : {rows.size(), size_t{97}, size_t{5}}) {
    std::vector<std::unique_ptr<TextArray>> texts;
    std::vector<std::unique_ptr<DictionaryArray>> dictionaries;
    std::vector<arrow::ArrayView> text_chunks, dictionary_chunks;
    std::vector<size_t> dictionary_order;
    for (size_t at = 0; at < rows.size(); at += chunk_rows) {
      std::vector<std::optional<std::string>> labels;
      std::vector<int16_t> keys;
      for (size_t j = at; j < std::min(rows.size(), at + chunk_rows); ++j) {
        const int r = rows[j];
        labels.push_back(r < 0 ? std::nullopt : std::optional(names[static_cast<size_t>(r)]));
        // A null row: a null key, or every other one the dictionary's null entry.
        keys.push_back(static_cast<int16_t>(r >= 0 ? static_cast<int>(names.size()) - r
                                                   : (j % 2 ? -1 : 0)));
      }
      texts.push_back(std::make_unique<TextArray>(labels));
      text_chunks.push_back(texts.back()->view());
      dictionaries.push_back(std::make_unique<DictionaryArray>(dictionary, keys));
      dictionary_chunks.push_back(dictionaries.back()->view());
      for (size_t i = names.size(); i-- > 0;) dictionary_order.push_back(i);
    }
    const std::string cut = " in chunks of " + std::to_string(chunk_rows);
    check(text_chunks, text_expected, "text" + cut);
    check(dictionary_chunks, expected_of(dictionary_order), "dictionary" + cut);
  }
}
}  // namespace
}  // namespace vorel
