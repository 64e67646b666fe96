// Helpers for driving registered operators through compute(): lookup by name, argument values,
// exact comparison and seeded test series.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "core/datetime.h"
#include "core/operator/custom_operator.h"
#include "core/panel.h"
#include "core/unicode.h"
#include "core/value.h"
#include "ext/registration.h"

namespace vorel::op_test {

inline constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double Inf = std::numeric_limits<double>::infinity();

inline const OperatorRegistration* find_registration(const std::string& name) {
  ext::register_all_operators();
  for (const OperatorRegistration* r : registrations())
    if (name == r->name) return r;
  return nullptr;
}

inline std::unique_ptr<CustomOperator> make_op(const std::string& name,
                                               std::vector<OperatorArg> args = {}) {
  const OperatorRegistration* r = find_registration(name);
  if (!r) {
    ADD_FAILURE() << "operator not registered: " << name;
    return nullptr;
  }
  auto op = r->factory(unicode::to_lower(name), args);
  if (!op) {
    ADD_FAILURE() << "factory failed: " << op.error().display();
    return nullptr;
  }
  return std::move(*op);
}

// A panel of `rows` rows with the given fields.
inline FactorData panel(size_t rows, std::vector<std::pair<std::string, std::vector<double>>> fields = {}) {
  std::vector<int64_t> dates;
  for (size_t i = 0; i < rows; ++i) dates.push_back(int64_t(i) * 86'400'000'000'000);
  auto data = FactorData::create(std::move(dates), std::move(fields));
  EXPECT_TRUE(data.has_value());
  return std::move(*data);
}

// An argument as the evaluator would hand it over: a series, or a scalar of the row count.
struct Arg {
  bool is_series;
  std::vector<double> series;
  double scalar = 0.0;
  Arg(std::vector<double> s) : is_series(true), series(std::move(s)) {}
  Arg(std::initializer_list<double> s) : is_series(true), series(s) {}
  Arg(double v) : is_series(false), scalar(v) {}
  Arg(int v) : is_series(false), scalar(v) {}
  Value value(size_t rows) const { return is_series ? Value::array(series) : Value::scalar(scalar, rows); }
};

inline Result<Value> run(const CustomOperator& op, size_t rows, const std::vector<Arg>& args) {
  FactorData data = panel(rows);
  std::vector<Value> values;
  for (const Arg& a : args) values.push_back(a.value(rows));
  OperatorContext ctx{data, nullptr, false};
  return op.compute(ctx, values);
}

// Runs `name` over args; the row count is the first series argument's length.
inline Result<Value> run(const std::string& name, const std::vector<Arg>& args) {
  auto op = make_op(name);
  size_t rows = 0;
  for (const Arg& a : args)
    if (a.is_series) {
      rows = a.series.size();
      break;
    }
  return run(*op, rows, args);
}

inline std::vector<double> values_of(const Result<Value>& r) {
  if (!r) {
    ADD_FAILURE() << "compute failed: " << r.error().display();
    return {};
  }
  EXPECT_EQ(r->kind(), Value::Kind::Array);
  return r->to_float_vector();
}

inline std::vector<double> run_series(const std::string& name, const std::vector<Arg>& args) {
  return values_of(run(name, args));
}

// Same bits, any NaN matching any NaN.
inline bool same(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b);
}

// rel = 0: same bits; otherwise |got - want| <= rel * max(1, |want|), NaN matching NaN.
inline ::testing::AssertionResult matches(const std::vector<double>& got,
                                          const std::vector<double>& want, double rel = 0.0) {
  if (got.size() != want.size())
    return ::testing::AssertionFailure() << "length " << got.size() << " != " << want.size();
  for (size_t i = 0; i < got.size(); ++i) {
    const double g = got[i], e = want[i];
    bool ok;
    if (rel == 0.0 || std::isnan(g) || std::isnan(e) || std::isinf(e)) ok = same(g, e);
    else ok = std::fabs(g - e) <= rel * std::max(1.0, std::fabs(e));
    if (!ok)
      return ::testing::AssertionFailure() << "row " << i << ": got " << g << " want " << e
                                           << std::hexfloat << " (" << g << " vs " << e << ")";
  }
  return ::testing::AssertionSuccess();
}

// A random walk with NaN runs (starting at about one row in 200, so that windows of a hundred
// rows are often free of NaN); `levels` > 0 folds it onto that many distinct values so that
// windows hold ties.
inline std::vector<double> random_series(uint32_t seed, size_t len, int levels = 0) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> step(0.0, 1.0);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<double> x(len);
  double level = 100.0;
  size_t nan_left = 0;
  for (size_t i = 0; i < len; ++i) {
    level += step(rng);
    if (nan_left == 0 && u(rng) < 0.005) nan_left = 1 + static_cast<size_t>(u(rng) * 6);
    if (nan_left > 0) {
      --nan_left;
      x[i] = NaN;
      continue;
    }
    x[i] = levels > 0 ? std::round(level / 3.0) : level;
    if (levels > 0) x[i] = std::fmod(std::fabs(x[i]), levels);
  }
  return x;
}

}  // namespace vorel::op_test
