"""The TA-Lib operators through `vorel_factor.compute`, against the `talib` wheel run on each
instrument's rows (the wheel is a test oracle only)."""

from __future__ import annotations

import math

import numpy as np
import pyarrow as pa
import pytest

import vorel_factor as vf

talib = pytest.importorskip("talib")

# Instruments of several ages: two long, one of a few dozen rows (too short for the slow
# indicators) and one of five rows.
LENGTHS = {"AAA": 320, "BBB": 250, "CCC": 40, "DDD": 5}


def make_panel():
    rng = np.random.default_rng(20240611)
    frames = {}
    for sym, n in LENGTHS.items():
        close = 100 + np.cumsum(rng.normal(size=n))
        high = close + rng.random(n) * 2
        low = close - rng.random(n) * 2
        open_ = close + rng.normal(size=n) * 0.5
        volume = rng.random(n) * 1000 + 1
        other = 50 + np.cumsum(rng.normal(size=n))
        frames[sym] = dict(open=open_, high=high, low=low, close=close, volume=volume, other=other)
    return frames


PANEL = make_panel()


def panel_table():
    cols = {k: [] for k in ("dt", "symbol", "open", "high", "low", "close", "volume", "other")}
    for sym, f in PANEL.items():
        n = len(f["close"])
        cols["dt"] += list(range(n))
        cols["symbol"] += [sym] * n
        for k in ("open", "high", "low", "close", "volume", "other"):
            cols[k] += list(f[k])
    return pa.table({**cols, "dt": pa.array([d * 86400 for d in cols["dt"]], pa.timestamp("s"))})


TABLE = panel_table()


def compute(formulas, **kw):
    out = vf.compute(TABLE, formulas, names=[f"f{i}" for i in range(len(formulas))], **kw)
    return [out.column(f"f{i}").to_numpy() for i in range(len(formulas))]


def per_instrument(column):
    """Splits a result column into the instruments' rows (instruments in symbol order)."""
    parts, start = {}, 0
    for sym in sorted(LENGTHS):
        parts[sym] = column[start:start + LENGTHS[sym]]
        start += LENGTHS[sym]
    return parts


def agree(ours, theirs, tol=1e-9):
    """Same NaN rows; values within tol of the larger of the value and the series' scale."""
    nan_a, nan_b = np.isnan(ours), np.isnan(theirs)
    if not np.array_equal(nan_a, nan_b):
        return f"NaN rows differ at {np.flatnonzero(nan_a ^ nan_b)[:10]}"
    if nan_b.all():
        return None
    scale = np.nanmax(np.abs(theirs))
    err = np.abs(ours[~nan_b] - theirs[~nan_b]) / np.maximum(np.maximum(np.abs(theirs[~nan_b]), scale), 1e-300)
    return None if err.max() <= tol else f"error {err.max():.3g}"


HLC = ("high", "low", "close")
HLCV = ("high", "low", "close", "volume")
SARX = (95.0, 0.01, 0.01, 0.03, 0.25, 0.02, 0.01, 0.15)


def ta(fn, keys, *params, out=None):
    """The wheel's function on one instrument's fields (and, for several outputs, the one named)."""
    def run(f):
        r = getattr(talib, fn)(*[f[k] for k in keys], *params)
        return r if out is None else r[out]
    return run


# (formula, oracle): every operator with its defaults, then with other parameters.
CASES = [
    ("TSApo($close)", ta("APO", ["close"], 12, 26, 0)),
    ("TSApo($close, 5, 20)", ta("APO", ["close"], 5, 20, 0)),
    ("TSPpo($close)", ta("PPO", ["close"], 12, 26, 0)),
    ("TSPpo($close, 3, 10)", ta("PPO", ["close"], 3, 10, 0)),
    *[(f"{op}($close)", ta(fn, ["close"], 30)) for op, fn in
      [("TSKama", "KAMA"), ("TSTema", "TEMA"), ("TSDema", "DEMA"), ("TSTrima", "TRIMA"), ("TSTaWma", "WMA"),
       ("TSTrix", "TRIX")]],
    *[(f"{op}($close, 7)", ta(fn, ["close"], 7)) for op, fn in
      [("TSKama", "KAMA"), ("TSTema", "TEMA"), ("TSDema", "DEMA"), ("TSTrima", "TRIMA"), ("TSTaWma", "WMA"),
       ("TSTrix", "TRIX"), ("TSRsi", "RSI"), ("TSCmo", "CMO"), ("TSMom", "MOM"), ("TSRoc", "ROC"),
       ("TSRocP", "ROCP"), ("TSRocR", "ROCR"), ("TSMidPoint", "MIDPOINT"), ("TSLinReg", "LINEARREG"),
       ("TSLinRegInt", "LINEARREG_INTERCEPT"), ("TSLinRegSlope", "LINEARREG_SLOPE"),
       ("TSLinRegAngle", "LINEARREG_ANGLE"), ("TSTsf", "TSF"), ("TSTaVar", "VAR")]],
    *[(f"{op}($close)", ta(fn, ["close"], 14)) for op, fn in
      [("TSRsi", "RSI"), ("TSCmo", "CMO"), ("TSMidPoint", "MIDPOINT"), ("TSLinReg", "LINEARREG"),
       ("TSLinRegInt", "LINEARREG_INTERCEPT"), ("TSLinRegSlope", "LINEARREG_SLOPE"),
       ("TSLinRegAngle", "LINEARREG_ANGLE"), ("TSTsf", "TSF")]],
    *[(f"{op}($close)", ta(fn, ["close"], 10)) for op, fn in
      [("TSMom", "MOM"), ("TSRoc", "ROC"), ("TSRocP", "ROCP"), ("TSRocR", "ROCR")]],
    ("TSStdDev($close)", ta("STDDEV", ["close"], 5, 1.0)),
    ("TSStdDev($close, 12, 2.5)", ta("STDDEV", ["close"], 12, 2.5)),
    ("TSTaVar($close)", ta("VAR", ["close"], 5)),
    ("TSCorrel($close, $other)", ta("CORREL", ["close", "other"], 30)),
    ("TSCorrel($close, $other, 10)", ta("CORREL", ["close", "other"], 10)),
    ("TSBeta($close, $other)", ta("BETA", ["close", "other"], 5)),
    ("TSBeta($close, $other, 12)", ta("BETA", ["close", "other"], 12)),
    *[(f"{op}($high, $low)", ta(fn, ["high", "low"], 14)) for op, fn in
      [("TSMidPrice", "MIDPRICE"), ("TSMinusDm", "MINUS_DM"), ("TSPlusDm", "PLUS_DM"), ("TSAroonOsc", "AROONOSC")]],
    *[(f"{op}($high, $low, 6)", ta(fn, ["high", "low"], 6)) for op, fn in
      [("TSMidPrice", "MIDPRICE"), ("TSMinusDm", "MINUS_DM"), ("TSPlusDm", "PLUS_DM"), ("TSAroonOsc", "AROONOSC")]],
    # The wheel returns the down line first; the operators are named for their lines.
    ("TSAroonUp($high, $low)", ta("AROON", ["high", "low"], 14, out=1)),
    ("TSAroonDown($high, $low)", ta("AROON", ["high", "low"], 14, out=0)),
    ("TSAroonUp($high, $low, 6)", ta("AROON", ["high", "low"], 6, out=1)),
    ("TSAroonDown($high, $low, 6)", ta("AROON", ["high", "low"], 6, out=0)),
    ("TSSar($high, $low)", ta("SAR", ["high", "low"], 0.02, 0.2)),
    ("TSSar($high, $low, 0.05, 0.3)", ta("SAR", ["high", "low"], 0.05, 0.3)),
    ("TSSarExt($high, $low)", ta("SAREXT", ["high", "low"], *[0.0] * 8)),
    (f"TSSarExt($high, $low, {', '.join(map(str, SARX))})", ta("SAREXT", ["high", "low"], *SARX)),
    *[(f"{op}($high, $low, $close)", ta(fn, HLC, 14)) for op, fn in
      [("TSMinusDi", "MINUS_DI"), ("TSPlusDi", "PLUS_DI"), ("TSDx", "DX"), ("TSAdx", "ADX"), ("TSAtr", "ATR"),
       ("TSCci", "CCI")]],
    *[(f"{op}($high, $low, $close, 5)", ta(fn, HLC, 5)) for op, fn in
      [("TSMinusDi", "MINUS_DI"), ("TSPlusDi", "PLUS_DI"), ("TSDx", "DX"), ("TSAdx", "ADX"), ("TSAtr", "ATR"),
       ("TSCci", "CCI")]],
    ("TSTrange($high, $low, $close)", ta("TRANGE", HLC)),
    ("TSStochK($high, $low, $close)", ta("STOCH", HLC, 5, 3, 0, 3, 0, out=0)),
    ("TSStochD($high, $low, $close)", ta("STOCH", HLC, 5, 3, 0, 3, 0, out=1)),
    ("TSStochK($high, $low, $close, 9, 4, 1, 3, 2)", ta("STOCH", HLC, 9, 4, 1, 3, 2, out=0)),
    ("TSStochD($high, $low, $close, 9, 4, 1, 3, 2)", ta("STOCH", HLC, 9, 4, 1, 3, 2, out=1)),
    ("TSMfi($high, $low, $close, $volume)", ta("MFI", HLCV, 14)),
    ("TSMfi($high, $low, $close, $volume, 6)", ta("MFI", HLCV, 6)),
    ("TSAd($high, $low, $close, $volume)", ta("AD", HLCV)),
    ("TSAdOsc($high, $low, $close, $volume)", ta("ADOSC", HLCV, 3, 10)),
    ("TSAdOsc($high, $low, $close, $volume, 5, 12)", ta("ADOSC", HLCV, 5, 12)),
    ("TSObv($close, $volume)", ta("OBV", ["close", "volume"])),
    ("TSBop($open, $high, $low, $close)", ta("BOP", ["open", "high", "low", "close"])),
    *[(f"{op}($close)", ta("MACD", ["close"], 12, 26, 9, out=k))
      for k, op in enumerate(["TSMacd", "TSMacdSig", "TSMacdHist"])],
    *[(f"{op}($close, 5, 13, 4)", ta("MACD", ["close"], 5, 13, 4, out=k))
      for k, op in enumerate(["TSMacd", "TSMacdSig", "TSMacdHist"])],
    *[(f"{op}($close)", ta("BBANDS", ["close"], 5, 2.0, 2.0, 0, out=k))
      for k, op in enumerate(["TSBbUp", "TSBbMid", "TSBbLow"])],
    *[(f"{op}($close, 10, 1.5, 2.5)", ta("BBANDS", ["close"], 10, 1.5, 2.5, 0, out=k))
      for k, op in enumerate(["TSBbUp", "TSBbMid", "TSBbLow"])],
    ("TSMama($close)", ta("MAMA", ["close"], 0.5, 0.05, out=0)),
    ("TSFama($close)", ta("MAMA", ["close"], 0.5, 0.05, out=1)),
    ("TSMama($close, 0.3, 0.1)", ta("MAMA", ["close"], 0.3, 0.1, out=0)),
    ("TSFama($close, 0.3, 0.1)", ta("MAMA", ["close"], 0.3, 0.1, out=1)),
    # Inner warm-up rows are skipped, as the wheel's wrapper skips leading NaN.
    ("TSRsi(Ref($close, 1), 14)", lambda f: talib.RSI(np.concatenate([[np.nan], f["close"][:-1]]), 14)),
    ("TSMacd(TSRsi($close, 14))", lambda f: talib.MACD(talib.RSI(f["close"], 14))[0]),
    ("TSAtr(Ref($high, 2), $low, Delta($close, 1), 5)",
     lambda f: talib.ATR(np.concatenate([[np.nan] * 2, f["high"][:-2]]), f["low"],
                         np.concatenate([[np.nan], np.diff(f["close"])]), 5)),
]

# Cancellation over two- or three-row windows costs the last digits in every engine.
LOOSE = {"TSCorrel": 1e-6, "TSBeta": 1e-7}


def test_every_operator_is_covered():
    talib_ops = {d["name"] for d in vf.get_operators() if d["type"] == "talib"} | {"TSCorrel", "TSBeta"}
    assert talib_ops == {formula.split("(")[0] for formula, _ in CASES}


def test_operators_match_the_wheel_per_instrument():
    formulas = [f for f, _ in CASES]
    columns = compute(formulas)
    failures = []
    for (formula, oracle), column in zip(CASES, columns):
        tol = LOOSE.get(formula.split("(")[0], 1e-9)
        for sym, ours in per_instrument(column).items():
            problem = agree(ours, np.asarray(oracle(PANEL[sym]), dtype=float), tol)
            if problem:
                failures.append(f"{formula} [{sym}]: {problem}")
    assert not failures, "\n".join(failures)
