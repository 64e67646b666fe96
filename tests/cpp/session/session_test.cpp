// The session's layout, root cross-sections and the nested cross-section, shift, resample and
// instrument nodes, end to end.
#include <algorithm>
#include <numeric>

#include "core/node/eval.h"
#include "session_test_util.h"

namespace vorel::testing {
namespace {

// Symbols are ordered by their bytes, so upper-case "C" (0x43) comes before "a" and "b". Each
// symbol's rows stay in the order they were given.
TEST(Session, LayoutSortsSymbolsByBytesAndKeepsRowOrder) {
  auto ws = make_workspace({
      {"b", {5, 3}, {{"v", {1, 2}}}},
      {"C", {4}, {{"v", {3}}}},
      {"a", {3, 3, 1}, {{"v", {4, 5, 6}}}},
  });
  Session s(std::move(ws));
  std::vector<std::string> f{"$v"};
  // Passing nullptr for the names argument leaves the result's names to the session.
  auto r = s.compute(f, nullptr, std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->symbols, (std::vector<std::string>{"C", "a", "b"}));
  // Each row's key is its symbol's index in r->symbols: C has one row (key 0), a has three (key 1)
  // and b has two (key 2).
  EXPECT_EQ(std::vector<int32_t>(r->symbol_keys->begin(), r->symbol_keys->end()),
            (std::vector<int32_t>{0, 1, 1, 1, 2, 2}));
  // The output column follows that layout: C's 3, then a's 4, 5, 6, then b's 1, 2.
  expect_same(r->columns[0], {3, 4, 5, 6, 1, 2}, "row order");
  // Nanoseconds in one day (86,400 s × 10^9). The dt column holds each row's day times this value.
  const int64_t day = 86'400'000'000'000;
  EXPECT_EQ(std::vector<int64_t>(r->dt->begin(), r->dt->end()), (std::vector<int64_t>{4 * day, 3 * day, 3 * day, 1 * day, 5 * day, 3 * day}));
  // Groups in ascending time; rows of one timestamp (also two of one instrument) together.
  std::vector<std::vector<size_t>> groups;
  // Dates by row are 4, 3, 3, 1, 5, 3. Day 1 gives group {3}; day 3 gives {1, 2, 5}, which
  // includes a's two rows at that date; then come day 4 {0} and day 5 {4}. Row indices rise within
  // each group.
  for (size_t g = 0; g < s.date_group_count(); ++g)
    groups.emplace_back(s.date_group(g).begin(), s.date_group(g).end());
  EXPECT_EQ(groups, (std::vector<std::vector<size_t>>{{3}, {1, 2, 5}, {0}, {4}}));
}

// Three formulas with two names give two columns. The two columns labelled x and y are the
// repeated formula and compare equal bit for bit. Four names for three formulas make compute fail.
TEST(Session, NamesAndRepeatedFormulas) {
  Session s(make_workspace({{"A", {0, 1}, {{"v", {1, 2}}}}}));
  std::vector<std::string> f{"$v * 2", "$v * 2", "$v"};
  std::vector<std::string> two{"x", "y"};
  auto r = s.compute(f, &two, std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->names, two);
  ASSERT_EQ(r->columns.size(), 2u);
  expect_same(r->columns[1], r->columns[0], "same formula twice");
  std::vector<std::string> four{"a", "b", "c", "d"};
  EXPECT_FALSE(s.compute(f, &four, std::nullopt));
  // The unclosed parenthesis fails with ErrorKind::Parse rather than an evaluation error.
  auto bad = s.compute(std::vector<std::string>{"Mean($v"}, nullptr, std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ErrorKind::Parse);
}

// Four instruments at day 0 with closes 10, 20, 20, 30; at day 1 only two have values.
const std::vector<PanelSpec> kCross = {
    {"A", {0, 1}, {{"close", {10, 1}}}},
    {"B", {0, 1}, {{"close", {20, NaN}}}},
    {"C", {0, 1}, {{"close", {20, 3}}}},
    {"D", {0}, {{"close", {30}}}},
};

TEST(CrossSection, RootAndNestedAgree) {
  struct Case {
    std::string op;
    // Worked numbers for day 0 (10, 20, 20, 30). Rank is (below + (ties + 1) / 2) / n, so 10 gets
    // 1/4 and each 20 gets (1 + 1.5) / 4 = 0.625. Std is the sample std, sqrt(200 / 3). Day 1
    // holds only 1 and 3, so its std is sqrt(2) and its skew is NaN.
    std::vector<double> want;  // rows: A0 A1 B0 B1 C0 C1 D0
  } cases[] = {
      {"CSRank", {0.25, 0.5, 0.625, NaN, 0.625, 1.0, 1.0}},
      {"CSMean", {20, 2, 20, NaN, 20, 2, 20}},
      {"CSMedian", {20, 2, 20, NaN, 20, 2, 20}},
      {"CSStd", {std::sqrt(200.0 / 3.0), std::sqrt(2.0), std::sqrt(200.0 / 3.0), NaN,
                 std::sqrt(200.0 / 3.0), std::sqrt(2.0), std::sqrt(200.0 / 3.0)}},
      {"CSSkew", {0, NaN, 0, NaN, 0, NaN, 0}},
  };
  // Appending "+ 0" moves the statistic off the root, so the nested path must give the same bits
  // as the root path.
  for (const auto& c : cases) {
    expect_same(compute_one(kCross, c.op + "($close)"), c.want, "root " + c.op);
    // Nested: the same statistic inside an element-wise expression.
    expect_same(compute_one(kCross, c.op + "($close) + 0"), c.want, "nested " + c.op);
  }
}

TEST(CrossSection, ZscoreAndScale) {
  const std::vector<PanelSpec> flat = {
      {"A", {0, 1}, {{"x", {5, 1}}}},
      {"B", {0, 1}, {{"x", {5, -3}}}},
      {"C", {0, 1}, {{"x", {5, 0}}}},
  };
  // Day 0 is flat (NaN everywhere); day 1 holds 1, -3, 0.
  const double mean = -2.0 / 3.0, sd = std::sqrt(13.0 / 3.0);
  // Day 1 uses the sample std: the squared deviations sum to 78/9, and 78/9 divided by 2 gives
  // 13/3. On day 0 the std is zero, so every z-score there is NaN.
  const std::vector<double> want = {NaN, (1 - mean) / sd, NaN, (-3 - mean) / sd, NaN, (0 - mean) / sd};
  // Tolerance 1e-15 instead of exact bits, since the root and nested paths may round the division
  // differently.
  for (std::string suffix : {"", " + 0"}) {
    auto got = compute_one(flat, "CSZscore($x)" + suffix);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      if (std::isnan(want[i])) EXPECT_TRUE(std::isnan(got[i])) << suffix << " row " << i;
      else EXPECT_NEAR(got[i], want[i], 1e-15) << suffix << " row " << i;
    }
  }
  // Day 0 scales by the sum of absolute values: 1/4 = 0.25 and -3/4 = -0.75, or twice that with a
  // target of 2. Day 1 is all zeros, so its sum is 0 and the result is NaN.
  const std::vector<PanelSpec> pair = {
      {"A", {0, 1}, {{"x", {1, 0}}}},
      {"B", {0, 1}, {{"x", {-3, 0}}}},
  };
  expect_same(compute_one(pair, "CSScale($x)"), {0.25, NaN, -0.75, NaN}, "scale root");
  expect_same(compute_one(pair, "CSScale($x, 2)"), {0.5, NaN, -1.5, NaN}, "scale root 2");
  expect_same(compute_one(pair, "CSScale($x) + 0"), {0.25, NaN, -0.75, NaN}, "scale nested");
  expect_same(compute_one(pair, "CSScale($x, 2) * 1"), {0.5, NaN, -1.5, NaN}, "scale nested 2");
}

// With one value per date, rank is (0 + 1) / 1 = 1 and std is 0, so the z-score is NaN. Scale
// keeps only the sign: 2 → 3 and -4 → -3. The NaN row stays NaN.
TEST(CrossSection, LoneInstrumentNestedKeepsNaNAndSign) {
  const std::vector<PanelSpec> one = {{"A", {0, 1, 2}, {{"x", {2, NaN, -4}}}}};
  struct Case {
    std::string formula;
    std::vector<double> want;
  } cases[] = {
      {"CSRank($x) + 0", {1, NaN, 1}},   {"CSStd($x) + 0", {0, NaN, 0}},
      {"CSMean($x) + 0", {2, NaN, -4}},  {"CSMedian($x) + 0", {2, NaN, -4}},
      {"CSZscore($x) + 0", {NaN, NaN, NaN}}, {"CSScale($x, 3) + 0", {3, NaN, -3}},
  };
  for (const auto& c : cases) expect_same(compute_one(one, c.formula), c.want, c.formula);
}

TEST(CrossSection, RepeatedTimestampUsesThatRowsValue) {
  // A has two rows at day 0; each row ranks its own value against B's.
  const std::vector<PanelSpec> dup = {
      {"A", {0, 0}, {{"x", {1, 3}}}},
      {"B", {0}, {{"x", {2}}}},
  };
  // A's rows rank 1 against {1, 2} (0.5) and 3 against {3, 2} (1.0). B's 0.5 is the rank of 2
  // against A's later value 3.
  expect_same(compute_one(dup, "CSRank($x) + 0"), {0.5, 1.0, 0.5}, "nested with duplicates");
}

TEST(CrossSection, NestedInsideRolling) {
  const std::vector<PanelSpec> two = {
      {"A", {0, 1, 2}, {{"x", {1, 5, 2}}}},
      {"B", {0, 1, 2}, {{"x", {2, 4, 3}}}},
  };
  // The ranks are A 0.5, 1, 0.5 and B 1, 0.5, 1. A two-row mean gives 0.75 from the second row on.
  // The first row averages only its own rank.
  expect_same(compute_one(two, "Mean(CSRank($x), 2)"), {0.5, 0.75, 0.75, 1.0, 0.75, 0.75},
              "Mean of nested rank");
}

TEST(Shift, RefAndDelta) {
  const std::vector<PanelSpec> p = {{"A", {0, 1, 2, 3}, {{"x", {1, 2, 4, 8}}}}};
  struct Case {
    std::string formula;
    std::vector<double> want;
  } cases[] = {
      {"Ref($x, 1)", {NaN, 1, 2, 4}},        {"Ref($x, -1)", {2, 4, 8, NaN}},
      {"Ref($x, 0)", {1, 1, 1, 1}},          {"Delta($x, 0)", {0, 1, 3, 7}},
      {"Delta($x, 2)", {NaN, NaN, 3, 6}},    {"Delta($x, -1)", {-1, -2, -4, NaN}},
      {"Ref($x, -3000000000)", {NaN, NaN, NaN, NaN}},
      {"Ref(Ref($x, 2147483647), 2147483647)", {NaN, NaN, NaN, NaN}},
      {"Mean($x, 20)", {1, 1.5, 7.0 / 3, 3.75}},
      {"Std(1, 5)", {NaN, 0, 0, 0}},
      {"Count($x > 2, 3)", {1, 2, 3, 3}},
  };
  for (const auto& c : cases) expect_same(compute_one(p, c.formula), c.want, c.formula);
}

TEST(Resample, BucketsAndAggregations) {
  // Minute bars 09:31, 09:33, 09:36 of one day, then 09:31 of the next day.
  Workspace ws;
  // Nanoseconds in one minute.
  constexpr int64_t kMinute = 60'000'000'000;
  std::vector<int64_t> dates = {(9 * 60 + 31) * kMinute, (9 * 60 + 33) * kMinute,
                                (9 * 60 + 36) * kMinute, kNanosPerDay + (9 * 60 + 31) * kMinute};
  auto data = FactorData::create(
      dates, std::vector<std::pair<std::string, std::vector<double>>>{{"v", {1, 2, 3, NaN}}});
  ASSERT_TRUE(data);
  ws.insert("A", std::make_shared<const FactorData>(std::move(*data)));
  Session s(std::move(ws));
  struct Case {
    std::string formula;
    std::vector<double> want;
  } cases[] = {
      {"TResample($v, '5min', 'sum')", {3, NaN, 3, NaN}},
      {"TResample($v, 'D', 'last')", {3, NaN, NaN, NaN}},
      {"TResample($v, 'D', 'count')", {3, NaN, NaN, NaN}},
      {"TResample($v, 'D', 'std')", {1, NaN, NaN, NaN}},
      {"TResample($v, '1H', 'median')", {2, NaN, NaN, NaN}},
      {"TResample($v, 'W', 'prod')", {6, NaN, NaN, NaN}},
  };
  for (const auto& c : cases) {
    auto r = s.compute(std::vector<std::string>{c.formula}, nullptr, std::nullopt);
    ASSERT_TRUE(r) << c.formula;
    expect_same(r->columns[0], c.want, c.formula);
  }
}

TEST(Resample, BucketsKeepTheirLengthAcrossYearEndsAndTheEpoch) {
  // Builds Unix nanoseconds from a civil date plus seconds into that day, so 1969-12-31 with 86370
  // s is 30 s before the epoch.
  auto civil = [](int64_t y, unsigned m, unsigned d, int32_t seconds = 0) {
    return DateTime{DateTime::days_from_civil(y, m, d), seconds, 0}.to_unix_nanos();
  };
  // The first of each month, Nov 2020 to Mar 2021; then four rows around 1970-01-01 00:00
  // (a Thursday): 23:59:30, 23:59:50, 00:00:10, 00:00:50.
  const std::vector<int64_t> months = {civil(2020, 11, 1), civil(2020, 12, 1), civil(2021, 1, 1),
                                        civil(2021, 2, 1), civil(2021, 3, 1)};
  const std::vector<int64_t> epoch = {civil(1969, 12, 31, 86370), civil(1969, 12, 31, 86390),
                                       civil(1970, 1, 1, 10), civil(1970, 1, 1, 50)};
  struct Case {
    const std::vector<int64_t>* dates;
    std::string frequency;
    std::vector<double> want;  // sums of the values 1, 2, 3, ...
  } cases[] = {
      {&months, "2M", {3, NaN, 7, NaN, 5}},
      {&months, "3M", {3, NaN, 12, NaN, NaN}},
      {&months, "Q", {3, NaN, 12, NaN, NaN}},
      {&months, "2Q", {3, NaN, 12, NaN, NaN}},
      {&months, "Y", {3, NaN, 12, NaN, NaN}},
      {&months, "M", {1, 2, 3, 4, 5}},
      {&epoch, "1min", {3, NaN, 7, NaN}},
      {&epoch, "2H", {3, NaN, 7, NaN}},
      {&epoch, "D", {3, NaN, 7, NaN}},
      {&epoch, "W", {10, NaN, NaN, NaN}},
      {&epoch, "W-THU", {3, NaN, 7, NaN}},
  };
  for (const auto& c : cases) {
    // Values 1, 2, 3, … make each bucket's sum reveal which rows it holds.
    std::vector<double> values(c.dates->size());
    std::iota(values.begin(), values.end(), 1.0);
    auto data = FactorData::create(
        *c.dates, std::vector<std::pair<std::string, std::vector<double>>>{{"v", values}});
    ASSERT_TRUE(data);
    Workspace ws;
    ws.insert("A", std::make_shared<const FactorData>(std::move(*data)));
    Session s(std::move(ws));
    const std::string formula = "TResample($v, '" + c.frequency + "', 'sum')";
    auto r = s.compute(std::vector<std::string>{formula}, nullptr, std::nullopt);
    ASSERT_TRUE(r) << formula;
    expect_same(r->columns[0], c.want, formula);
  }
}

TEST(Instruments, MaskAndChangeInstrument) {
  const std::vector<PanelSpec> p = {
      {"AAA", {1, 2}, {{"close", {10, 20}}}},
      {"BBB", {0, 1, 2, 3}, {{"close", {1, 2, 3, 4}}}},
  };
  // Rows: AAA0 AAA1 BBB0..BBB3.
  expect_same(compute_one(p, "Mask($close, 'aaa')"), {10, 20, NaN, 10, 20, NaN}, "mask");
  // AAA's dates 1 and 2 take BBB's 2 and 3.
  expect_same(compute_one(p, "Mask($close, 'BBB')"), {2, 3, 1, 2, 3, 4}, "mask own");
  // A root of another length is an evaluation failure for that instrument only.
  expect_same(compute_one(p, "ChangeInstrument('AAA', $close)"), {10, 20, NaN, NaN, NaN, NaN},
              "change instrument");
  // An unknown symbol leaves every row NaN instead of failing the call.
  expect_same(compute_one(p, "ChangeInstrument('ZZZ', $close)"), {NaN, NaN, NaN, NaN, NaN, NaN},
              "unknown instrument");
}

}  // namespace
}  // namespace vorel::testing

namespace vorel::testing {
namespace {

TEST(Session, DeepFormulaEvaluatesOnWorkers) {
  // Close to the nesting limit: evaluation recursion must fit the workers' stacks.
  std::string formula = "$x";
  // Builds 990 nested Abs calls around $x.
  for (int i = 0; i < 990; ++i) formula = "Abs(" + formula + ")";
  std::vector<PanelSpec> panels;
  // Eight instruments so that evaluation is spread over the workers rather than run on the calling
  // thread alone.
  for (int k = 0; k < 8; ++k) panels.push_back({"S" + std::to_string(k), {0, 1}, {{"x", {-1, 2}}}});
  auto got = compute_one(panels, formula);
  ASSERT_EQ(got.size(), 16u);
  // |-1| = 1 and |2| = 2, so every row must be one of them.
  for (double v : got) EXPECT_TRUE(v == 1 || v == 2);
}

}  // namespace
}  // namespace vorel::testing

namespace vorel::testing {
namespace {

TEST(CrossSection, NestedMatchesRootOnRandomPanels) {
  // Missing dates and NaN values; distinct values, so the tie tolerance never matters and
  // rank and median are the same at the root and nested. The second layout has sparse dates
  // (far apart, many only one instrument has) in shuffled order.
  for (const bool shuffled : {false, true}) {
    // The generator is re-seeded on each pass, so both layouts draw the same values and skip the
    // same rows.
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<PanelSpec> panels;
    std::vector<int> sparse(400);
    std::iota(sparse.begin(), sparse.end(), 0);
    for (int k = 0; k < 40; ++k) {
      // Symbols are given in reverse (S39 first), so the session's byte ordering has to reorder
      // them.
      PanelSpec p{"S" + std::to_string(39 - k), {}, {{"x", {}}}};
      // Taking the first 60 entries of a fresh shuffle of 0..399 gives each instrument distinct
      // days in no order.
      std::shuffle(sparse.begin(), sparse.end(), rng);  // distinct days, in no order
      for (int d = 0; d < 60; ++d) {
        // About one date in ten is skipped, so instruments miss different days.
        if (u(rng) < 0.1) continue;
        p.days.push_back(shuffled ? sparse[d] : d);
        // About one value in ten is NaN. The rest are uniform in [-50, 50) and, almost surely,
        // distinct.
        p.fields[0].second.push_back(u(rng) < 0.1 ? NaN : u(rng) * 100 - 50);
      }
      panels.push_back(std::move(p));
    }
    for (std::string op : {"CSRank", "CSMedian"}) {
      auto root = compute_one(panels, op + "($x)");
      // "* 1" puts the statistic on the nested path.
      auto nested = compute_one(panels, op + "($x) * 1");
      expect_same(nested, root, op + (shuffled ? " shuffled" : ""));
    }
  }
}

}  // namespace
}  // namespace vorel::testing

namespace vorel::testing {
namespace {

TEST(Instruments, MismatchedOperandsAbandonTheCallInsteadOfReadingPastAnArray) {
  Session s(make_workspace({
      {"AAA", {1, 2}, {{"close", {10, 20}}}},
      {"BBB", {0, 1, 2, 3}, {{"close", {1, 2, 3, 4}}}},
  }));
  // Each formula combines BBB's four-row series with AAA's two rows (or AAA's with BBB's), so
  // operand lengths differ within one instrument. compute is expected to throw Panic rather than
  // return an error.
  for (std::string f : {"ChangeInstrument('BBB', $close) + $close",
                        "Corr(ChangeInstrument('BBB', $close), $close, 2)",
                        "If($close > 0, ChangeInstrument('AAA', $close), 0)"}) {
    EXPECT_THROW(s.compute(std::vector<std::string>{f}, nullptr, std::nullopt), Panic) << f;
  }
}

}  // namespace
}  // namespace vorel::testing

namespace vorel::testing {
namespace {

// The nested cross-section a session shares between its workers against the one built by each
// instrument's own evaluation (no call-wide cache): repeated and unordered timestamps, NaN,
// exact ties and values within 2^-52 of each other.
TEST(CrossSection, SharedNestedMatchesPerInstrumentBuild) {
  // Fixed seed, so the panels are the same on every run.
  std::mt19937_64 rng(11);
  std::uniform_int_distribution<int> day(0, 20), pick(0, 9);
  std::vector<PanelSpec> panels;
  for (int k = 0; k < 16; ++k) {
    // (k * 7) % 16 runs through 0..15 once, giving distinct symbols inserted out of byte order.
    PanelSpec p{"S" + std::to_string((k * 7) % 16), {}, {{"x", {}}}};
    // Every third instrument (k = 0, 3, …, 15) takes random days in 0..20, which gives repeated
    // and unordered timestamps.
    const bool ordered = k % 3 != 0;
    for (int r = 0; r < 24; ++r) {
      p.days.push_back(ordered ? r : day(rng));
      const int v = pick(rng);
      // The pick maps 0 to NaN and 1 to 0.5 + 2^-53, a near-tie of 0.5. Higher picks map to (v %
      // 4) * 0.5, for example 5 → 0.5 and 8 → 0, so exact ties are common.
      p.fields[0].second.push_back(v == 0 ? NaN : v == 1 ? 0.5 + 0x1p-53 : v % 4 * 0.5);
    }
    panels.push_back(std::move(p));
  }
  // Only one instrument has field y, so CSRank($y) sees a cross-section of at most one value per
  // date.
  panels[5].fields.push_back({"y", std::vector<double>(24, 1.0)});
  Session session(make_workspace(panels));
  for (std::string formula :
       {"CSRank($x) + 0", "CSMean($x) + 0", "CSStd($x) + 0", "CSSkew($x) + 0", "CSKurt($x) + 0",
        "CSMedian($x) + 0", "CSZscore($x) + 0", "CSScale($x, 2) + 0", "Mean(CSRank($x), 3)",
        "CSRank(CSRank($x) + $x) * 2", "CSRank($y) + 0"}) {
    std::vector<std::string> formulas{formula};
    auto batch = session.compute(formulas, nullptr, std::nullopt);
    ASSERT_TRUE(batch.has_value()) << formula;
    auto expr = session.compile_cached(formula);
    ASSERT_TRUE(expr.has_value()) << formula;
    for (size_t i = 0; i < session.instruments().size(); ++i) {
      const FactorData& data = *session.instruments()[i].data;
      // Rows that evaluate_root leaves unwritten stay NaN, matching the batch's unfilled rows.
      std::vector<double> want(data.rows(), NaN);
      (void)evaluate_root(**expr, data, &session.workspace(), false, nullptr, want);
      // offsets()[i] is instrument i's first row in the batch column, so the slice is its
      // data.rows() rows.
      const size_t begin = session.offsets()[i];
      expect_same(std::span<const double>(batch->columns[0].data() + begin, data.rows()), want,
                  formula + " " + session.instruments()[i].symbol);
    }
  }
}

}  // namespace
}  // namespace vorel::testing

namespace vorel::testing {
namespace {

// Dates wide enough for the radix ordering, with the values an ordering can get wrong: signed
// zeros, infinities, repeats, neighbours within 2^-52 and NaN.
TEST(CrossSection, RankOfWideDatesMatchesCounting) {
  // Near-ties: 0.5 + 2^-53 and 0.5 - 2^-54 are within 2^-52 of 0.5.
  const double pool[] = {-0.0, 0.0, Inf, -Inf, 3.5, -3.5, 1e300, -1e-300, 0.5, 0.5 + 0x1p-53,
                         0.5 - 0x1p-54, NaN, 7.0, 2.0};
  std::mt19937_64 rng(3);
  std::uniform_int_distribution<size_t> pick(0, std::size(pool) - 1);
  std::vector<PanelSpec> panels;
  for (int k = 0; k < 150; ++k) {
    // Every symbol has five characters, so byte order equals this insertion order. The counted
    // ranks therefore line up with the session's rows.
    PanelSpec p{"S" + std::to_string(1000 + k), {0, 1, 2}, {{"x", {}}}};
    for (int d = 0; d < 3; ++d) p.fields[0].second.push_back(pool[pick(rng)]);
    panels.push_back(std::move(p));
  }
  // Ranks counted directly: ties exact at the root, within 2^-52 below it.
  auto counted = [&](double tolerance) {
    std::vector<double> want;
    for (const auto& p : panels)
      for (int d = 0; d < 3; ++d) {
        const double x = p.fields[0].second[d];
        if (std::isnan(x)) {
          want.push_back(NaN);
          continue;
        }
        double below = 0, equal = 0, n = 0;
        for (const auto& q : panels) {
          const double v = q.fields[0].second[d];
          if (std::isnan(v)) continue;
          ++n;
          // The == check lets -0.0 tie 0.0 and Inf tie Inf; for infinities v − x is NaN, so only
          // == applies. With a tolerance of 2^-52, -1e-300 also ties both zeros.
          const bool tie = v == x || std::fabs(v - x) < tolerance;
          if (tie) ++equal;
          else if (v < x) ++below;
        }
        // The value itself is one of its ties. A lone lowest value gives (0 + (1 + 1) × 0.5) / n =
        // 1/n.
        want.push_back((below + (equal + 1) * 0.5) / n);
      }
    return want;
  };
  expect_same(compute_one(panels, "CSRank($x)"), counted(0.0), "root");
  // Nested ranks treat values within 2^-52 as ties, while the root needs exact equality.
  expect_same(compute_one(panels, "CSRank($x) * 1"), counted(0x1p-52), "nested");
}

}  // namespace
}  // namespace vorel::testing
