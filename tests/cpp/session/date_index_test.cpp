// The panel's one date index, and the session's views of it, against a plain group-by.
#include <map>
#include <random>
#include <set>

#include "core/date_index.h"
#include "session_test_util.h"

namespace vorel::testing {
namespace {

// Instruments in a scrambled symbol order (so workspace and session orders differ), late
// starts, gaps, rows out of time order and repeated timestamps.
std::vector<PanelSpec> messy_panels(uint32_t seed) {
  // Since 7 and 12 share no factor, (k*7)%12 gives the twelve distinct symbols s0 to s11 in
  // scrambled order; for example k=1 is s7. Each panel starts on one of days 0 to 7 and drops each
  // later day with a 1-in-10 chance. Every third panel swaps rows 1 and 3. Panels with k%4 == 1
  // repeat their first day at the end, which adds both a repeat and disorder.
  std::mt19937 rng(seed);
  std::vector<PanelSpec> panels;
  for (int k = 0; k < 12; ++k) {
    PanelSpec p;
    p.symbol = "s" + std::to_string((k * 7) % 12);
    const int first = static_cast<int>(rng() % 8);
    for (int d = first; d < 30; ++d)
      if (rng() % 10 != 0) p.days.push_back(18000 + d);
    if (k % 3 == 0 && p.days.size() > 4) std::swap(p.days[1], p.days[3]);
    if (k % 4 == 1 && !p.days.empty()) p.days.push_back(p.days.front());
    p.fields.push_back({"close", std::vector<double>(p.days.size(), 1.0)});
    panels.push_back(std::move(p));
  }
  return panels;
}

// The expected dates are the sorted distinct days times kNanosPerDay. ids_of(w) must map each row
// of workspace entry w to the group holding its date. ascending[w] must be set only when rows
// strictly increase, so a repeated timestamp counts as not ascending.
TEST(DateIndexTest, NumbersRowsAsAPlainGroupByDoes) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    const auto panels = messy_panels(seed);
    Session session(make_workspace(panels));
    const Workspace& ws = session.workspace();
    std::set<int64_t> days;
    for (const auto& p : panels) days.insert(p.days.begin(), p.days.end());
    const std::vector<int64_t> distinct(days.begin(), days.end());

    const DateIndex& index = ws.date_index();
    // Equal addresses show that date_index returns one stored index rather than building a new one
    // per call.
    EXPECT_EQ(&index, &ws.date_index());  // built once
    ASSERT_EQ(index.dates.size(), distinct.size());
    for (size_t g = 0; g < distinct.size(); ++g) EXPECT_EQ(index.dates[g], distinct[g] * kNanosPerDay);
    for (size_t w = 0; w < ws.size(); ++w) {
      const auto& dates = ws.entries()[w].second->dates();
      const auto ids = index.ids_of(w);
      ASSERT_EQ(ids.size(), dates.size());
      bool ascending = true;
      for (size_t r = 0; r < ids.size(); ++r) {
        EXPECT_EQ(index.dates[ids[r]], dates[r]);
        if (r > 0 && !(dates[r - 1] < dates[r])) ascending = false;
      }
      EXPECT_EQ(index.ascending[w] != 0, ascending);
    }

    // The session's rows by date (from its own index, the workspace's reordered): a group-by
    // of its output rows on the date.
    std::map<int64_t, std::vector<size_t>> want;
    // std::map orders the dates, so the g-th key matches date_group(g). Rows enter each group in
    // row order, so each expected group is ascending.
    const auto& dt = session.dt_values();
    for (size_t row = 0; row < session.total_rows(); ++row) want[dt[row]].push_back(row);
    ASSERT_EQ(session.date_group_count(), want.size());
    size_t g = 0;
    for (const auto& [ns, rows] : want) {
      const auto got = session.date_group(g++);
      EXPECT_EQ(std::vector<size_t>(got.begin(), got.end()), rows) << "date " << ns;
    }
  }
}

// Both ends are included. For example, days_from(3, 12) gives the ten days 18003 through 18012.
std::vector<int64_t> days_from(int64_t first, int64_t last) {
  std::vector<int64_t> days;
  for (int64_t d = first; d <= last; ++d) days.push_back(18000 + d);
  return days;
}

// The shared-calendar path, where it applies, gives the merge's index; elsewhere it steps aside.
TEST(DateIndexTest, SharedCalendarPathMatchesTheMerge) {
  struct Case {
    const char* name;
    std::vector<std::vector<int64_t>> days;  // per instrument
    bool shared;
  };
  // with edits a copy of the day list. Its indices apply after earlier edits. For example, erasing
  // at 7 and then at 9 in days_from(3, 19) removes days 18010 and 18013.
  auto with = [](std::vector<int64_t> days, auto&& edit) {
    edit(days);
    return days;
  };
  // In the cases expected to use the shared path, every instrument's days are a strictly
  // increasing subset of the longest one's, gaps allowed. The false cases break this with an extra
  // day, a repeat, disorder, or equal-length calendars that differ.
  const std::vector<Case> cases = {
      {"one calendar", {days_from(0, 19), days_from(0, 19), days_from(0, 19)}, true},
      {"late starters and early ends", {days_from(5, 19), days_from(0, 19), days_from(3, 12), {}},
       true},
      {"single row runs", {days_from(19, 19), days_from(0, 19), days_from(0, 0)}, true},
      {"missing days in the middle",
       {days_from(0, 19),
        with(days_from(3, 19), [](auto& d) { d.erase(d.begin() + 7), d.erase(d.begin() + 9); }),
        with(days_from(0, 19), [](auto& d) { d.erase(d.begin() + 1, d.begin() + 15); })},
       true},
      {"a day the longest lacks",
       {days_from(0, 19), with(days_from(0, 9), [](auto& d) { d.push_back(18000 + 25); })},
       false},
      {"a day before the longest's first",
       {days_from(2, 19), days_from(0, 5)}, false},
      {"a day inside the longest's span that it lacks",
       {with(days_from(0, 19), [](auto& d) { d.erase(d.begin() + 4); }), days_from(2, 9)},
       false},
      {"repeated timestamp in the longest",
       {with(days_from(0, 19), [](auto& d) { d.insert(d.begin() + 4, d[4]); }), days_from(0, 19)},
       false},
      {"repeated timestamp in a shorter one",
       {days_from(0, 19), with(days_from(2, 9), [](auto& d) { d.push_back(d.back()); })}, false},
      {"unordered rows",
       {days_from(0, 19), with(days_from(0, 18), [](auto& d) { std::swap(d[2], d[5]); })}, false},
      {"equal lengths, different days", {days_from(0, 9), days_from(3, 12)}, false},
      {"only empty instruments", {{}, {}}, true},
  };
  for (const Case& c : cases) {
    std::vector<PanelSpec> specs;
    for (size_t k = 0; k < c.days.size(); ++k) {
      PanelSpec p{"s" + std::to_string(k), c.days[k], {}};
      p.fields.push_back({"close", std::vector<double>(p.days.size(), 1.0)});
      specs.push_back(std::move(p));
    }
    const Workspace ws = make_workspace(specs);
    std::vector<const FactorData*> panels;
    for (const auto& entry : ws.entries()) panels.push_back(entry.second.get());

    const DateIndex merged = DateIndex::build_merged(panels);
    const auto shared = DateIndex::build_shared(panels);
    ASSERT_EQ(shared.has_value(), c.shared) << c.name;
    const DateIndex built = DateIndex::build(panels);
    // The shared result, when present, and the general build are each compared with the merge
    // field by field. build must therefore match the merge whichever path it takes.
    for (const DateIndex* got : {shared ? &*shared : &built, &built}) {
      EXPECT_EQ(got->dates, merged.dates) << c.name;
      EXPECT_EQ(got->offsets, merged.offsets) << c.name;
      EXPECT_EQ(got->ascending, merged.ascending) << c.name;
      EXPECT_TRUE(std::equal(got->ids.begin(), got->ids.end(), merged.ids.begin(),
                             merged.ids.end()))
          << c.name;
    }
  }
}

}  // namespace
}  // namespace vorel::testing
