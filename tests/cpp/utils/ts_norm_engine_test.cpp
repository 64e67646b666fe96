// The ts_norm driver: the order of its checks, averaging per row across methods, results placed
// back at each instrument's rows, the timing report and which group's error wins.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "utils/common/symbol_index.h"
#include "utils/ts_norm/catalogue.h"
#include "utils/ts_norm/engine.h"

namespace vorel::utils {
namespace {

using Vec = std::vector<double>;
using M = TsNormMethod;

// A Utf8 symbol column over owned storage.
struct Symbols {
  std::vector<int32_t> offsets{0};
  std::string data;
  explicit Symbols(const std::vector<std::string>& texts) {
    for (const std::string& t : texts) {
      data += t;
      // Each symbol's end is the next one's start: {"A", "BC"} gives data "ABC" and offsets {0, 1,
      // 3}.
      offsets.push_back(static_cast<int32_t>(data.size()));
    }
  }
  SymbolColumn column() const {
    // Passes pointers into this object's two vectors and a row count of offsets.size() - 1, so a
    // column built from a temporary Symbols would point at freed storage.
    return SymbolColumn::utf8(StringColumn{offsets.data(), data.data(), offsets.size() - 1});
  }
  SymbolIndex index() const {
    // The index is rebuilt on every call, so each run() call in these tests indexes the symbols
    // afresh.
    auto r = build_symbol_index(column());
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
  }
};

// Only the first parameter is set, as an integer, so this suits methods whose first parameter is
// an integer period.
MethodSpec with_n(M m, uint64_t n) {
  MethodSpec s = default_spec(m);
  s.params[0].integer = n;
  return s;
}

UtilsResult<TsNormOutput> run(const Vec& values, const Symbols& symbols, std::vector<MethodSpec> methods,
                              int64_t nulls = 0) {
  // The null count travels beside the values rather than inside them, so a test can claim nulls
  // while every value is finite.
  return run_ts_norm(ValueColumn{values, nulls}, symbols.index(), methods);
}

TEST(TsNormEngine, ChecksComeFirstInTheirOrder) {
  const Symbols none({});
  // With no methods at all, the empty-method check fires before anything looks at rows or symbols.
  auto empty = run({}, none, {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().display(), "invalid parameter: methods cannot be empty");

  const Symbols one({"A", "A"});
  // Both a null count and an invalid second spec are present; the validation error is expected, so
  // spec checks run before the null check.
  auto invalid = run({1.0, 2.0}, one, {default_spec(M::Ema), with_n(M::Sma, 0)}, /*nulls=*/1);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().display(), "invalid parameter: n must be greater than 0");

  // Same rows with a valid spec: the null count alone now fails as a schema error.
  auto nulls = run({1.0, 2.0}, one, {default_spec(M::Sma)}, 1);
  ASSERT_FALSE(nulls);
  EXPECT_EQ(nulls.error().display(), "schema error: values must not contain nulls");

  // NaN is a value, not a null.
  EXPECT_TRUE(run({NAN, 2.0}, one, {default_spec(M::Sma)}).has_value());
}

TEST(TsNormEngine, AveragesMethodsPerRowAtEachInstrumentsRows) {
  // Two instruments interleaved row by row, B first.
  std::mt19937_64 rng(5);
  std::normal_distribution<double> step(0.0, 1.0);
  // 300 rows per instrument, 600 in all.
  const size_t per = 300;
  Vec values(2 * per);
  std::vector<std::string> names(2 * per);
  Vec a, b;
  double la = 10, lb = 20;
  for (size_t i = 0; i < per; ++i) {
    names[2 * i] = "B";
    names[2 * i + 1] = "A";
    // B takes even rows and A odd rows, each a random walk starting at 20 and 10, and each also
    // kept as its own series.
    values[2 * i] = (lb += step(rng));
    values[2 * i + 1] = (la += step(rng));
    b.push_back(values[2 * i]);
    a.push_back(values[2 * i + 1]);
  }
  const Symbols symbols(names);
  const std::vector<MethodSpec> methods = {with_n(M::Sma, 3), default_spec(M::Ema), default_spec(M::TanhNorm)};
  auto out = run(values, symbols, methods);
  ASSERT_TRUE(out.has_value());
  ASSERT_EQ(out->signal.size(), values.size());
  // Recomputes every method on one instrument's series alone and compares with exact equality, so
  // the engine must sum per row in method order and divide by the method count, and must place
  // instrument row t at input row first + 2t.
  auto expect_group = [&](const Vec& x, size_t first) {
    Vec acc(x.size(), 0.0);
    for (const MethodSpec& m : methods) {
      auto y = compute_method(m, x);
      ASSERT_TRUE(y.has_value());
      for (size_t t = 0; t < x.size(); ++t) acc[t] += (*y)[t];
    }
    // Dividing by 3.0 matches the three specs in methods.
    for (size_t t = 0; t < x.size(); ++t) EXPECT_EQ(out->signal[first + 2 * t], acc[t] / 3.0) << t;
  };
  expect_group(b, 0);
  expect_group(a, 1);

  // One timing entry per listed method, in listing order and under the catalogue name.
  ASSERT_EQ(out->timings.size(), 3u);
  EXPECT_EQ(out->timings[0].first, "sma");
  EXPECT_EQ(out->timings[1].first, "ema");
  EXPECT_EQ(out->timings[2].first, "tanh_norm");
  for (const auto& [name, seconds] : out->timings) EXPECT_GE(seconds, 0.0);
}

TEST(TsNormEngine, SignMethodsGiveMultiplesOfTheirShare) {
  std::mt19937_64 rng(9);
  std::normal_distribution<double> step(0.0, 1.0);
  Vec values;
  std::vector<std::string> names;
  double level = 0.0;
  for (size_t i = 0; i < 200; ++i) {
    values.push_back(level += step(rng));
    // Y at rows 0, 3, 6 and so on, X elsewhere, so both groups are interleaved unevenly.
    names.push_back(i % 3 ? "X" : "Y");
  }
  const Symbols symbols(names);
  // Different warm-ups: where only the shorter one speaks, the row holds half a vote.
  auto both = run(values, symbols, {with_n(M::Sma, 3), default_spec(M::Ema)});
  ASSERT_TRUE(both.has_value());
  bool seen_half = false;
  for (double v : both->signal) {
    // Each sign method gives -1, 0 or 1; averaged over two methods every row is a multiple of 0.5.
    EXPECT_TRUE(v == -1 || v == -0.5 || v == 0 || v == 0.5 || v == 1) << v;
    seen_half |= std::fabs(v) == 0.5;
  }
  // Needs at least one row where exactly one of the two methods is non-zero.
  EXPECT_TRUE(seen_half);

  // Listing a method twice averages it with itself.
  auto once = run(values, symbols, {default_spec(M::Sma)});
  auto twice = run(values, symbols, {default_spec(M::Sma), default_spec(M::Sma)});
  ASSERT_TRUE(once && twice);
  // Averaging a value with itself returns it exactly, so exact vector equality holds; the
  // duplicate still gets its own timing entry.
  EXPECT_EQ(once->signal, twice->signal);
  ASSERT_EQ(twice->timings.size(), 2u);
  EXPECT_EQ(twice->timings[0].first, "sma");
  EXPECT_EQ(twice->timings[1].first, "sma");
}

TEST(TsNormEngine, FirstFailingGroupInIndexOrderWins) {
  // Groups in order of first appearance: C (15 rows), L (40 rows), S (10 rows).
  std::vector<std::string> names;
  // C comes first, so its 15 rows fail before the shorter S group of 10 rows is reached.
  for (size_t i = 0; i < 15; ++i) names.push_back("C");
  for (size_t i = 0; i < 40; ++i) names.push_back("L");
  for (size_t i = 0; i < 10; ++i) names.push_back("S");
  const Symbols symbols(names);
  const Vec values(names.size(), 1.0);
  auto r = run(values, symbols, {default_spec(M::Sma), default_spec(M::TripleSma)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), UtilsError::Kind::SeriesTooShort);
  // The reported length is C's 15, not S's 10, so the first failing group in index order decides
  // the error.
  EXPECT_EQ(r.error().display(), "series length 15 must be greater than m3 20");

  // One short instrument among long ones fails the call.
  std::vector<std::string> mostly_long(100, "A");
  for (size_t i = 0; i < 20; ++i) mostly_long.push_back("B");
  // A has 100 rows and B 20; 20 is not greater than the default m3 of 20, so B alone fails the
  // call.
  auto one_short = run(Vec(mostly_long.size(), 1.0), Symbols(mostly_long), {default_spec(M::TripleSma)});
  ASSERT_FALSE(one_short);
  EXPECT_EQ(one_short.error().display(), "series length 20 must be greater than m3 20");
}

TEST(TsNormEngine, ZeroRowsGiveEmptySignalAndZeroTimings) {
  const Symbols none({});
  // With zero rows no group exists, so TripleSma never sees a short series and the call succeeds.
  auto r = run({}, none, {default_spec(M::Sma), default_spec(M::TripleSma)});
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->signal.empty());
  ASSERT_EQ(r->timings.size(), 2u);
  // Timings still list every method, each with exactly zero seconds.
  EXPECT_EQ(r->timings[0].second, 0.0);
  EXPECT_EQ(r->timings[1].second, 0.0);
}

}  // namespace
}  // namespace vorel::utils
