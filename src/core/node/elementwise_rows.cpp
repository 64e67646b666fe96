// Element-wise steps over runs of rows, as many rows at a time as the processor's widest
// registers hold. Each row gets what its row function in elementwise.h gives, bit for bit: the
// same IEEE operation, and where both operands of an operation are NaN, the NaN that NanFrom
// names, chosen explicitly (a plain loop's result there is the NaN of the operand its
// instruction takes first, which for a sum or product is the compiler's choice).
#include <immintrin.h>

#include <cmath>
#include <cstring>

#include "core/node/elementwise.h"
#include "platform/simd_dispatch.h"

namespace vorel::node {

namespace {

// The sign bit of a double's 64-bit pattern; INT64_MIN has only that bit set.
constexpr int64_t kSignBit = INT64_MIN;
// Bit 51, the top fraction bit: in an IEEE binary64 NaN it marks the NaN as quiet.
constexpr int64_t kQuietBit = int64_t{1} << 51;

namespace baseline {
using V = double;
using M = bool;
// Rows held by one V.
constexpr size_t kLanes = 1;
inline V load(const double* p) { return *p; }
inline void store(double* p, V v) { *p = v; }
inline V splat(double v) { return v; }
inline V add(V x, V y) { return x + y; }
inline V sub(V x, V y) { return x - y; }
inline V mul(V x, V y) { return x * y; }
inline V divide(V x, V y) { return x / y; }
// Only a NaN compares unequal to itself.
inline M is_nan(V x) { return x != x; }
// A truth value is neither 0 nor NaN; NaN != 0.0 holds, so the x == x test is needed to turn NaN
// false.
inline M truth(V x) { return x != 0.0 && x == x; }
inline M both(M a, M b) { return a && b; }
inline M either(M a, M b) { return a || b; }
inline M greater(V x, V y) { return x > y; }
inline M greater_equal(V x, V y) { return x >= y; }
inline M less(V x, V y) { return x < y; }
inline M less_equal(V x, V y) { return x <= y; }
inline M equal(V x, V y) { return x == y; }
inline M not_equal(V x, V y) { return x != y; }
inline V blend(M m, V if_false, V if_true) { return m ? if_true : if_false; }
// Sets the bits of `set`, flips those of `flip`, then keeps only those of `keep`. The memcpy pair
// reads and writes the pattern without aliasing a double as an integer. Example: clear_sign(-2.0)
// keeps everything but bit 63 and gives 2.0.
inline V with_bits(V x, int64_t set, int64_t flip, int64_t keep) {
  int64_t b;
  std::memcpy(&b, &x, sizeof b);
  b = ((b | set) ^ flip) & keep;
  std::memcpy(&x, &b, sizeof b);
  return x;
}
// Setting bit 51 turns a signalling NaN quiet and leaves a quiet NaN's bits unchanged.
inline V quiet(V x) { return with_bits(x, kQuietBit, 0, -1); }
// Negation by flipping bit 63, so a NaN keeps its payload and only its sign changes.
inline V flip_sign(V x) { return with_bits(x, 0, kSignBit, -1); }
// Absolute value by clearing bit 63, payload kept as in flip_sign.
inline V clear_sign(V x) { return with_bits(x, 0, 0, ~kSignBit); }
#include "core/node/elementwise_rows.inc"
}  // namespace baseline

#if defined(VOREL_SIMD_DISPATCH)
#pragma GCC push_options
#pragma GCC target("avx2")
namespace avx2 {
using V = __m256d;
using M = __m256d;  // all ones in a row's lane where the flag holds
// Four doubles fill a 256-bit register.
constexpr size_t kLanes = 4;
inline V load(const double* p) { return _mm256_loadu_pd(p); }
inline void store(double* p, V v) { _mm256_storeu_pd(p, v); }
inline V splat(double v) { return _mm256_set1_pd(v); }
inline V add(V x, V y) { return _mm256_add_pd(x, y); }
inline V sub(V x, V y) { return _mm256_sub_pd(x, y); }
inline V mul(V x, V y) { return _mm256_mul_pd(x, y); }
inline V divide(V x, V y) { return _mm256_div_pd(x, y); }
// Unordered is true where either operand is NaN; comparing x with itself leaves only the lanes
// where x is NaN.
inline M is_nan(V x) { return _mm256_cmp_pd(x, x, _CMP_UNORD_Q); }
// The ordered not-equal is false on NaN lanes, so NaN reads false as in the baseline truth.
inline M truth(V x) { return _mm256_cmp_pd(x, _mm256_setzero_pd(), _CMP_NEQ_OQ); }
inline M both(M a, M b) { return _mm256_and_pd(a, b); }
inline M either(M a, M b) { return _mm256_or_pd(a, b); }
inline M greater(V x, V y) { return _mm256_cmp_pd(x, y, _CMP_GT_OQ); }
inline M greater_equal(V x, V y) { return _mm256_cmp_pd(x, y, _CMP_GE_OQ); }
inline M less(V x, V y) { return _mm256_cmp_pd(x, y, _CMP_LT_OQ); }
inline M less_equal(V x, V y) { return _mm256_cmp_pd(x, y, _CMP_LE_OQ); }
inline M equal(V x, V y) { return _mm256_cmp_pd(x, y, _CMP_EQ_OQ); }
// The unordered not-equal is true on NaN lanes, matching the baseline x != y, while equal above is
// ordered and false there.
inline M not_equal(V x, V y) { return _mm256_cmp_pd(x, y, _CMP_NEQ_UQ); }
// blendv takes if_true where a lane's top bit is set; comparison masks are all ones or all zeros,
// so a lane is wholly one side.
inline V blend(M m, V if_false, V if_true) { return _mm256_blendv_pd(if_false, if_true, m); }
// The same 64-bit pattern in every lane, seen as doubles for the bitwise ops below.
inline V bits(int64_t b) { return _mm256_castsi256_pd(_mm256_set1_epi64x(b)); }
inline V quiet(V x) { return _mm256_or_pd(x, bits(kQuietBit)); }
inline V flip_sign(V x) { return _mm256_xor_pd(x, bits(kSignBit)); }
// andnot computes ~a & b, so only the sign bit of x is cleared.
inline V clear_sign(V x) { return _mm256_andnot_pd(bits(kSignBit), x); }
#include "core/node/elementwise_rows.inc"
}  // namespace avx2
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq,avx512vl,avx512bw")
namespace avx512 {
using V = __m512d;
using M = __mmask8;
// Eight doubles fill a 512-bit register.
constexpr size_t kLanes = 8;
inline V load(const double* p) { return _mm512_loadu_pd(p); }
inline void store(double* p, V v) { _mm512_storeu_pd(p, v); }
inline V splat(double v) { return _mm512_set1_pd(v); }
inline V add(V x, V y) { return _mm512_add_pd(x, y); }
inline V sub(V x, V y) { return _mm512_sub_pd(x, y); }
inline V mul(V x, V y) { return _mm512_mul_pd(x, y); }
inline V divide(V x, V y) { return _mm512_div_pd(x, y); }
// AVX-512 comparisons give one mask bit per lane, which is why both and either are plain integer &
// and |.
inline M is_nan(V x) { return _mm512_cmp_pd_mask(x, x, _CMP_UNORD_Q); }
inline M truth(V x) { return _mm512_cmp_pd_mask(x, _mm512_setzero_pd(), _CMP_NEQ_OQ); }
inline M both(M a, M b) { return a & b; }
inline M either(M a, M b) { return a | b; }
inline M greater(V x, V y) { return _mm512_cmp_pd_mask(x, y, _CMP_GT_OQ); }
inline M greater_equal(V x, V y) { return _mm512_cmp_pd_mask(x, y, _CMP_GE_OQ); }
inline M less(V x, V y) { return _mm512_cmp_pd_mask(x, y, _CMP_LT_OQ); }
inline M less_equal(V x, V y) { return _mm512_cmp_pd_mask(x, y, _CMP_LE_OQ); }
inline M equal(V x, V y) { return _mm512_cmp_pd_mask(x, y, _CMP_EQ_OQ); }
inline M not_equal(V x, V y) { return _mm512_cmp_pd_mask(x, y, _CMP_NEQ_UQ); }
// Takes if_true in the lanes whose mask bit is set.
inline V blend(M m, V if_false, V if_true) { return _mm512_mask_blend_pd(m, if_false, if_true); }
inline V bits(int64_t b) { return _mm512_castsi512_pd(_mm512_set1_epi64(b)); }
inline V quiet(V x) { return _mm512_or_pd(x, bits(kQuietBit)); }
inline V flip_sign(V x) { return _mm512_xor_pd(x, bits(kSignBit)); }
inline V clear_sign(V x) { return _mm512_andnot_pd(bits(kSignBit), x); }
#include "core/node/elementwise_rows.inc"
}  // namespace avx512
#pragma GCC pop_options
#endif

}  // namespace

// The widest copy the processor runs.
#if defined(VOREL_SIMD_DISPATCH)
#define VOREL_WIDEST(call)                                        \
  do {                                                            \
    if (platform::cpu_has_avx512()) return avx512::call;          \
    if (platform::cpu_has_avx2()) return avx2::call;              \
    return baseline::call;                                        \
  } while (false)
#else
// Without dispatch only the baseline copy is compiled.
#define VOREL_WIDEST(call) return baseline::call
#endif

// Powers row by row: std::pow has no copy over many rows that gives the same bits.
template <class X, class Y>
void powers(X x, Y y, double* o, size_t n) {
  // x and y are row accessors, so a column or a repeated value goes through the same loop.
  for (size_t i = 0; i < n; ++i) o[i] = std::pow(x(i), y(i));
}

// The bool passed on is true when the first operand's NaN is the one a sum or product of two NaNs
// gives.
void arith_rows(ArithOp op, const double* x, const double* y, double* o, size_t n,
                NanFrom nan_from) {
  if (op == ArithOp::Power)
    return powers([x](size_t i) { return x[i]; }, [y](size_t i) { return y[i]; }, o, n);
  // VOREL_WIDEST returns from inside, so nothing follows it.
  VOREL_WIDEST(arith_columns(op, x, y, o, n, nan_from == NanFrom::X));
}

// A column against one value repeated on every row.
void arith_rows(ArithOp op, const double* x, double y, double* o, size_t n, NanFrom nan_from) {
  if (op == ArithOp::Power)
    return powers([x](size_t i) { return x[i]; }, [y](size_t) { return y; }, o, n);
  VOREL_WIDEST(arith_column_value(op, x, y, o, n, nan_from == NanFrom::X));
}

// One value repeated, against a column.
void arith_rows(ArithOp op, double x, const double* y, double* o, size_t n, NanFrom nan_from) {
  if (op == ArithOp::Power)
    return powers([x](size_t) { return x; }, [y](size_t i) { return y[i]; }, o, n);
  VOREL_WIDEST(arith_value_column(op, x, y, o, n, nan_from == NanFrom::X));
}

void unary_rows(NodeKind kind, const double* x, double* o, size_t n) {
  // Neg, Abs and Sign take the wide copies. The remaining kinds call their row function from
  // unary_function one row at a time, which keeps the library's results bit for bit.
  if (kind != NodeKind::Neg && kind != NodeKind::Abs && kind != NodeKind::Sign) {
    double (*f)(double) = unary_function(kind);
    for (size_t i = 0; i < n; ++i) o[i] = f(x[i]);
    return;
  }
  VOREL_WIDEST(unary_columns(kind, x, o, n));
}

void compare_rows(CompareOp op, const double* x, const double* y, double* o, size_t n) {
  VOREL_WIDEST(compare_columns(op, x, y, o, n));
}

// The operator is passed as a bool that is true only for And; any other LogicOp takes the false
// branch.
void logic_rows(LogicOp op, const double* x, const double* y, double* o, size_t n) {
  VOREL_WIDEST(logic_columns(op == LogicOp::And, x, y, o, n));
}

void not_rows(const double* x, double* o, size_t n) { VOREL_WIDEST(not_column(x, o, n)); }

// c holds the condition; each row takes t's or e's value unchanged, as the header describes for
// If.
void if_rows(const double* c, const double* t, const double* e, double* o, size_t n) {
  VOREL_WIDEST(if_columns(c, t, e, o, n));
}

#undef VOREL_WIDEST

}  // namespace vorel::node
