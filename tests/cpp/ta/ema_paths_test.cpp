// Long EMAs and EMA cascades run in two halves joined at a checked seam;
// whichever way a run goes, every row must have the bits of one plain pass.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "ta/ta.h"

namespace {

using namespace vorel::ta;

std::vector<double> walk(std::size_t n, double start, double step, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> normal;
    std::vector<double> x(n);
    double v = start;
    for (auto& e : x) e = v += step * normal(rng);
    return x;
}

// One classic EMA pass: seeded with the mean of the first p values, then one
// fused multiply-add a row. Returns the values from row p - 1 on.
std::vector<double> ema_pass(const std::vector<double>& x, int p, double k) {
    double seed = 0.0;
    for (int i = 0; i < p; ++i) seed += x[i];
    std::vector<double> out{seed / p};
    for (std::size_t t = p; t < x.size(); ++t) out.push_back(std::fma(x[t] - out.back(), k, out.back()));
    return out;
}

// NaN matches NaN; other values must have the same bits.
void expect_rows(const Series& got, const std::vector<double>& want, std::size_t lookback, const char* what) {
    ASSERT_EQ(got.size(), lookback + want.size()) << what;
    for (std::size_t r = 0; r < want.size(); ++r) {
        const double a = got[lookback + r], b = want[r];
        if (std::isnan(a) && std::isnan(b)) continue;
        ASSERT_EQ(std::memcmp(&a, &b, sizeof a), 0) << what << ": row " << lookback + r << " " << a << " vs " << b;
    }
}

struct Case {
    const char* name;
    std::vector<double> x;
};

std::vector<Case> cases() {
    std::vector<Case> c{{"walk", walk(120000, 100.0, 1.0, 1)},
                        {"around zero", walk(120000, 0.0, 1e-3, 2)},
                        {"large", walk(120000, 1e12, 1e9, 3)}};
    auto early = walk(120000, 100.0, 1.0, 4);
    early[500] = NAN;  // every later value is NaN: the second half cannot match the first
    c.push_back({"NaN early", early});
    auto late = walk(120000, 100.0, 1.0, 5);
    late[100000] = NAN;
    c.push_back({"NaN late", late});
    return c;
}

TEST(EmaPaths, SingleEmaMatchesOnePass) {
    struct Period {
        int p;
        double k;
    };
    const Period periods[] = {{30, 2.0 / 31.0}, {2, 2.0 / 3.0}, {10, 1.0}, {5, 0.001}, {200, 2.0 / 201.0}};
    for (const auto& c : cases()) {
        for (const auto& per : periods) {
            auto got = ema(c.x, per.p, per.k);
            ASSERT_TRUE(got.has_value());
            expect_rows(*got, ema_pass(c.x, per.p, per.k), per.p - 1, c.name);
        }
    }
}

TEST(EmaPaths, CascadesMatchSeparatePasses) {
    for (const auto& c : cases()) {
        for (int p : {2, 30}) {
            const double k = 2.0 / (p + 1);
            const auto e1 = ema_pass(c.x, p, k);
            const auto e2 = ema_pass(e1, p, k);
            const auto e3 = ema_pass(e2, p, k);
            const std::size_t q = p - 1;
            std::vector<double> want_dema, want_tema, want_trix;
            for (std::size_t r = 0; r < e2.size(); ++r) want_dema.push_back((2.0 * e1[r + q]) - e2[r]);
            for (std::size_t r = 0; r < e3.size(); ++r)
                want_tema.push_back(e3[r] + ((3.0 * e1[r + 2 * q]) - (3.0 * e2[r + q])));
            for (std::size_t r = 1; r < e3.size(); ++r)
                want_trix.push_back(e3[r - 1] != 0.0 ? ((e3[r] / e3[r - 1]) - 1.0) * 100.0 : 0.0);
            expect_rows(*dema(c.x, p), want_dema, 2 * q, c.name);
            expect_rows(*tema(c.x, p), want_tema, 3 * q, c.name);
            expect_rows(*trix(c.x, p), want_trix, 3 * q + 1, c.name);
        }
    }
}

}  // namespace
