// The time-series normalisation methods: each maps one instrument's factor series to a signal
// of the same length, in {-1, 0, 1} or within [-1, 1]. Positions that cannot be computed give 0.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace vorel::utils {

enum class TsNormMethod : uint8_t {
  Sma,
  Ema,
  Wma,
  Dema,
  Tema,
  Trima,
  Kama,
  Mama,
  T3,
  LinearSlope,
  DoubleSma,
  TripleSma,
  SingleSmaNorm,
  SingleEmaNorm,
  SingleWmaNorm,
  LinearR2Norm,
  MidNorm,
  BollNorm,
  BollReverseNorm,
  MmsNorm,
  RsiReverseNorm,
  TanhNorm,
  RankNorm,
};

inline constexpr size_t kMethodCount = 23;

// One parameter slot: a period or count in `integer`, a real-valued threshold in `real`; which
// one a slot holds is fixed by the method's catalogue row.
struct ParamValue {
  uint64_t integer = 0;
  double real = 0.0;
};

// A method with its parameters, in the order of its catalogue row; unused slots are ignored.
struct MethodSpec {
  TsNormMethod method = TsNormMethod::Sma;
  std::array<ParamValue, 4> params{};

  // Parameter i as the method reads it: a period or count, or a real-valued threshold.
  uint64_t integer(size_t i) const { return params[i].integer; }
  double real(size_t i) const { return params[i].real; }
};

// Why a method could not compute. `TooShort` is triple_sma's refusal of a series no longer
// than m3; `Refused` is the indicator library refusing parameters that validation let through.
struct MethodError {
  enum class Kind : uint8_t { TooShort, Refused } kind;
  uint64_t length = 0;  // TooShort: the series length
  uint64_t m3 = 0;      // TooShort: m3
  std::string message;  // Refused: what the library said
};

using MethodResult = std::expected<std::vector<double>, MethodError>;

// The method's signal for x (length x.size()). x is read, never modified.
MethodResult compute_method(const MethodSpec& setup, std::span<const double> x);

// Rolling statistics shared by the methods. Every position starts NaN; position t >= n-1 gets
// the statistic of s[t-n+1..t] when none of those values is NaN. Each window is rescanned, so a
// window's value never depends on earlier rows. n == 0 gives all NaN.
std::vector<double> rolling_mean(std::span<const double> s, uint64_t n);
std::vector<double> rolling_max(std::span<const double> s, uint64_t n);
std::vector<double> rolling_min(std::span<const double> s, uint64_t n);
// Sample standard deviation (n - 1 in the denominator); NaN everywhere for n < 2.
std::vector<double> rolling_std(std::span<const double> s, uint64_t n);

// The two reversal strategies' position machines, exposed for their tests. NaN rows output 0
// and keep the position.
std::vector<double> boll_reverse_positions(std::span<const double> ma, std::span<const double> upper,
                                           std::span<const double> middle,
                                           std::span<const double> lower);
std::vector<double> rsi_reverse_positions(std::span<const double> r, double upper, double lower,
                                          double exit);

}  // namespace vorel::utils
