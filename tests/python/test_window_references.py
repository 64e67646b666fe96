"""The built-in window operators through `compute`, against pandas and numpy.

The kernels' own tests compare them with copies of their arithmetic, bit for bit; this file asks
an independent implementation instead. Each reference applies the documented conventions on its
own side: a window of w rows holds the last w rows including the current one (partial windows at
the start, expanding for w = 0), NaN rows count as rows but not as observations, a statistic
needs its minimum count of observations, and a correlation is NaN where either side's standard
deviation is at most 2e-5. The series are built to stress those rules: many NaN rows, an
instrument that starts late, a flat stretch, a price far from zero and a return-sized series.
"""

from __future__ import annotations

import numpy as np
import pyarrow as pa
import pytest

import vorel_factor._vorel_factor as m

pd = pytest.importorskip("pandas")
stats = pytest.importorskip("scipy.stats")

ROWS = 160


def _series():
    rng = np.random.default_rng(2026)
    walk = 100 + np.cumsum(rng.normal(0, 0.8, ROWS))
    returns = rng.normal(0, 0.02, ROWS)
    nan_heavy = walk.copy()
    nan_heavy[rng.random(ROWS) < 0.4] = np.nan
    late = walk * 0.5 + 3.0
    late[:70] = np.nan                     # no value before row 70
    flat = np.round(walk, 0)               # runs of equal values
    flat[40:70] = 101.0                    # and one long flat stretch
    flat[rng.random(ROWS) < 0.1] = np.nan
    # x and a second series y per instrument, with NaN rows of their own.
    y = 1e6 + 1e4 * rng.normal(size=(5, ROWS)).cumsum(axis=1)
    y[:, rng.random(ROWS) < 0.15] = np.nan
    return {"nan_heavy": nan_heavy, "late": late, "flat": flat, "walk": walk,
            "returns": returns}, y


SERIES, Y = _series()


@pytest.fixture(scope="module")
def table():
    names = list(SERIES)
    dates = np.arange(ROWS) * 86_400_000_000_000
    return pa.table({
        "dt": pa.array(np.tile(dates, len(names)), pa.timestamp("ns")),
        "symbol": np.repeat(names, ROWS),
        "x": np.concatenate([SERIES[n] for n in names]),
        "y": Y.ravel(),
    })


def computed(table, formulas):
    out = m._compute_arrow(table, formulas, [f"f{k}" for k in range(len(formulas))]).to_pandas()
    return {(sym, k): g[f"f{k}"].to_numpy()
            for sym, g in out.groupby("symbol", sort=False) for k in range(len(formulas))}


def rolling(s, w, min_count):
    return s.expanding(min_periods=min_count) if w == 0 else s.rolling(w, min_periods=min_count)


def windows(x, w):
    """The non-NaN values of each row's window, with their row numbers."""
    for i in range(len(x)):
        lo = 0 if w == 0 else max(0, i - w + 1)
        rows = np.arange(lo, i + 1)
        keep = ~np.isnan(x[lo:i + 1])
        yield rows[keep], x[lo:i + 1][keep]


def per_window(fn, min_count):
    def reference(x, w):
        return np.array([fn(rows, v) if len(v) >= min_count else np.nan
                         for rows, v in windows(x, w)])
    return reference


def pandas_window(method, min_count, *args, **kw):
    return lambda x, w: getattr(rolling(pd.Series(x), w, min_count), method)(*args, **kw).to_numpy()


def moment(method, min_count, constant):
    """pandas' skew or kurt, with the documented value of a window whose values are all equal
    (0 for skew, -3 for kurt), where pandas has none."""
    def reference(x, w):
        r = rolling(pd.Series(x), w, min_count)
        out = getattr(r, method)().to_numpy()
        equal = (r.max() == r.min()).to_numpy()
        return np.where(equal, constant, out)
    return reference


def flat_floor(x, w, out):
    """NaN where the window's sample standard deviation is at most 2e-5 (or undefined)."""
    sd = rolling(pd.Series(x), w, 2).std().to_numpy()
    return np.where(sd > 2e-5, out, np.nan)


def pair_reference(method):
    def reference(x, y, w):
        # Pairs count only where both values are present.
        both = ~np.isnan(x) & ~np.isnan(y)
        xs, ys = pd.Series(np.where(both, x, np.nan)), pd.Series(np.where(both, y, np.nan))
        out = getattr(rolling(xs, w, 2), method)(ys).to_numpy()
        if method == "corr":
            out = flat_floor(xs.to_numpy(), w, flat_floor(ys.to_numpy(), w, out))
        return out
    return reference


def slope(rows, v):
    # Least squares against the row numbers (the kernel's positions differ by a constant).
    return np.polyfit(rows.astype(float), v, 1)[0]


# name, formula with {w}, reference (x, w) -> values, windows, relative tolerance, absolute
# tolerance. The running sums of the kernels round differently from pandas' (compensated) and
# numpy's (two-pass) sums: about 1e-12 relative on these series, more for the third and fourth
# moments, whose sums of cubes and fourth powers cancel more.
SINGLE = [
    ("Mean", "Mean($x, {w})", pandas_window("mean", 1), (1, 3, 20, 0), 1e-12, 0),
    ("Std", "Std($x, {w})", pandas_window("std", 2), (2, 3, 20, 0), 1e-9, 1e-12),
    ("Var", "Var($x, {w})", pandas_window("var", 2), (2, 5, 20, 0), 1e-9, 1e-12),
    ("Skew", "Skew($x, {w})", moment("skew", 3, 0.0), (3, 10, 30, 0), 1e-6, 1e-9),
    ("Kurt", "Kurt($x, {w})", moment("kurt", 4, -3.0), (4, 10, 30, 0), 1e-6, 1e-9),
    ("Rank", "Rank($x, {w})", pandas_window("rank", 1, pct=True), (1, 5, 20, 0), 1e-15, 0),
    # The interpolation s[lo] + f * (s[hi] - s[lo]) rounds apart from pandas' own by an ulp or so.
    ("Quantile", "Quantile($x, {w}, 0.3)", pandas_window("quantile", 1, 0.3), (1, 4, 20, 0),
     1e-14, 0),
    ("Med", "Med($x, {w})", pandas_window("median", 1), (2, 7, 0), 1e-14, 0),
    ("Mad", "Mad($x, {w})",
     per_window(lambda rows, v: np.mean(np.abs(v - v.mean())), 1), (1, 5, 20, 0), 1e-10, 1e-13),
    ("Slope", "Slope($x, {w})", per_window(slope, 2), (2, 5, 20, 0), 1e-8, 1e-11),
]

# EMA with span s: the weights decay every row, NaN rows included (pandas' adjust=True,
# ignore_na=False); a span below 1 is the smoothing factor itself.
EMA = [
    ("EMA($x, 3)", dict(span=3)),
    ("EMA($x, 12)", dict(span=12)),
    ("EMA($x, 0.25)", dict(alpha=0.25)),
]

PAIRS = [
    ("Corr", "Corr($x, $y, {w})", pair_reference("corr"), (2, 3, 10, 0), 1e-8, 1e-10),
    ("Cov", "Cov($x, $y, {w})", pair_reference("cov"), (2, 3, 10, 0), 1e-9, 1e-9),
]


def check(got, want, rtol, atol, label):
    assert np.array_equal(np.isnan(got), np.isnan(want)), (
        label, np.flatnonzero(np.isnan(got) != np.isnan(want))[:10])
    np.testing.assert_allclose(got, want, rtol=rtol, atol=atol, err_msg=label)


@pytest.mark.parametrize("name, formula, reference, ws, rtol, atol", SINGLE,
                         ids=[c[0] for c in SINGLE])
def test_single_series_operators(table, name, formula, reference, ws, rtol, atol):
    got = computed(table, [formula.format(w=w) for w in ws])
    for sym, x in SERIES.items():
        for k, w in enumerate(ws):
            check(got[sym, k], reference(x, w), rtol, atol, f"{name} {sym} w={w}")


def test_ema(table):
    got = computed(table, [f for f, _ in EMA])
    for sym, x in SERIES.items():
        for k, (formula, kw) in enumerate(EMA):
            want = pd.Series(x).ewm(adjust=True, ignore_na=False, min_periods=1, **kw).mean()
            check(got[sym, k], want.to_numpy(), 1e-12, 1e-14, f"{formula} {sym}")


@pytest.mark.parametrize("name, formula, reference, ws, rtol, atol", PAIRS,
                         ids=[c[0] for c in PAIRS])
def test_pair_operators(table, name, formula, reference, ws, rtol, atol):
    got = computed(table, [formula.format(w=w) for w in ws])
    for i, (sym, x) in enumerate(SERIES.items()):
        for k, w in enumerate(ws):
            want = reference(x, Y[i], w)
            # A constant side has no spread: NaN correlations, covariances exactly 0.
            check(got[sym, k], want, rtol, atol * np.nanmax(np.abs(want), initial=1.0),
                  f"{name} {sym} w={w}")
            if name == "Corr":
                assert np.nanmax(np.abs(got[sym, k]), initial=0.0) <= 1.0


# ---------------------------------------------------------------- cancellation


def days(n):
    return pa.array(np.arange(n) * 86_400_000_000_000, pa.timestamp("ns"))


@pytest.mark.parametrize("offset", [0.0, 1e2, 1e6, 1e10])
@pytest.mark.parametrize("w", [2, 3, 20, 0])
def test_pairs_far_from_zero_match_a_two_pass_reference(offset, w):
    # Prices that barely move against their level: the raw sums cancel; the result must not.
    rng = np.random.default_rng(int(offset) % 97 + w)
    n = 300
    a = offset + np.cumsum(rng.normal(0, 1e-3, n)) * max(offset, 1.0) ** 0.5
    b = 0.5 * a + rng.normal(0, 1e-3, n) * max(offset, 1.0) ** 0.5 + 7.0
    b[rng.random(n) < 0.1] = np.nan
    t = pa.table({"dt": days(n), "symbol": ["s"] * n,
                  "a": a, "b": b})
    out = m._compute_arrow(t, [f"Corr($a, $b, {w})", f"Cov($a, $b, {w})"], ["corr", "cov"])
    corr, cov = (out.column(c).to_numpy() for c in ("corr", "cov"))
    want_corr, want_cov = np.full(n, np.nan), np.full(n, np.nan)
    for i, (rows, _) in enumerate(windows(np.where(np.isnan(b), np.nan, a), w)):
        if len(rows) < 2:
            continue
        da, db = a[rows] - a[rows].mean(), b[rows] - b[rows].mean()
        want_cov[i] = (da * db).sum() / (len(rows) - 1)
        sa, sb = np.sqrt((da * da).sum() / (len(rows) - 1)), np.sqrt((db * db).sum() / (len(rows) - 1))
        if sa > 2e-5 and sb > 2e-5:
            want_corr[i] = want_cov[i] / (sa * sb)
    assert np.nanmax(np.abs(corr)) <= 1.0
    check(corr, want_corr, 0, 1e-9, "corr")
    # The raw sums stand while centring loses at most 16 bits: errors up to about 1e-11 of the
    # scale of the products (the old arithmetic was off by whole percents here).
    check(cov, want_cov, 1e-9, 1e-9 * np.nanmax(np.abs(want_cov)), "cov")


@pytest.mark.parametrize("level", [0.1, 100.0, 1e8])
def test_constant_windows_have_no_covariance(level):
    # A flat stretch of x between moving stretches: Cov is exactly 0 inside it, Corr NaN.
    x = np.concatenate([level + np.arange(10.0), np.full(12, level), level + np.arange(10.0)])
    y = np.sin(np.arange(len(x))) * 3 + 1e6
    t = pa.table({"dt": days(len(x)), "symbol": ["s"] * len(x),
                  "x": x, "y": y})
    out = m._compute_arrow(t, ["Cov($x, $y, 4)", "Corr($x, $y, 4)", "Cov($y, $x, 4)"],
                           ["cov", "corr", "cov_yx"])
    inside = slice(13, 22)   # windows of four rows within the flat stretch
    assert (out.column("cov").to_numpy()[inside] == 0.0).all()
    assert (out.column("cov_yx").to_numpy()[inside] == 0.0).all()
    assert np.isnan(out.column("corr").to_numpy()[inside]).all()
