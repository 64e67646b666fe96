// Cascades of EMAs (DEMA, TEMA, TRIX, MACD's averages): seeded and stepped as separate EMA
// passes would round them, in one pass.
#pragma once

#include <cstddef>

#include "ta/detail.h"

namespace vorel::ta::detail {

// One EMA of a cascade, fed one value at a time. It is seeded, like
// ema_kernel, by the plain average of its first `p` inputs summed in order,
// so a cascade run in one pass rounds exactly as separate passes would.
struct EmaStage {
    double k, value = 0.0;
    void seed_add(double v) { value += v; }
    void seed_done(int p) { value = value / static_cast<double>(p); }
    double step(double v) { return value = ema_step(value, v, k); }
};

// Seeds `Levels` EMAs of period p chained over x (level l averages level
// l-1), as separate ema_kernel passes would: stage values in e[], returns the
// index of the first input not consumed. The caller runs the recurrences on
// from there.
template <int Levels>
std::size_t seed_ema_cascade(const double* x, int p, double (&e)[Levels]) {
    EmaStage stage[Levels];
    for (auto& st : stage) st.k = ema_factor(p);
    std::size_t i = 0;
    for (int c = 0; c < p; ++c) stage[0].seed_add(x[i++]);
    stage[0].seed_done(p);
    for (int level = 1; level < Levels; ++level) {
        // Level `level` is seeded by the first p values of the level above.
        stage[level].seed_add(stage[level - 1].value);
        for (int c = 1; c < p; ++c) {
            double up = stage[0].step(x[i++]);
            for (int l = 1; l < level; ++l) up = stage[l].step(up);
            stage[level].seed_add(up);
        }
        stage[level].seed_done(p);
    }
    for (int l = 0; l < Levels; ++l) e[l] = stage[l].value;
    return i;
}

// The states of a cascade of EMAs (level l averages level l - 1), for
// run_in_two_halves.
template <int Levels>
struct EmaCascade {
    double e[Levels];
    __attribute__((always_inline)) void step(double v, double k) {
        e[0] = ema_step(e[0], v, k);
        for (int l = 1; l < Levels; ++l) e[l] = ema_step(e[l], e[l - 1], k);
    }
    bool same_bits(const EmaCascade& o) const {
        for (int l = 0; l < Levels; ++l)
            if (!detail::same_bits(e[l], o.e[l])) return false;
        return true;
    }
};

// Steps a seeded cascade over rows [from, n) of x, calling emit(t, last, s)
// with the last level's value before row t and the state after it. Each
// level waits on the one before only within a row, so a row costs one EMA
// step's latency; long series run in two halves, the second one starting
// with every level at the price.
template <int Levels, class Emit>
__attribute__((always_inline)) inline void run_ema_cascade(const double* x, std::size_t from, std::size_t n, double k,
                                                           const EmaCascade<Levels>& first, Emit&& emit) {
    with_fma([&]() __attribute__((always_inline)) {
        run_in_two_halves(
            first, from, n, ema_warm_rows(k, Levels),
            [&](EmaCascade<Levels>& s, std::size_t t, bool out) __attribute__((always_inline)) {
                const double last = s.e[Levels - 1];
                s.step(x[t], k);
                if (out) emit(t, last, s);
            },
            [&](std::size_t t) {
                EmaCascade<Levels> s;
                for (auto& v : s.e) v = x[t - 1];
                return s;
            });
    });
}

}  // namespace vorel::ta::detail
