// Group labels coded by instrument at intake: one shared run per label for instruments that
// keep theirs, rows written out for one whose label changes, nulls as NaN, rows read across
// chunk and piece boundaries.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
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
// counted row by row (numbered by first appearance in row order), for several chunk and piece
// cuts.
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
  std::vector<std::optional<std::string>> rows;
  for (size_t d = 0; d < dates; ++d)
    for (size_t k = 0; k < instruments; ++k) {
      if (rng() % 9 == 0) continue;  // no row that date
      if (rng() % 25 == 0) label[k] = rng() % names.size();
      instrument.push_back(static_cast<int32_t>(k));
      if (rng() % 30 == 0) rows.emplace_back(std::nullopt);
      else rows.emplace_back(names[label[k]]);
    }
  // The expected codes, instrument by instrument.
  std::map<std::string, double> code;
  std::vector<std::vector<double>> expected(instruments);
  for (size_t j = 0; j < rows.size(); ++j) {
    double c = std::nan("");
    if (rows[j]) c = code.try_emplace(*rows[j], static_cast<double>(code.size())).first->second;
    expected[static_cast<size_t>(instrument[j])].push_back(c);
  }
  std::vector<size_t> offsets{0};
  for (const auto& e : expected) offsets.push_back(offsets.back() + e.size());

  for (const size_t chunk_rows : {rows.size(), size_t{97}, size_t{5}}) {
    std::vector<std::unique_ptr<TextArray>> arrays;
    std::vector<arrow::ArrayView> chunks;
    for (size_t at = 0; at < rows.size(); at += chunk_rows) {
      const auto end = rows.begin() + static_cast<ptrdiff_t>(std::min(rows.size(), at + chunk_rows));
      arrays.push_back(std::make_unique<TextArray>(
          std::vector<std::optional<std::string>>(rows.begin() + static_cast<ptrdiff_t>(at), end)));
      chunks.push_back(arrays.back()->view());
    }
    for (const size_t piece_rows : {rows.size(), size_t{211}, size_t{64}}) {
      std::vector<LabelRows> pieces;
      for (size_t at = 0; at < rows.size(); at += piece_rows)
        pieces.push_back({at, std::span(instrument).subspan(at, std::min(piece_rows, rows.size() - at))});
      auto keys = label_keys_of(chunks, pieces, offsets);
      ASSERT_TRUE(keys);
      for (size_t k = 0; k < instruments; ++k) {
        const auto& column = *(*keys)[k];
        ASSERT_EQ(column.size(), expected[k].size());
        for (size_t i = 0; i < column.size(); ++i) {
          const double got = column.begin()[i], want = expected[k][i];
          EXPECT_TRUE(std::isnan(want) ? std::isnan(got) : got == want)
              << "instrument " << k << " row " << i << " chunks of " << chunk_rows
              << " pieces of " << piece_rows;
        }
      }
    }
  }
}

}  // namespace
}  // namespace vorel
