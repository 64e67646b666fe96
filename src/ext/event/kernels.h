// Kernels of the event operators: series in, signals (1 / 0 / -1, NaN where undefined) out.
// Parameters arrive read and checked (ext/event.cpp); `max_overlap` caps runs of the same
// non-zero signal (0 or less: no cap).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vorel::ext::event {

using Series = std::vector<double>;
using Span = std::span<const double>;

// Up-crossings only (downs false) or both directions, capped.
Series cross(Span x, Span y);
Series cross_signed(Span x, Span y, int64_t max_overlap);
Series last(Span c, size_t far, size_t near);  // far >= near
Series every(Span c, size_t n);
Series exist(Span c, size_t n);
Series between(Span x, Span lo, Span hi);
Series vol_filter(Span sig, Span vol, double threshold, int64_t max_overlap);
Series long_cross(Span x, Span y, size_t n);
Series turning_point(Span x, int64_t max_overlap);
Series value_when(Span c, Span d);
Series trend(Span x, size_t n, int64_t max_overlap);
Series change_rate(Span x, size_t n, double threshold, int64_t max_overlap);
Series quantile_break(Span x, size_t n, double q, int64_t max_overlap);
Series filter(Span c, size_t n);

}  // namespace vorel::ext::event
