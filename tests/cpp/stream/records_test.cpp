// The per-instrument records of a stream program against the batch kernels over each
// instrument's whole series: many instruments starting late and with gaps, updates of one and
// of several rows per instrument, updates undone (once stepped whole, stepped in part, two
// in a row, refused at the start), records saved and loaded, rings wrapping many times, kernels
// sharing a ring, and a second round of kernels reading what the first computed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <numeric>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "core/rolling_ops.h"
#include "stream/records.h"
#include "series.h"

namespace vorel::stream {
namespace {

using Span = std::span<const double>;
using Batch = std::function<std::vector<double>(Span, Span)>;

// Steps the records read: the x and y inputs, and kernel 0's values (read in round 1).
enum : uint32_t { kX = 0, kY = 1, kDerived = 2, kSteps = 3 };

struct Case {
  const char* kind;
  int32_t window;
  double span;
  uint32_t x, y;
  int round;
  Batch batch;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      // Kernel 0: its values are step kDerived, read by the round-1 kernels below.
      {"Mean", 3, 0, kX, kX, 0, [](Span x, Span) { return window_mean(x, 3); }},
      {"Sum", 20, 0, kX, kX, 0, [](Span x, Span) { return window_sum(x, 20); }},
      {"Std", 2, 0, kX, kX, 0, [](Span x, Span) { return window_std(x, 2); }},
      {"Var", 7, 0, kX, kX, 0, [](Span x, Span) { return window_var(x, 7); }},
      {"Corr", 6, 0, kX, kY, 0, [](Span x, Span y) { return window_corr(x, y, 6); }},
      {"Cov", 3, 0, kX, kY, 0, [](Span x, Span y) { return window_cov(x, y, 3); }},
      {"Slope", 9, 0, kX, kX, 0, [](Span x, Span) { return window_slope(x, 9); }},
      {"Resi", 4, 0, kX, kX, 0, [](Span x, Span) { return window_resi(x, 4); }},
      {"Rsquare", 30, 0, kX, kX, 0, [](Span x, Span) { return window_rsquare(x, 30); }},
      {"Slope", 40, 0, kX, kX, 0, [](Span x, Span) { return window_slope(x, 40); }},
      {"EMA", 0, 4.5, kX, kX, 0, [](Span x, Span) { return ewm_mean(x, 4.5); }},
      {"Max", 4, 0, kX, kX, 0, [](Span x, Span) { return window_max(x, 4); }},
      {"Min", 7, 0, kX, kX, 0, [](Span x, Span) { return window_min(x, 7); }},
      {"Count", 3, 0, kX, kX, 0, [](Span x, Span) { return window_count(x, 3); }},
      {"Rank", 6, 0, kX, kX, 0, [](Span x, Span) { return window_rank(x, 6); }},
      {"Rank", 31, 0, kX, kX, 0, [](Span x, Span) { return window_rank(x, 31); }},
      {"Quantile", 8, 0.3, kX, kX, 0, [](Span x, Span) { return window_quantile(x, 8, 0.3); }},
      {"Quantile", 15, 0.9, kX, kX, 0, [](Span x, Span) { return window_quantile(x, 15, 0.9); }},
      {"Med", 5, 0, kX, kX, 0, [](Span x, Span) { return window_quantile(x, 5, 0.5); }},
      {"Med", 16, 0, kY, kY, 0, [](Span, Span y) { return window_quantile(y, 16, 0.5); }},
      {"IdxMax", 5, 0, kX, kX, 0, [](Span x, Span) { return window_argmax(x, 5); }},
      {"IdxMin", 7, 0, kX, kX, 0, [](Span x, Span) { return window_argmin(x, 7); }},
      {"WMA", 3, 0, kX, kX, 0, [](Span x, Span) { return window_wma(x, 3); }},
      {"Mad", 5, 0, kX, kX, 0, [](Span x, Span) { return window_mad(x, 5); }},
      {"Ref", 1, 0, kX, kX, 0, [](Span x, Span) { return window_shift(x, 1, false); }},
      {"Delta", 7, 0, kY, kY, 0, [](Span, Span y) { return window_shift(y, 7, true); }},
      // Round 1: over kernel 0's values (and the inputs again, in rings of their own).
      {"Rank", 5, 0, kDerived, kDerived, 1, [](Span d, Span) { return window_rank(d, 5); }},
      {"Med", 7, 0, kDerived, kDerived, 1, [](Span d, Span) { return window_quantile(d, 7, 0.5); }},
      {"Quantile", 12, 0.25, kDerived, kDerived, 1,
       [](Span d, Span) { return window_quantile(d, 12, 0.25); }},
      {"Std", 7, 0, kDerived, kDerived, 1, [](Span d, Span) { return window_std(d, 7); }},
      {"Corr", 8, 0, kDerived, kY, 1, [](Span d, Span y) { return window_corr(d, y, 8); }},
      {"EMA", 0, 3.0, kDerived, kDerived, 1, [](Span d, Span) { return ewm_mean(d, 3.0); }},
      // A ring of 4 rows under a window of 3 that drops its oldest row.
      {"Max", 3, 0, kX, kX, 1, [](Span x, Span) { return window_max(x, 3); }},
      {"Sum", 3, 0, kX, kX, 1, [](Span x, Span) { return window_sum(x, 3); }},
  };
  return table;
}


std::unique_ptr<Records> make_records() {
  auto records = std::make_unique<Records>();
  for (const Case& c : cases()) {
    auto added = records->add(c.kind, c.window, c.span, c.x, c.y, c.round);
    EXPECT_TRUE(added.has_value()) << c.kind;
  }
  return records;
}

// An instrument's whole series and each kernel's batch values over it.
struct Instrument {
  std::vector<size_t> dates;  // the dates it has rows on, ascending
  std::vector<double> steps[kSteps];
  std::vector<std::vector<double>> want;
  size_t fed = 0;  // rows the records hold
};

// The rows of dates [from, to): per instrument (in a shuffled order) its rows together.
struct Update {
  std::vector<int64_t> ids;
  std::vector<size_t> rows;  // each row's number in its instrument's series
  std::vector<double> columns[kSteps];
  std::vector<std::vector<double>> outs;
};

class Replay {
 public:
  Replay(size_t instruments, size_t dates) : dates_(dates) {
    std::mt19937 rng(7);
    for (size_t i = 0; i < instruments; ++i) {
      Instrument in;
      const size_t start = i % 5 == 0 ? 0 : (i * 37) % (dates / 2);  // late starters
      for (size_t d = start; d < dates; ++d)
        if (rng() % 10 != 0) in.dates.push_back(d);  // gaps
      const size_t n = in.dates.size();
      in.steps[kX] = series(static_cast<uint32_t>(100 + i), n, true);
      in.steps[kY] = series(static_cast<uint32_t>(9000 + i), n, true);
      in.steps[kDerived] = cases()[0].batch(in.steps[kX], in.steps[kY]);
      for (const Case& c : cases()) in.want.push_back(c.batch(in.steps[c.x], in.steps[c.y]));
      instruments_.push_back(std::move(in));
    }
  }

  Update rows_of(size_t from, size_t to, std::mt19937& rng) const {
    std::vector<size_t> order(instruments_.size());
    std::iota(order.begin(), order.end(), 0);
    std::shuffle(order.begin(), order.end(), rng);
    Update u;
    for (const size_t i : order) {
      const Instrument& in = instruments_[i];
      for (size_t r = in.fed; r < in.dates.size() && in.dates[r] < to; ++r) {
        EXPECT_GE(in.dates[r], from);
        u.ids.push_back(static_cast<int64_t>(i));
        u.rows.push_back(r);
        for (uint32_t s : {kX, kY}) u.columns[s].push_back(in.steps[s][r]);
      }
    }
    u.columns[kDerived].assign(u.ids.size(), 0.0);
    u.outs.assign(cases().size(), std::vector<double>(u.ids.size(), -1.0));
    return u;
  }

  // Steps rounds [0, rounds) of the update; kernel 0's values become step kDerived.
  static void step(Records& records, Update& u, int rounds) {
    const double* columns[kSteps] = {u.columns[kX].data(), u.columns[kY].data(),
                                     u.outs[0].data()};
    std::vector<double*> outs;
    for (auto& o : u.outs) outs.push_back(o.data());
    for (int r = 0; r < rounds; ++r) records.step(r, columns, outs);
  }

  // The outputs of a committed update equal the batch kernels' over the series so far.
  void check(const Update& u) {
    std::vector<size_t> ends(instruments_.size(), 0);
    for (size_t j = 0; j < u.ids.size(); ++j) ends[static_cast<size_t>(u.ids[j])] = u.rows[j] + 1;
    for (size_t k = 0; k < cases().size(); ++k) {
      const Case& c = cases()[k];
      for (size_t j = 0; j < u.ids.size(); ++j) {
        const Instrument& in = instruments_[static_cast<size_t>(u.ids[j])];
        const size_t r = u.rows[j];
        // A regression fits a series shorter than its window over the series' own length:
        // while short, its rows depend on where the series ends.
        double want = in.want[k][r];
        const size_t end = ends[static_cast<size_t>(u.ids[j])];
        if (end < static_cast<size_t>(c.window) + 1)
          want = c.batch(Span(in.steps[c.x].data(), end), Span(in.steps[c.y].data(), end))[r];
        ASSERT_TRUE(same_bits(u.outs[k][j], want))
            << c.kind << " " << c.window << " (kernel " << k << ") instrument " << u.ids[j]
            << " row " << r << ": " << u.outs[k][j] << " != " << want;
      }
    }
    for (size_t j = 0; j < u.ids.size(); ++j)
      instruments_[static_cast<size_t>(u.ids[j])].fed = u.rows[j] + 1;
  }

  size_t dates() const { return dates_; }
  size_t instruments() const { return instruments_.size(); }

 private:
  size_t dates_;
  std::vector<Instrument> instruments_;
};

// Values the records step and then put back: NaN, extremes and plain numbers.
void scribble(Update& u, std::mt19937& rng) {
  for (uint32_t s : {kX, kY})
    for (double& v : u.columns[s]) {
      const uint32_t pick = rng() % 5;
      v = pick == 0   ? std::numeric_limits<double>::quiet_NaN()
          : pick == 1 ? -1e300
                      : static_cast<double>(rng() % 1000);
    }
}

TEST(Records, UpdatesGiveTheBatchBits) {
  // More instruments than one block of the worker pool, and series long enough that every
  // ring (64 rows at most here) wraps around several times.
  Replay replay(300, 230);
  std::unique_ptr<Records> records = make_records();
  const int rounds = 2;
  std::mt19937 rng(11);
  size_t from = 0;
  for (int u = 0; from < replay.dates(); ++u) {
    SCOPED_TRACE("update " + std::to_string(u));
    // A long history first, then mostly a date at a time (one row per instrument, which
    // journals only the states), sometimes several dates (several rows, whole records).
    const size_t count = u == 0 ? 50 : (rng() % 4 == 0 ? 2 + rng() % 4 : 1);
    const size_t to = std::min(replay.dates(), from + count);
    Update real = replay.rows_of(from, to, rng);
    // Updates undone before the real one.
    switch (u % 6) {
      case 1: {  // stepped whole, then undone
        Update junk = replay.rows_of(from, to, rng);
        scribble(junk, rng);
        ASSERT_TRUE(records->begin(junk.ids).has_value());
        Replay::step(*records, junk, rounds);
        records->rollback();
        break;
      }
      case 2: {  // failing after its first round
        Update junk = replay.rows_of(from, to, rng);
        scribble(junk, rng);
        ASSERT_TRUE(records->begin(junk.ids).has_value());
        Replay::step(*records, junk, 1);
        records->rollback();
        break;
      }
      case 3: {  // two updates, the second of more rows, both undone together
        Update junk = replay.rows_of(from, to, rng);
        scribble(junk, rng);
        ASSERT_TRUE(records->begin(junk.ids).has_value());
        Replay::step(*records, junk, rounds);
        Update more = junk;
        scribble(more, rng);
        ASSERT_TRUE(records->begin(more.ids).has_value());
        Replay::step(*records, more, rounds);
        records->rollback();
        break;
      }
      case 4: {  // refused at the start: an instrument's rows apart
        if (real.ids.size() < 2 || real.ids.front() == real.ids.back()) break;
        std::vector<int64_t> apart = real.ids;
        apart.push_back(apart.front());
        EXPECT_FALSE(records->begin(apart).has_value());
        records->rollback();
        break;
      }
      default:
        break;
    }
    ASSERT_TRUE(records->begin(real.ids).has_value());
    Replay::step(*records, real, rounds);
    records->commit();
    replay.check(real);
    if (HasFatalFailure()) return;
    if (u % 7 == 3) {  // saved and loaded into fresh records
      const std::string saved = records->save();
      std::unique_ptr<Records> again = make_records();
      ASSERT_TRUE(again->load(saved).has_value());
      EXPECT_EQ(again->save(), saved);
      records = std::move(again);
    }
    from = to;
  }
}

// Two updates of one row per instrument, undone together: the second overwrites a ring slot
// the first kept (a window one short of its ring), which the rollback must put back.
TEST(Records, TwoOneRowUpdatesUndoneTogether) {
  Records records;
  ASSERT_TRUE(records.add("Sum", 3, 0, 0, 0, 0).has_value());  // a ring of 4 rows
  const std::vector<double> x = {1, 2, 4, 8, 16, 32, 64};
  const std::vector<int64_t> one = {0};
  std::vector<double> out(1);
  auto feed = [&](double v) {
    const double* columns[] = {&v};
    double* outs[] = {out.data()};
    EXPECT_TRUE(records.begin(one).has_value());
    records.step(0, columns, outs);
    return out[0];
  };
  for (size_t i = 0; i < 4; ++i) {
    feed(x[i]);
    records.commit();
  }
  feed(1000);
  feed(2000);
  records.rollback();
  const std::vector<double> want = window_sum(x, 3);
  for (size_t i = 4; i < x.size(); ++i) {
    EXPECT_TRUE(same_bits(feed(x[i]), want[i])) << "row " << i << ": " << out[0];
    records.commit();
  }
}

TEST(Records, RefusesDamagedOrForeignState) {
  std::unique_ptr<Records> records = make_records();
  Replay replay(3, 20);
  std::mt19937 rng(5);
  Update u = replay.rows_of(0, 20, rng);
  ASSERT_TRUE(records->begin(u.ids).has_value());
  Replay::step(*records, u, records->rounds());
  records->commit();
  const std::string saved = records->save();
  for (size_t cut : {size_t{0}, size_t{3}, size_t{12}, saved.size() / 2, saved.size() - 1})
    EXPECT_FALSE(make_records()->load(std::string_view(saved).substr(0, cut)).has_value()) << cut;
  EXPECT_FALSE(make_records()->load(saved + "x").has_value());
  Records other;
  ASSERT_TRUE(other.add("Mean", 4, 0, 0, 0, 0).has_value());
  EXPECT_FALSE(other.load(saved).has_value());
  EXPECT_TRUE(make_records()->load(saved).has_value());
  const std::vector<int64_t> bad = {-1};
  EXPECT_FALSE(records->begin(bad).has_value());
}

}  // namespace
}  // namespace vorel::stream
