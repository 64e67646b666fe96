// A call lets each instrument's nested cross-section results go once the instrument is done and
// every build that reads them is over; never when a formula may read other instruments' values.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/node/cross_section.h"
#include "session/session.h"

namespace vorel::testing {
namespace {

constexpr size_t kInstruments = 3;

std::shared_ptr<const CompiledExpr> compiled(const std::string& formula) {
  Session session(Workspace{});
  auto c = session.compile_cached(formula);
  EXPECT_TRUE(c.has_value());
  return *c;
}

// The cross-section nodes of an arena, children first.
std::vector<NodeIndex> cross_sections(const NodeArena& arena) {
  std::vector<NodeIndex> out;
  for (NodeIndex k = 0; k < arena.size(); ++k)
    if (arena[k].kind == NodeKind::CS || arena[k].kind == NodeKind::CSScale) out.push_back(k);
  return out;
}

// A built entry: one row per instrument.
void build(SharedCrossSection& entry) {
  entry.results.clear();
  for (size_t j = 0; j < kInstruments; ++j) entry.results.push_back(make_float_buffer({1.0 + j}));
  entry.done = true;
}

TEST(NestedRelease, ResultsGoOnceEveryBuildOverThemIsDone) {
  const auto expr = compiled("CSRank(Mean(CSRank($close), 3) * $volume) + 0");
  const NodeArena& arena = expr->nodes;
  const auto cs = cross_sections(arena);
  ASSERT_EQ(cs.size(), 2u);
  CrossSectionCaches caches;
  const NodeArena* arenas[] = {&arena};
  caches.release_when_done(arenas, kInstruments);
  SharedCrossSection& inner = caches.shared(&arena, cs[0]);
  build(inner);
  // Instrument 1 is done, but the outer cross-section, whose build reads every instrument's
  // inner results, is not built yet: everything stays.
  caches.instrument_done(1);
  for (size_t j = 0; j < kInstruments; ++j) EXPECT_TRUE(inner.results[j]) << j;
  SharedCrossSection& outer = caches.shared(&arena, cs[1]);
  caches.instrument_done(2);
  for (size_t j = 0; j < kInstruments; ++j) EXPECT_TRUE(inner.results[j]) << j;
  // Built: the instruments done so far let go of both; the third keeps its own until done.
  build(outer);
  caches.instrument_done(7);  // outside the workspace: ignored
  EXPECT_TRUE(inner.results[1]);
  caches.instrument_done(0);
  for (const SharedCrossSection* entry : {&inner, &outer}) {
    EXPECT_FALSE(entry->results[0]);
    EXPECT_FALSE(entry->results[1]);
    EXPECT_FALSE(entry->results[2]);
  }
}

TEST(NestedRelease, ResultsStayWhenAFormulaReadsOtherInstruments) {
  for (const char* formula : {"CSRank($close) + Mask($close, 'a')",
                              "CSRank($close) + ChangeInstrument('a', $close)"}) {
    const auto expr = compiled(formula);
    const auto cs = cross_sections(expr->nodes);
    ASSERT_EQ(cs.size(), 1u) << formula;
    CrossSectionCaches caches;
    const NodeArena* arenas[] = {&expr->nodes};
    caches.release_when_done(arenas, kInstruments);
    SharedCrossSection& entry = caches.shared(&expr->nodes, cs[0]);
    build(entry);
    for (size_t j = 0; j < kInstruments; ++j) caches.instrument_done(j);
    for (size_t j = 0; j < kInstruments; ++j) EXPECT_TRUE(entry.results[j]) << formula;
  }
}

TEST(NestedRelease, WithoutTheCallsConsentNothingGoes) {
  const auto expr = compiled("CSRank($close) + 0");
  CrossSectionCaches caches;
  SharedCrossSection& entry = caches.shared(&expr->nodes, cross_sections(expr->nodes)[0]);
  build(entry);
  for (size_t j = 0; j < kInstruments; ++j) caches.instrument_done(j);
  for (size_t j = 0; j < kInstruments; ++j) EXPECT_TRUE(entry.results[j]);
}

}  // namespace
}  // namespace vorel::testing
