"""Our indicator library against the `talib` package (test oracle only).

Each case runs one function through the test shim and through talib on the same
seeded OHLCV series: clean, with NaN values inside the series (not leading ones,
which talib's wrapper would skip), at the shortest accepted length, and one row
too short. Agreement is checked value by value within TOL of the output series'
own scale (see `assert_agree`).
"""
import math
import os
import subprocess
import sys
from fractions import Fraction
from pathlib import Path

import numpy as np
import pytest

talib = pytest.importorskip("talib")

from ta_shim import BUILD_HINT, Shim, TaFailure, shim_path  # noqa: E402

# The talib wheel's C library is built with fused multiply-add contraction in
# places, so where we keep the unfused operation order its last bits differ;
# cancellation (deviations, regression slopes, correlations, differences of
# averages) magnifies that. Errors are therefore measured against the larger of
# the value and the series' largest magnitude.
TOL = 1e-11
# Looser bounds where the arithmetic cancels heavily: deviations from sums of
# squares over short windows, regression slopes near zero, correlations over
# two or three rows (mathematically always +-1).
LOOSER_TOL = {"BBANDS": 1e-10, "LINEARREG_ANGLE": 1e-10, "LINEARREG_SLOPE": 1e-10, "CORREL": 1e-6}
# Wilder's averages, the EMAs and what is built on them, and the A/D
# oscillator round exactly as the wheel does (RSI multiplies by 1/period, CMO
# divides; ATR, ADOSC, every EMA step, KAMA's and T3's steps take one fused
# multiply-add): these must agree bit for bit, as must the running sums.
# Entries are function names or case ids (for the MA types that qualify).
# The oracle is pinned to the 0.8.2 wheel (pyproject.toml): the 0.8.3.post1 wheel
# rounds these steps differently in the last bit.
EXACT = {
    "RSI", "CMO", "ATR", "ADOSC", "MACD", "EMA", "DEMA", "TEMA", "TRIX", "T3", "KAMA", "APO", "PPO", "SMA", "TRIMA",
    *[f"MA[10,{t}]" for t in (0, 1, 3, 4, 5, 6, 8)], "MA[1,0]", "MA[1,3]", "MA[1,7]",
}
# The wheel's C library (0.8.x) reworked some of these algorithms (running sums
# resynchronised, windows kept without rescans, zero tests that swallow NaN),
# so once a NaN has entered the data it no longer follows the published
# algorithm that we keep. For these we compare the rows before the first NaN.
NAN_PATH_DIFFERS = {
    "WMA", "MA[10,2]", "STOCH[14,3,2,4,5]", "RSI", "CMO", "MIDPOINT", "MIDPRICE", "LINEARREG[2]",
    "LINEARREG_INTERCEPT[2]", "LINEARREG_SLOPE[2]", "LINEARREG_ANGLE[2]", "TSF[2]", "CORREL", "MINUS_DI", "PLUS_DI",
    "DX", "ADX", "ATR[1]", "MFI",
}
N = 300


@pytest.fixture(scope="session")
def shim():
    path = shim_path()
    if path is None:
        pytest.fail(
            "test shim libvorel_ta_shim.so not found: set VOREL_TA_SHIM or build it with\n  " + BUILD_HINT
        )
    return Shim(path)


def make_data(seed, n=N):
    rng = np.random.default_rng(seed)
    close = 100 + np.cumsum(rng.normal(size=n))
    high = close + rng.random(n) * 2
    low = close - rng.random(n) * 2
    open_ = close + rng.normal(size=n) * 0.5
    # Some bars without range and some flat closes exercise the zero guards.
    flat = rng.choice(n, 8, replace=False)
    high[flat[:4]] = low[flat[:4]] = close[flat[:4]]
    close[flat[4:]] = close[flat[4:] - 1]
    volume = rng.random(n) * 1000 + 1
    other = 50 + np.cumsum(rng.normal(size=n))
    return dict(open=open_, high=high, low=low, close=close, volume=volume, other=other)


def with_nans(data):
    out = {k: v.copy() for k, v in data.items()}
    for key, idx in (("close", [60, 61, 200]), ("high", [120]), ("low", [150]), ("volume", [90]),
                     ("other", [170]), ("open", [110])):
        out[key][idx] = np.nan
    return out


DATASETS = {"clean": make_data(11), "nan": with_nans(make_data(12))}

SARX = [0.0, 0.0, 0.02, 0.02, 0.2, 0.02, 0.02, 0.2]

# (our function, input series, parameters in our order; talib takes the same order)
CASES = [
    ("SMA", ["close"], [30]), ("SMA", ["close"], [2]),
    ("EMA", ["close"], [30]), ("EMA", ["close"], [2]),
    ("WMA", ["close"], [30]), ("WMA", ["close"], [2]),
    ("DEMA", ["close"], [30]), ("DEMA", ["close"], [2]),
    ("TEMA", ["close"], [30]), ("TEMA", ["close"], [2]),
    ("TRIMA", ["close"], [30]), ("TRIMA", ["close"], [7]), ("TRIMA", ["close"], [2]), ("TRIMA", ["close"], [3]),
    ("KAMA", ["close"], [30]), ("KAMA", ["close"], [2]),
    ("MAMA", ["close"], [0.5, 0.05]), ("MAMA", ["close"], [0.99, 0.01]), ("MAMA", ["close"], [0.3, 0.1]),
    ("T3", ["close"], [5, 0.7]), ("T3", ["close"], [2, 0.0]), ("T3", ["close"], [9, 1.0]),
    *[("MA", ["close"], [10, t]) for t in range(9)],
    *[("MA", ["close"], [1, t]) for t in (0, 3, 7)],
    ("BBANDS", ["close"], [5, 2.0, 2.0, 0]), ("BBANDS", ["close"], [2, 1.0, 1.0, 0]),
    ("BBANDS", ["close"], [20, 1.5, 2.5, 1]), ("BBANDS", ["close"], [10, 2.0, 2.0, 6]),
    ("BBANDS", ["close"], [10, -1.0, 3.0, 8]), ("BBANDS", ["close"], [20, 2.0, 2.0, 7]),
    ("RSI", ["close"], [14]), ("RSI", ["close"], [2]), ("RSI", ["close"], [9]),
    ("CMO", ["close"], [14]), ("CMO", ["close"], [2]),
    ("TRIX", ["close"], [30]), ("TRIX", ["close"], [1]),
    ("MOM", ["close"], [10]), ("MOM", ["close"], [1]),
    ("ROC", ["close"], [10]), ("ROC", ["close"], [1]),
    ("ROCP", ["close"], [10]), ("ROCP", ["close"], [1]),
    ("ROCR", ["close"], [10]), ("ROCR", ["close"], [1]),
    ("APO", ["close"], [12, 26, 0]), ("APO", ["close"], [26, 12, 1]), ("APO", ["close"], [2, 2, 0]),
    ("APO", ["close"], [5, 20, 6]),
    ("PPO", ["close"], [12, 26, 0]), ("PPO", ["close"], [3, 10, 1]), ("PPO", ["close"], [5, 20, 8]),
    ("MACD", ["close"], [12, 26, 9]), ("MACD", ["close"], [2, 2, 1]), ("MACD", ["close"], [26, 12, 9]),
    ("MIDPOINT", ["close"], [14]), ("MIDPOINT", ["close"], [2]),
    ("MIDPRICE", ["high", "low"], [14]), ("MIDPRICE", ["high", "low"], [2]),
    ("LINEARREG", ["close"], [14]), ("LINEARREG", ["close"], [2]),
    ("LINEARREG_INTERCEPT", ["close"], [14]), ("LINEARREG_INTERCEPT", ["close"], [2]),
    ("LINEARREG_SLOPE", ["close"], [14]), ("LINEARREG_SLOPE", ["close"], [2]),
    ("LINEARREG_ANGLE", ["close"], [14]), ("LINEARREG_ANGLE", ["close"], [2]),
    ("TSF", ["close"], [14]), ("TSF", ["close"], [2]),
    ("CORREL", ["close", "other"], [30]), ("CORREL", ["close", "other"], [2]),
    ("CORREL", ["close", "other"], [1]),
    ("MINUS_DM", ["high", "low"], [14]), ("MINUS_DM", ["high", "low"], [1]),
    ("PLUS_DM", ["high", "low"], [14]), ("PLUS_DM", ["high", "low"], [1]),
    ("MINUS_DI", ["high", "low", "close"], [14]), ("MINUS_DI", ["high", "low", "close"], [1]),
    ("PLUS_DI", ["high", "low", "close"], [14]), ("PLUS_DI", ["high", "low", "close"], [1]),
    ("DX", ["high", "low", "close"], [14]), ("DX", ["high", "low", "close"], [2]),
    ("ADX", ["high", "low", "close"], [14]), ("ADX", ["high", "low", "close"], [2]),
    ("ATR", ["high", "low", "close"], [14]), ("ATR", ["high", "low", "close"], [1]),
    ("ATR", ["high", "low", "close"], [5]),
    ("TRANGE", ["high", "low", "close"], []),
    ("CCI", ["high", "low", "close"], [14]), ("CCI", ["high", "low", "close"], [2]),
    ("AROON", ["high", "low"], [14]), ("AROON", ["high", "low"], [2]),
    ("AROONOSC", ["high", "low"], [14]), ("AROONOSC", ["high", "low"], [2]),
    ("SAR", ["high", "low"], [0.02, 0.2]), ("SAR", ["high", "low"], [0.0, 0.0]),
    ("SAR", ["high", "low"], [0.3, 0.2]),
    ("SAREXT", ["high", "low"], SARX),
    ("SAREXT", ["high", "low"], [95.0, 0.01, 0.01, 0.03, 0.25, 0.02, 0.01, 0.15]),
    ("SAREXT", ["high", "low"], [-105.0, 0.0, 0.5, 0.02, 0.2, 0.3, 0.4, 0.2]),
    ("STOCH", ["high", "low", "close"], [5, 3, 0, 3, 0]), ("STOCH", ["high", "low", "close"], [1, 1, 0, 1, 0]),
    *[("STOCH", ["high", "low", "close"], [14, 3, t, 4, (t + 3) % 9]) for t in range(9)],
    ("MFI", ["high", "low", "close", "volume"], [14]), ("MFI", ["high", "low", "close", "volume"], [2]),
    ("AD", ["high", "low", "close", "volume"], []),
    ("ADOSC", ["high", "low", "close", "volume"], [3, 10]), ("ADOSC", ["high", "low", "close", "volume"], [2, 2]),
    ("ADOSC", ["high", "low", "close", "volume"], [10, 3]),
    ("OBV", ["close", "volume"], []),
    ("BOP", ["open", "high", "low", "close"], []),
]


def tolerance(case):
    name = case[0]
    return 0.0 if name in EXACT or case_id(case) in EXACT else LOOSER_TOL.get(name, TOL)


def case_id(case):
    name, _, params = case
    return f"{name}{params}".replace(" ", "")


def oracle(name, inputs, params):
    out = getattr(talib, name)(*inputs, *params)
    out = list(out) if isinstance(out, tuple) else [out]
    if name == "AROON":  # talib returns (down, up); we return (up, down)
        out.reverse()
    return out


def rel_errors(ours, theirs):
    """Per-value error against max(|value|, largest magnitude of the series)."""
    scale = np.nanmax(np.abs(theirs)) if np.any(~np.isnan(theirs)) else 0.0
    both = ~np.isnan(theirs)
    diff = np.abs(ours[both] - theirs[both])
    denom = np.maximum(np.abs(theirs[both]), scale)
    return np.where(diff == 0, 0.0, diff / np.where(denom == 0, 1.0, denom))


def assert_agree(ours, theirs, tol=TOL):
    assert len(ours) == len(theirs)
    for k, (a, b) in enumerate(zip(ours, theirs)):
        assert a.shape == b.shape
        nan_a, nan_b = np.isnan(a), np.isnan(b)
        assert np.array_equal(nan_a, nan_b), (
            f"output {k}: NaN at different rows: ours {np.flatnonzero(nan_a ^ nan_b)[:10]}")
        err = rel_errors(a, b)
        if err.size:
            worst = int(np.argmax(err))
            assert err[worst] <= tol, f"output {k}: error {err[worst]:.3g} at value {b[~nan_b][worst]}"
    return max((float(rel_errors(a, b).max(initial=0.0)) for a, b in zip(ours, theirs)), default=0.0)


@pytest.mark.parametrize("dataset", sorted(DATASETS))
@pytest.mark.parametrize("case", CASES, ids=case_id)
def test_matches_talib(shim, case, dataset):
    name, keys, params = case
    data = DATASETS[dataset]
    inputs = [data[k] for k in keys]
    ours, theirs = shim.run(name, inputs, params), oracle(name, inputs, params)
    if dataset == "nan" and (name in NAN_PATH_DIFFERS or case_id(case) in NAN_PATH_DIFFERS):
        first_nan = min(int(np.flatnonzero(np.isnan(x))[0]) for x in inputs if np.isnan(x).any())
        ours, theirs = [o[:first_nan] for o in ours], [t[:first_nan] for t in theirs]
    assert_agree(ours, theirs, tolerance(case))


@pytest.mark.parametrize("case", CASES, ids=case_id)
def test_shortest_and_too_short(shim, case):
    name, keys, params = case
    lookback = shim.lookback(name, params)
    data = DATASETS["clean"]
    # One row more than the lookback gives exactly one value.
    inputs = [data[k][: lookback + 1] for k in keys]
    ours = shim.run(name, inputs, params)
    assert all(int(np.sum(~np.isnan(o))) == 1 for o in ours)
    assert_agree(ours, oracle(name, inputs, params), tolerance(case))
    # One row fewer is refused as too short (talib answers with NaN only).
    short = [data[k][:lookback] for k in keys]
    assert all(np.isnan(o).all() for o in oracle(name, short, params))
    with pytest.raises(TaFailure) as info:
        shim.run(name, short, params)
    assert info.value.kind == "too_short"
    assert info.value.message == (
        f"input data too short: need at least {lookback + 1} elements, got {lookback}")


def long_closes(kind, n=20000):
    x = 100 + np.cumsum(np.random.default_rng(5).normal(size=n))
    if kind == "nan":
        # The first half's averages turn NaN; the second half's cannot match them.
        x[1000] = np.nan
    return x


def wilder_one_pass(x, p, cmo):
    """RSI / CMO in one plain pass, in the wheel's rounding order."""
    x = [float(v) for v in x]
    gain = loss = 0.0
    for t in range(1, p + 1):
        d = x[t] - x[t - 1]
        if d < 0:
            loss -= d
        else:
            gain += d
    gain, loss = (gain / p, loss / p) if cmo else (gain * (1.0 / p), loss * (1.0 / p))

    def value():
        total = gain + loss
        if -1e-8 < total < 1e-8:
            return 0.0
        return 100.0 * ((gain - loss) / total) if cmo else 100.0 * (gain / total)

    out = [math.nan] * len(x)
    out[p] = value()
    for t in range(p + 1, len(x)):
        d = x[t] - x[t - 1]
        down, up = (d, 0.0) if d < 0 else (0.0, d)  # NaN counts as a gain
        if cmo:
            loss, gain = (loss * (p - 1) - down) / p, (gain * (p - 1) + up) / p
        else:
            loss, gain = (loss * (p - 1) - down) * (1.0 / p), (gain * (p - 1) + up) * (1.0 / p)
        out[t] = value()
    return np.array(out)


# Long series take RSI and CMO down their two-halves path and, when the second
# half's averages cannot match the first's, its fallback; the values must
# still be the one-pass values. The wheel follows its own path once NaN has
# appeared, so that case is checked against a plain one-pass loop.
@pytest.mark.parametrize("kind", ["clean", "nan"])
@pytest.mark.parametrize("name,period", [("RSI", 14), ("CMO", 14), ("RSI", 3)])
def test_long_series_wilder_averages(shim, name, period, kind):
    x = long_closes(kind)
    (ours,) = shim.run(name, [x], [period])
    if kind == "clean":
        expected = getattr(talib, name)(x, period)
    else:
        expected = wilder_one_pass(x, period, name == "CMO")
    assert_agree([ours], [expected], tol=0.0)


# Directional movement sums and indices take the same path.
@pytest.mark.parametrize("name,keys", [("MINUS_DM", ["high", "low"]), ("PLUS_DM", ["high", "low"]),
                                       ("MINUS_DI", ["high", "low", "close"]), ("PLUS_DI", ["high", "low", "close"])])
def test_long_series_directional_sums(shim, name, keys):
    close = long_closes("clean")
    rng = np.random.default_rng(6)
    data = dict(close=close, high=close + rng.random(close.size), low=close - rng.random(close.size))
    inputs = [data[k] for k in keys]
    (ours,) = shim.run(name, inputs, [14])
    assert_agree([ours], [getattr(talib, name)(*inputs, 14)], tol=0.0)


def exact_fma(a, b, c):
    if math.isnan(a) or math.isnan(b) or math.isnan(c):
        return math.nan
    return float(Fraction(a) * Fraction(b) + Fraction(c))


def macd_one_pass(x, fast, slow, signal):
    """MACD in one plain pass, in the wheel's rounding order (each EMA step one fused multiply-add)."""
    x = [float(v) for v in x]
    kf, ks, kg = 2.0 / (fast + 1), 2.0 / (slow + 1), 2.0 / (signal + 1)
    f = s = 0.0
    for v in x[:slow]:
        s += v
    for v in x[slow - fast:slow]:
        f += v
    f, s = f / fast, s / slow
    i = slow - 1
    line = f - s
    g = 0.0 + line
    for _ in range(1, signal):
        i += 1
        f, s = exact_fma(x[i] - f, kf, f), exact_fma(x[i] - s, ks, s)
        line = f - s
        g += line
    g /= signal
    out = [[math.nan] * len(x) for _ in range(3)]
    out[0][i], out[1][i], out[2][i] = line, g, line - g
    for t in range(i + 1, len(x)):
        f, s = exact_fma(x[t] - f, kf, f), exact_fma(x[t] - s, ks, s)
        line = f - s
        g = exact_fma(line - g, kg, g)
        out[0][t], out[1][t], out[2][t] = line, g, line - g
    return [np.array(o) for o in out]


# MACD's three averages take the same two-halves path on long series.
@pytest.mark.parametrize("kind", ["clean", "nan"])
def test_long_series_macd(shim, kind):
    x = long_closes(kind)
    ours = shim.run("MACD", [x], [12, 26, 9])
    assert_agree(ours, macd_one_pass(x, 12, 26, 9), tol=0.0)


# The EMAs and their cascades take the same path (TEMA's and TRIX's three
# levels need a longer series before they are split).
@pytest.mark.parametrize("kind", ["clean", "nan"])
@pytest.mark.parametrize("name,period", [("EMA", 30), ("EMA", 2), ("DEMA", 30), ("TEMA", 30), ("TRIX", 30)])
def test_long_series_emas(shim, name, period, kind):
    x = long_closes(kind, n=60000)
    (ours,) = shim.run(name, [x], [period])
    assert_agree([ours], [getattr(talib, name)(x, period)], tol=0.0)


PLAIN_COPY_CASES = [
    ("EMA", ["close"], [30]), ("DEMA", ["close"], [30]), ("TEMA", ["close"], [30]), ("TRIX", ["close"], [30]),
    ("T3", ["close"], [5, 0.7]), ("KAMA", ["close"], [30]), ("APO", ["close"], [12, 26, 1]),
    ("MACD", ["close"], [12, 26, 9]), ("RSI", ["close"], [14]), ("ATR", ["high", "low", "close"], [14]),
    ("ADOSC", ["high", "low", "close", "volume"], [3, 10]),
]
PLAIN_COPY_SCRIPT = """
import sys
import numpy as np
sys.path.insert(0, sys.argv[1])
from ta_shim import Shim, shim_path
from test_ta_oracle import PLAIN_COPY_CASES
shim = Shim(shim_path())
data = dict(np.load(sys.argv[2]))
out = {}
for i, (name, keys, params) in enumerate(PLAIN_COPY_CASES):
    for j, o in enumerate(shim.run(name, [data[k] for k in keys], params)):
        out[f"{i}_{j}"] = o
np.savez(sys.argv[3], **out)
"""


# Kernels are compiled twice, once for the FMA instruction; the plain copy,
# used on CPUs without it (forced here through the environment), must give
# the same bits, over the two-halves path and its fallback too.
@pytest.mark.parametrize("kind", ["clean", "nan"])
def test_plain_copy_gives_the_same_bits(shim, tmp_path, kind):
    close = long_closes(kind, n=60000)
    rng = np.random.default_rng(7)
    data = dict(close=close, high=close + rng.random(close.size), low=close - rng.random(close.size),
                volume=rng.random(close.size) * 1000 + 1)
    np.savez(tmp_path / "in.npz", **data)
    env = {**os.environ, "VOREL_TA_NO_FMA": "1", "VOREL_TA_SHIM": str(shim_path())}
    subprocess.run([sys.executable, "-c", PLAIN_COPY_SCRIPT, str(Path(__file__).parent), str(tmp_path / "in.npz"),
                    str(tmp_path / "out.npz")], env=env, check=True, cwd=tmp_path)
    plain = np.load(tmp_path / "out.npz")
    for i, (name, keys, params) in enumerate(PLAIN_COPY_CASES):
        ours = shim.run(name, [data[k] for k in keys], params)
        assert_agree([plain[f"{i}_{j}"] for j in range(len(ours))], ours, tol=0.0)


@pytest.mark.parametrize("name", ["SMA", "EMA", "WMA", "TRIMA", "MA"])
def test_period_one_returns_input(shim, name):
    x = DATASETS["nan"]["close"]
    params = [1, 3] if name == "MA" else [1]
    (out,) = shim.run(name, [x], params)
    np.testing.assert_array_equal(out, x)


REFUSED = [
    ("SMA", ["close"], [0], "timeperiod = 0 (must be between 1 and 100000)"),
    ("SMA", ["close"], [100001], "timeperiod = 100001 (must be between 1 and 100000)"),
    ("EMA", ["close"], [-3], "timeperiod = -3 (must be between 1 and 100000)"),
    # The talib wheel at hand accepts period 1 for these; TA-Lib's published range starts at 2.
    ("DEMA", ["close"], [1], "timeperiod = 1 (must be between 2 and 100000)"),
    ("TEMA", ["close"], [1], "timeperiod = 1 (must be between 2 and 100000)"),
    ("KAMA", ["close"], [1], "timeperiod = 1 (must be between 2 and 100000)"),
    ("T3", ["close"], [1, 0.7], "timeperiod = 1 (must be between 2 and 100000)"),
    ("T3", ["close"], [5, 1.5], "vfactor = 1.5 (must be a number between 0 and 1)"),
    ("MAMA", ["close"], [0.0, 0.05], "fastlimit = 0 (must be a number between 0.01 and 0.99)"),
    ("MAMA", ["close"], [0.5, 1.0], "slowlimit = 1 (must be a number between 0.01 and 0.99)"),
    ("MAMA", ["close"], [math.nan, 0.05], "fastlimit = nan (must be a number between 0.01 and 0.99)"),
    ("MA", ["close"], [10, 9], "matype = 9 (must be a moving-average type 0 to 8)"),
    ("BBANDS", ["close"], [1, 2.0, 2.0, 0], "timeperiod = 1 (must be between 2 and 100000)"),
    ("BBANDS", ["close"], [5, math.nan, 2.0, 0], "nbdevup = nan (must be a number between -3e+37 and 3e+37)"),
    ("RSI", ["close"], [1], "timeperiod = 1 (must be between 2 and 100000)"),
    ("CMO", ["close"], [1], "timeperiod = 1 (must be between 2 and 100000)"),
    ("TRIX", ["close"], [0], "timeperiod = 0 (must be between 1 and 100000)"),
    ("MOM", ["close"], [0], "timeperiod = 0 (must be between 1 and 100000)"),
    ("APO", ["close"], [1, 26, 0], "periods = 1 (fastperiod must be between 2 and 100000)"),
    ("PPO", ["close"], [12, 1, 0], "periods = 1 (slowperiod must be between 2 and 100000)"),
    ("MACD", ["close"], [12, 26, 0], "periods = 0 (signalperiod must be between 1 and 100000)"),
    ("MIDPOINT", ["close"], [1], "timeperiod = 1 (must be between 2 and 100000)"),
    ("LINEARREG_SLOPE", ["close"], [1], "timeperiod = 1 (must be between 2 and 100000)"),
    ("CORREL", ["close", "other"], [0], "timeperiod = 0 (must be between 1 and 100000)"),
    ("DX", ["high", "low", "close"], [1], "timeperiod = 1 (must be between 2 and 100000)"),
    ("ADX", ["high", "low", "close"], [1], "timeperiod = 1 (must be between 2 and 100000)"),
    ("ATR", ["high", "low", "close"], [0], "timeperiod = 0 (must be between 1 and 100000)"),
    ("CCI", ["high", "low", "close"], [1], "timeperiod = 1 (must be between 2 and 100000)"),
    ("AROON", ["high", "low"], [1], "timeperiod = 1 (must be between 2 and 100000)"),
    ("SAR", ["high", "low"], [-0.01, 0.2], "acceleration = -0.01 (must be a number between 0 and 3e+37)"),
    ("SAREXT", ["high", "low"], [0, -1, 0.02, 0.02, 0.2, 0.02, 0.02, 0.2],
     "offsetonreverse = -1 (must be a number between 0 and 3e+37)"),
    ("STOCH", ["high", "low", "close"], [0, 3, 0, 3, 0], "periods = 0 (fastk_period must be between 1 and 100000)"),
    ("STOCH", ["high", "low", "close"], [5, 3, 11, 3, 0], "slowk_matype = 11 (must be a moving-average type 0 to 8)"),
    ("MFI", ["high", "low", "close", "volume"], [1], "timeperiod = 1 (must be between 2 and 100000)"),
    ("ADOSC", ["high", "low", "close", "volume"], [3, 1], "periods = 1 (slowperiod must be between 2 and 100000)"),
]


@pytest.mark.parametrize("case", REFUSED, ids=lambda c: f"{c[0]}{c[2]}".replace(" ", ""))
def test_invalid_parameters_are_refused(shim, case):
    name, keys, params, text = case
    data = DATASETS["clean"]
    for inputs in ([data[k] for k in keys], [data[k][:3] for k in keys]):
        with pytest.raises(TaFailure) as info:
            shim.run(name, inputs, params)
        assert info.value.kind == "invalid_parameter"
        assert info.value.message == "invalid parameter: " + text


def test_missing_and_mismatched_inputs(shim):
    d = DATASETS["clean"]
    with pytest.raises(TaFailure) as info:
        shim.run("ATR", [d["high"], None, d["close"]], [14])
    assert (info.value.kind, info.value.message) == ("missing_input", "missing required input: low")
    with pytest.raises(TaFailure) as info:
        shim.run("MFI", [d["high"], d["low"], d["close"][:-1], d["volume"]], [14])
    assert (info.value.kind, info.value.message) == (
        "length_mismatch", f"input length mismatch: expected {N}, got {N - 1}")
    # Nothing at all is too short, not missing.
    empty = np.empty(0)
    with pytest.raises(TaFailure) as info:
        shim.run("OBV", [empty, empty], [])
    assert (info.value.kind, info.value.message) == (
        "too_short", "input data too short: need at least 1 elements, got 0")


def test_bbands_mama_waits_for_a_full_deviation_window(shim):
    # With MAMA as the average the bands would start at row 32, before the
    # deviation has `timeperiod` rows; we start them when both are defined.
    x = DATASETS["clean"]["close"]
    upper, middle, lower = shim.run("BBANDS", [x], [40, 2.0, 2.0, 7])
    assert shim.lookback("BBANDS", [40, 2.0, 2.0, 7]) == 39
    assert np.isnan(middle[:39]).all() and not np.isnan(middle[39:]).any()
    mama = shim.run("MAMA", [x], [0.5, 0.05])[0]
    np.testing.assert_array_equal(middle[39:], mama[39:])
    sd = np.array([x[i - 39:i + 1].std() for i in range(39, N)])
    np.testing.assert_allclose(upper[39:] - middle[39:], 2 * sd, rtol=1e-9)


def test_ema_with_explicit_factor(shim):
    x = DATASETS["nan"]["close"]
    (ours,) = shim.run("EMA_K", [x], [10, 2.0 / 11.0])
    assert_agree([ours], [talib.EMA(x, 10)], tol=0.0)
    with pytest.raises(TaFailure) as info:
        shim.run("EMA_K", [x], [10, 0.0])
    assert info.value.message == "invalid parameter: k = 0 (must be a number in (0, 1])"
