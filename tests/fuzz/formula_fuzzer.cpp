// libFuzzer target over the formula front end: tokenizer, parser, resolver (every built-in and
// extension operator's argument checks) and compiler. A formula that compiles is also evaluated
// over a small two-instrument panel, so that plans the front end accepts are plans evaluation
// can run. An input of the form "sig\x02body\x01...\x01formula" compiles the formula through
// those alias templates, whose errors must point into the formula as written. Build and run
// with scripts/fuzz.sh.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/datetime.h"
#include "core/node/cross_section.h"
#include "core/node/eval.h"
#include "core/operator/registry.h"
#include "core/parser/alias.h"
#include "core/parser/compiler.h"
#include "ext/registration.h"

namespace {

using namespace vorel;

const OperatorRegistry& registry() {
  static const OperatorRegistry r = [] {
    ext::register_all_operators();
    return OperatorRegistry::build(true);
  }();
  return r;
}

std::shared_ptr<const FactorData> make_panel(std::vector<int64_t> days, double base) {
  std::vector<int64_t> dates;
  std::vector<double> close, open, volume;
  for (size_t i = 0; i < days.size(); ++i) {
    dates.push_back(days[i] * kNanosPerDay);
    const double v = base + static_cast<double>((i * 7) % 5) - (i == 3 ? 1e300 : 0.0);
    close.push_back(i == 2 ? std::numeric_limits<double>::quiet_NaN() : v);
    open.push_back(v * 0.99);
    volume.push_back(static_cast<double>(1000 + 10 * i));
  }
  auto data = FactorData::create(std::move(dates), {{"close", std::move(close)},
                                                    {"open", std::move(open)},
                                                    {"volume", std::move(volume)}});
  return std::make_shared<const FactorData>(std::move(*data));
}

const Workspace& workspace() {
  static const Workspace ws = [] {
    Workspace w;
    w.insert("AAA", make_panel({1, 2, 3, 4, 5, 6}, 10.0));
    w.insert("bbb", make_panel({2, 3, 5, 7}, 20.0));
    return w;
  }();
  return ws;
}

// Splits "sig\x02body\x01sig\x02body\x01formula" into a template table and the formula.
std::string_view split_aliases(std::string_view text, AliasTable& table) {
  size_t cut;
  while ((cut = text.find('\x01')) != std::string_view::npos) {
    const std::string_view entry = text.substr(0, cut);
    const size_t mid = entry.find('\x02');
    table.emplace_back(std::string(entry.substr(0, mid)),
                       mid == std::string_view::npos ? std::string() : std::string(entry.substr(mid + 1)));
    text.remove_prefix(cut + 1);
  }
  return text;
}

size_t code_points(std::string_view text) {
  size_t n = 0;
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// Well-formed UTF-8 (what a Python str always is); positions in other text count differently.
bool valid_utf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const size_t extra = c < 0x80 ? 0 : (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xE ? 2
                         : (c >> 3) == 0x1E ? 3 : 4;
    if (extra == 4 || i + extra >= text.size()) return false;
    for (size_t k = 1; k <= extra; ++k)
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    i += extra + 1;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  AliasTable table;
  text = split_aliases(text, table);
  const bool aliased = !table.empty();
  auto compiled = compile_expression(text, registry(), aliased ? &table : nullptr);
  if (!compiled) {
    // A position past the end of the formula would point at nothing the user wrote.
    if (compiled.error().kind == ErrorKind::Parse && valid_utf8(text) &&
        compiled.error().position > code_points(text))
      __builtin_trap();
    return 0;
  }
  const Workspace& ws = workspace();
  CrossSectionCaches caches;
  for (const auto& [symbol, panel] : ws.entries()) {
    std::vector<double> out(panel->rows());
    (void)evaluate_root(**compiled, *panel, &ws, false, &caches, out);
    (void)evaluate_root_below_cross_section(**compiled, *panel, &ws, false, &caches, out);
  }
  return 0;
}
