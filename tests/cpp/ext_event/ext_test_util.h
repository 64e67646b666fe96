// Calling extension operators directly through their registrations, and seeded test series.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/datetime.h"
#include "core/operator/custom_operator.h"
#include "core/panel.h"
#include "core/value.h"
#include "ext/registration.h"

namespace vorel::ext_test {

inline constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double Inf = std::numeric_limits<double>::infinity();

// Registers every operator, then returns the first registration whose name matches exactly, letter
// case included, or nullptr.
inline const OperatorRegistration* find_registration(std::string_view name) {
  ext::register_all_operators();
  for (const OperatorRegistration* r : registrations())
    if (name == r->name) return r;
  return nullptr;
}

// Dates are one day apart starting from 0, and the panel has no fields; rows only sets its length.
inline FactorData panel(size_t rows) {
  std::vector<int64_t> dates;
  for (size_t i = 0; i < rows; ++i) dates.push_back(static_cast<int64_t>(i) * kNanosPerDay);
  return *FactorData::create(std::move(dates),
                             std::vector<std::pair<std::string, std::vector<double>>>{});
}

inline Value series(std::vector<double> v) { return Value::array(std::move(v)); }
// The value v is repeated over rows; with rows = 0, the tests expect reading it to fail.
inline Value number(double v, size_t rows) { return Value::scalar(v, rows); }

// One hand-worked case of an operator table.
struct Case {
  const char* what;
  const char* op;
  std::vector<std::vector<double>> series;  // leading series arguments
  std::vector<double> params;               // then scalar parameters
  std::vector<double> want;
};

// Series come first in table order, then each parameter as a scalar of length rows.
inline std::vector<Value> build_args(const Case& c, size_t rows) {
  std::vector<Value> args;
  for (const auto& s : c.series) args.push_back(series(s));
  for (double p : c.params) args.push_back(number(p, rows));
  return args;
}

inline std::vector<Value> build_args(const Case& c) {
  // Rows come from the first series, or from the expected output when the case has no series.
  return build_args(c, c.series.empty() ? c.want.size() : c.series[0].size());
}

// Builds the operator the way the resolver does (lower-cased name) and computes one instrument.
// Internal faults propagate as Panic, as they would into the evaluator's guard.
inline Result<Value> call(std::string_view name, const std::vector<Value>& args, size_t rows) {
  const OperatorRegistration* reg = find_registration(name);
  if (!reg) ADD_FAILURE() << "no registration " << name;
  std::string key(name);
  // The factory gets the lower-cased name, so "EVCross" becomes "evcross", and it receives no
  // construction arguments.
  std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
  auto op = reg->factory(key, {});
  if (!op) ADD_FAILURE() << "factory failed for " << name;
  FactorData data = panel(rows);
  OperatorContext ctx{data, nullptr, false};
  return (*op)->compute(ctx, args);
}

// On an error, the failure is recorded and an empty vector is returned, so the bits_equal that
// follows also fails on length.
inline std::vector<double> values(const Result<Value>& r) {
  if (!r) {
    ADD_FAILURE() << "unexpected error: " << r.error().display();
    return {};
  }
  return r->to_float_vector();
}

inline bool same(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b);
}

inline ::testing::AssertionResult bits_equal(const std::vector<double>& got,
                                             const std::vector<double>& want) {
  // Checks length first, then reports the first differing row in both hexadecimal and decimal
  // form.
  if (got.size() != want.size())
    return ::testing::AssertionFailure() << "length " << got.size() << " != " << want.size();
  for (size_t i = 0; i < got.size(); ++i)
    if (!same(got[i], want[i]))
      return ::testing::AssertionFailure() << "row " << i << ": got " << std::hexfloat << got[i]
                                           << " want " << want[i] << std::defaultfloat << " ("
                                           << got[i] << " vs " << want[i] << ")";
  return ::testing::AssertionSuccess();
}

// A random walk with runs of NaN; with `coarse`, values are rounded to a few levels so that
// ties, flat steps and zeros are common.
inline std::vector<double> walk_with_gaps(uint32_t seed, size_t n, bool coarse) {
  // The level starts at 100 and takes standard normal steps. Coarse rounding maps a level of 103
  // to round(51.5) - 50 = 2, so values cluster on a few integers around 0. A second pass starts a
  // NaN run of 1 to 6 rows at each position with probability 0.03, and a run may reach the end of
  // the series.
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> step(0.0, 1.0);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<double> out(n);
  double level = 100.0;
  for (size_t i = 0; i < n; ++i) {
    level += step(rng);
    out[i] = coarse ? std::round(level / 2.0) - 50.0 : level;
  }
  for (size_t i = 0; i < n;) {
    if (u(rng) < 0.03) {
      size_t run = 1 + static_cast<size_t>(u(rng) * 6);
      for (size_t k = 0; k < run && i < n; ++k) out[i++] = NaN;
    } else {
      ++i;
    }
  }
  return out;
}

}  // namespace vorel::ext_test
