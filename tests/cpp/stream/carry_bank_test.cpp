// Carried kernel states against the batch kernels: a series fed in pieces of random sizes, with
// failed feeds rolled back and the bank saved and loaded on the way, gives for each piece the
// bits of the batch kernel over the series so far (a regression fits a series shorter than its
// window over the series' own length, so its first rows depend on how long the series is).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "core/rolling_ops.h"
#include "stream/carry_bank.h"
#include "series.h"

namespace vorel::stream {
namespace {

using Batch = std::function<std::vector<double>(std::span<const double>, std::span<const double>)>;

struct Kind {
  const char* name;
  int32_t window;
  double span;
  Batch batch;
};

TEST(CarryBank, PiecesGiveTheBatchBits) {
  const Kind kinds[] = {
      {"Mean", 5, 0, [](auto x, auto) { return window_mean(x, 5); }},
      {"Sum", 20, 0, [](auto x, auto) { return window_sum(x, 20); }},
      {"Std", 2, 0, [](auto x, auto) { return window_std(x, 2); }},
      {"Var", 7, 0, [](auto x, auto) { return window_var(x, 7); }},
      {"Corr", 6, 0, [](auto x, auto y) { return window_corr(x, y, 6); }},
      {"Cov", 3, 0, [](auto x, auto y) { return window_cov(x, y, 3); }},
      {"Slope", 9, 0, [](auto x, auto) { return window_slope(x, 9); }},
      {"Resi", 4, 0, [](auto x, auto) { return window_resi(x, 4); }},
      {"Rsquare", 30, 0, [](auto x, auto) { return window_rsquare(x, 30); }},
      {"EMA", 0, 4.5, [](auto x, auto) { return ewm_mean(x, 4.5); }},
      {"Max", 4, 0, [](auto x, auto) { return window_max(x, 4); }},
      {"Rank", 6, 0, [](auto x, auto) { return window_rank(x, 6); }},
      {"Quantile", 8, 0.3, [](auto x, auto) { return window_quantile(x, 8, 0.3); }},
      {"IdxMin", 5, 0, [](auto x, auto) { return window_argmin(x, 5); }},
      {"WMA", 3, 0, [](auto x, auto) { return window_wma(x, 3); }},
      {"Min", 7, 0, [](auto x, auto) { return window_min(x, 7); }},
      {"Count", 3, 0, [](auto x, auto) { return window_count(x, 3); }},
      {"Med", 5, 0, [](auto x, auto) { return window_quantile(x, 5, 0.5); }},
      {"Slope", 40, 0, [](auto x, auto) { return window_slope(x, 40); }},
  };
  const size_t n = 300;
  const std::vector<double> x = series(1, n), y = series(2, n);
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    auto made = CarryBank::make(kind.name, kind.window, kind.span);
    ASSERT_TRUE(made.has_value());
    std::unique_ptr<CarryBank> bank = std::move(*made);
    const bool pairs = bank->pairs();
    // Two instruments: 0 gets the series, 1 the same series shifted, fed together.
    const std::vector<double> x1(x.begin() + 7, x.end()), y1(y.begin() + 7, y.end());
    auto batch_until = [&](const std::vector<double>& u, const std::vector<double>& v,
                           size_t end) {
      return kind.batch(std::span<const double>(u.data(), end),
                        std::span<const double>(v.data(), end));
    };
    std::mt19937 rng(3);
    size_t a = 0, b = 0;
    int piece = 0;
    while (a < n || b < x1.size()) {
      // The first piece is long, as a stream's history is: records fill up within one feed.
      const size_t ka = std::min<size_t>(piece == 0 ? 90 : rng() % 5, n - a);
      const size_t kb = std::min<size_t>(rng() % 3, x1.size() - b);
      std::vector<int64_t> ids(ka, 0);
      ids.insert(ids.end(), kb, 1);
      std::vector<double> fx(x.begin() + a, x.begin() + a + ka), fy(y.begin() + a, y.begin() + a + ka);
      fx.insert(fx.end(), x1.begin() + b, x1.begin() + b + kb);
      fy.insert(fy.end(), y1.begin() + b, y1.begin() + b + kb);
      std::vector<double> out(ids.size());
      if (++piece % 4 == 0) {  // a feed that the caller then undoes
        std::vector<double> junk(ids.size(), 5.0);
        ASSERT_TRUE(bank->feed(ids, junk, pairs ? std::span<const double>(junk)
                                                : std::span<const double>(), out).has_value());
        bank->rollback();
      }
      ASSERT_TRUE(bank->feed(ids, fx, pairs ? std::span<const double>(fy)
                                            : std::span<const double>(), out).has_value());
      bank->commit();
      const std::vector<double> want0 = batch_until(x, y, a + ka);
      const std::vector<double> want1 = batch_until(x1, y1, b + kb);
      for (size_t k = 0; k < ka; ++k)
        ASSERT_TRUE(same_bits(out[k], want0[a + k])) << "row " << a + k << ": " << out[k]
                                                      << " != " << want0[a + k];
      for (size_t k = 0; k < kb; ++k)
        ASSERT_TRUE(same_bits(out[ka + k], want1[b + k])) << "row " << b + k;
      a += ka;
      b += kb;
      if (piece % 9 == 0) {  // saved and loaded into a fresh bank
        const std::string saved = bank->save();
        auto again = CarryBank::make(kind.name, kind.window, kind.span);
        ASSERT_TRUE(again.has_value());
        ASSERT_TRUE((*again)->load(saved).has_value());
        bank = std::move(*again);
      }
    }
  }
}

// Many instruments in one feed: their entries step on the worker pool, several chunks at
// once (run under ThreadSanitizer too); each instrument still gets its own batch bits.
TEST(CarryBank, ManyInstrumentsFedTogetherStepApart) {
  const Kind kinds[] = {
      {"Mean", 5, 0, [](auto x, auto) { return window_mean(x, 5); }},
      {"Corr", 6, 0, [](auto x, auto y) { return window_corr(x, y, 6); }},
      {"EMA", 0, 3.0, [](auto x, auto) { return ewm_mean(x, 3.0); }},
      {"Rank", 4, 0, [](auto x, auto) { return window_rank(x, 4); }},
  };
  const size_t instruments = 700, rows = 24, per_feed = 3;
  std::vector<std::vector<double>> xs, ys;
  for (size_t i = 0; i < instruments; ++i) {
    xs.push_back(series(static_cast<uint32_t>(10 + i), rows));
    ys.push_back(series(static_cast<uint32_t>(5000 + i), rows));
  }
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    auto made = CarryBank::make(kind.name, kind.window, kind.span);
    ASSERT_TRUE(made.has_value());
    CarryBank& bank = **made;
    for (size_t at = 0; at < rows; at += per_feed) {
      std::vector<int64_t> ids;
      std::vector<double> fx, fy;
      for (size_t i = 0; i < instruments; ++i)
        for (size_t r = at; r < at + per_feed; ++r) {
          ids.push_back(static_cast<int64_t>(i));
          fx.push_back(xs[i][r]);
          fy.push_back(ys[i][r]);
        }
      std::vector<double> out(ids.size());
      ASSERT_TRUE(bank.feed(ids, fx, bank.pairs() ? std::span<const double>(fy)
                                                  : std::span<const double>(), out).has_value());
      bank.commit();
      for (size_t i = 0; i < instruments; ++i) {
        const std::vector<double> want =
            kind.batch(std::span<const double>(xs[i].data(), at + per_feed),
                       std::span<const double>(ys[i].data(), at + per_feed));
        for (size_t r = 0; r < per_feed; ++r)
          ASSERT_TRUE(same_bits(out[i * per_feed + r], want[at + r]))
              << "instrument " << i << " row " << at + r;
      }
    }
  }
}

TEST(CarryBank, RefusesWhatItCannotCarryOrRead) {
  EXPECT_FALSE(CarryBank::make("Mean", 0, 0).has_value());
  EXPECT_FALSE(CarryBank::make("EMA", 0, 0).has_value());
  EXPECT_FALSE(CarryBank::make("Skew", 5, 0).has_value());
  EXPECT_FALSE(CarryBank::make("Quantile", 5, 1.5).has_value());
  auto bank = std::move(*CarryBank::make("Corr", 5, 0));
  std::vector<int64_t> ids{0, 0, 1};
  std::vector<double> v{1, 2, 3}, out(3);
  EXPECT_FALSE(bank->feed(ids, v, {}, out).has_value());  // a pair kernel without its y
  std::vector<int64_t> apart{0, 1, 0};  // an instrument's rows must come together
  EXPECT_FALSE(bank->feed(apart, v, v, out).has_value());
  ASSERT_TRUE(bank->feed(ids, v, v, out).has_value());
  bank->commit();
  const std::string saved = bank->save();
  for (size_t cut : {size_t{0}, size_t{3}, saved.size() / 2, saved.size() - 1})
    EXPECT_FALSE(bank->load(std::string_view(saved).substr(0, cut)).has_value()) << cut;
  auto other = std::move(*CarryBank::make("Cov", 5, 0));
  EXPECT_FALSE(other->load(saved).has_value());
  auto wider = std::move(*CarryBank::make("Corr", 6, 0));
  EXPECT_FALSE(wider->load(saved).has_value());
  EXPECT_TRUE(bank->load(saved).has_value());
}

}  // namespace
}  // namespace vorel::stream
