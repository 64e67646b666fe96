// Small panels for end-to-end formula tests.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <random>
#include <cmath>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/datetime.h"
#include "session/session.h"

namespace vorel::testing {

// Quiet NaN and infinity, used in expected columns and in panel values.
inline constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double Inf = std::numeric_limits<double>::infinity();

// One instrument's rows: its symbol, each row's day and each named field's values by row.
struct PanelSpec {
  std::string symbol;
  std::vector<int64_t> days;  // one date per row, days since 1970-01-01
  std::vector<std::pair<std::string, std::vector<double>>> fields;
};

// Converts days to nanoseconds and inserts each panel under its symbol. A FactorData::create
// failure is reported through EXPECT_TRUE.
inline Workspace make_workspace(const std::vector<PanelSpec>& panels) {
  Workspace ws;
  for (const auto& p : panels) {
    std::vector<int64_t> dates;
    for (int64_t d : p.days) dates.push_back(d * kNanosPerDay);
    auto data = FactorData::create(std::move(dates), p.fields);
    EXPECT_TRUE(data.has_value());
    ws.insert(p.symbol, std::make_shared<const FactorData>(std::move(*data)));
  }
  return ws;
}

// Computes one formula and returns its output column (rows in session order).
inline std::vector<double> compute_one(const std::vector<PanelSpec>& panels,
                                       const std::string& formula) {
  // A fresh session for each call, so no state carries over between formulas.
  Session session(make_workspace(panels));
  std::vector<std::string> formulas{formula};
  auto batch = session.compute(formulas, nullptr, std::nullopt);
  EXPECT_TRUE(batch.has_value()) << (batch ? "" : batch.error().display());
  // On failure the empty column makes a later expect_same fail on its size.
  if (!batch) return {};
  const DoubleColumn& column = batch->columns.at(0);
  return std::vector<double>(column.begin(), column.end());
}

// Equality that treats NaN as equal to NaN and compares everything else bit for bit.
inline bool same(double a, double b) {
  if (std::isnan(a) && std::isnan(b)) return true;
  // Bit comparison, so -0.0 and 0.0 differ, while NaNs match whatever their payload.
  return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b);
}

inline void expect_same(std::span<const double> got, std::span<const double> want,
                        const std::string& what) {
  // ASSERT_EQ returns from this function, so no rows are read past the shorter span.
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i)
    EXPECT_TRUE(same(got[i], want[i])) << what << " row " << i << ": got " << got[i] << ", want "
                                       << want[i];
}

// A braced list like {0.25, NaN} cannot convert straight to std::span, so this overload takes it
// as a vector.
inline void expect_same(std::span<const double> got, const std::vector<double>& want,
                        const std::string& what) {
  expect_same(got, std::span<const double>(want), what);
}

}  // namespace vorel::testing
