// Formulas the front-end fuzzer (tests/fuzz/formula_fuzzer.cpp) once found faults with, and its
// seed corpus: each must compile or fail with an error value, and evaluate without a fault. An
// input "sig\x02body\x01...\x01formula" compiles the formula through those alias templates, as
// the fuzzer does.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/datetime.h"
#include "core/node/cross_section.h"
#include "core/node/eval.h"
#include "core/parser/alias.h"
#include "core/parser/compiler.h"
#include "test_support.h"

namespace vorel {
namespace {

std::vector<std::filesystem::path> inputs() {
  std::vector<std::filesystem::path> out;
  for (const char* dir : {"tests/fuzz/regressions/formula", "tests/fuzz/seeds"}) {
    const auto path = std::filesystem::path(VOREL_SOURCE_DIR) / dir;
    // A missing folder would silently shrink the replay.
    EXPECT_TRUE(std::filesystem::is_directory(path)) << path;
    if (!std::filesystem::exists(path)) continue;
    for (const auto& entry : std::filesystem::directory_iterator(path))
      if (entry.is_regular_file()) out.push_back(entry.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(FuzzRegressions, EveryKeptInputCompilesOrFailsCleanlyAndEvaluates) {
  const auto files = inputs();
  ASSERT_FALSE(files.empty());
  std::vector<int64_t> dates;
  for (int64_t d = 1; d <= 6; ++d) dates.push_back(d * kNanosPerDay);
  auto panel = FactorData::create(dates, std::vector<std::pair<std::string, std::vector<double>>>{
                                             {"close", {1, 2, 3, 1e300, 5, 6}},
                                             {"open", {1, 1, 1, 1, 1, 1}}});
  ASSERT_TRUE(panel.has_value());
  Workspace ws;
  ws.insert("AAA", std::make_shared<const FactorData>(*panel));
  ws.insert("bbb", std::make_shared<const FactorData>(*panel));
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::string_view formula = text.view();
    AliasTable table;
    for (size_t cut; (cut = formula.find('\x01')) != std::string_view::npos;
         formula.remove_prefix(cut + 1)) {
      const std::string_view entry = formula.substr(0, cut);
      const size_t mid = entry.find('\x02');
      table.emplace_back(std::string(entry.substr(0, mid)),
                         mid == std::string_view::npos ? "" : std::string(entry.substr(mid + 1)));
    }
    auto compiled = compile_expression(formula, test::test_registry(),
                                       table.empty() ? nullptr : &table);
    if (!compiled) continue;
    CrossSectionCaches caches;
    for (const auto& [symbol, data] : ws.entries()) {
      std::vector<double> out(data->rows());
      (void)evaluate_root(**compiled, *data, &ws, false, &caches, out);
    }
    SUCCEED() << file.filename();
  }
}

}  // namespace
}  // namespace vorel
