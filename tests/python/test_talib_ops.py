"""The TA-Lib operators through `vorel_factor.compute`, against the `talib` wheel run on each
instrument's rows (the wheel is a test oracle only)."""

from __future__ import annotations

import math

import numpy as np
import pyarrow as pa
import pytest

import vorel_factor as vf
from conftest import equal_or_both_nan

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


def one(formula, **fields):
    """A formula over one instrument with the given fields (all of one length)."""
    return vf.compute(one_table(**fields), formula, names=["f"]).column("f").to_numpy()


def one_table(**fields):
    n = len(next(iter(fields.values())))
    return pa.table({"dt": pa.array([i * 86400 for i in range(n)], pa.timestamp("s")),
                     "symbol": ["X"] * n,
                     **{k: pa.array(v, pa.float64()) for k, v in fields.items()}})


NAN = math.nan
CLOSE = PANEL["AAA"]["close"]


# Where a result is all NaN, CSFillNa tells a result without values (filled) from a failure
# (the session leaves a failed instrument NaN, and the fill inside the formula never runs).
@pytest.mark.parametrize("formula, filled", [
    ("TSRsi($close, 14)", True),             # 5 rows: too short is a result, not an error
    ("TSMacd($close)", True),
    ("TSStochK($high, $low, $close)", True),
    ("TSMacd($close, 1)", True),             # multi-output families never fail: NaN rows
    ("TSBbLow($close, 1)", True),
    ("TSStdDev($close, -3)", True),          # computed here: a bad period gives NaN rows
    ("TSBeta($close, $other, 0)", True),
    ("TSDema($close, 1)", False),            # refused by the library's range check
    ("TSRsi($close, -3)", False),            # a negative period reads as 0
    ("TSRsi($close, 4294967310)", False),    # not wrapped to 14
    ("TSRsi($close, 2147483648)", False),
    ("TSRsi($close, 1e30)", False),
    ("TSKama($close, 0)", False),
])
def test_short_series_give_nan_and_bad_periods_fail(formula, filled):
    f = PANEL["DDD"]
    fields = {k: f[k] for k in ("high", "low", "close", "other")}
    if filled:
        out = one(f"CSFillNa({formula}, 7)", **fields)
    else:  # a failure is told once, with the library's reason
        with pytest.warns(vf.EvaluationWarning, match="invalid parameter"):
            out = one(f"CSFillNa({formula}, 7)", **fields)
    assert equal_or_both_nan(out, [7.0] * 5 if filled else [NAN] * 5)


def test_bad_period_on_a_long_series_fails_too():
    with pytest.warns(vf.EvaluationWarning, match="timeperiod = 4294967310"):
        assert np.isnan(one("CSFillNa(TSRsi($close, 4294967310), 7)", close=CLOSE)).all()
    assert equal_or_both_nan(one("TSRsi($close, 14)", close=CLOSE), talib.RSI(CLOSE, 14))


def test_young_instrument_does_not_fail_a_nested_cross_section():
    (ranked,) = compute(["Mean(CSRank(TSRsi($close, 14)), 1)"])
    parts = per_instrument(ranked)
    assert np.isnan(parts["DDD"]).all()
    assert not np.isnan(parts["AAA"][14:]).any()


@pytest.mark.parametrize("a, b", [
    ("TSStochK($high, $low, $close, 5, 3, 9, 3, 0)", "TSStochK($high, $low, $close, 5, 3, 0, 3, 0)"),
    ("TSStochD($high, $low, $close, 5, 3, -1, 3, 1e12)", "TSStochD($high, $low, $close)"),
    ("TSStochK($high, $low, $close, 5, 3, 1.7, 3, 0)", "TSStochK($high, $low, $close, 5, 3, 1, 3, 0)"),
    ("TSBbUp($close, 5, 2, 2, 8)", "TSBbUp($close, 5, 2, 2)"),   # the fifth argument is not read
    ("TSApo($close, 26, 12)", "TSApo($close, 12, 26)"),
    ("TSRsi($close, 2.9)", "TSRsi($close, 2)"),
    ("TSTaVar($close, 5, 123)", "TSTaVar($close)"),              # the third argument is ignored
    ("TSRsi($close, 14, 99)", "TSRsi($close)"),                  # extra arguments are ignored
    ("ta.tsrsi($close)", "TSRsi($close)"),
])
def test_equivalent_calls(a, b):
    f = PANEL["AAA"]
    # The module itself: it evaluates calls with extra arguments, which the package refuses.
    out = vf._vorel_factor._compute_arrow(
        one_table(**{k: f[k] for k in ("high", "low", "close")}), [a, b], ["a", "b"])
    assert equal_or_both_nan(out.column("a").to_numpy(), out.column("b").to_numpy())


def test_edge_values():
    assert equal_or_both_nan(one("TSTaVar($x, 5)", x=[1.0, 2, 3, 4, 5]), [NAN] * 4 + [2.0])
    bb = [one(f"{op}($x, 5, 2)", x=[1.0, 2, 3, 4, 5, 7]) for op in ("TSBbUp", "TSBbMid", "TSBbLow")]
    sd = [np.std([1, 2, 3, 4, 5]), np.std([2, 3, 4, 5, 7])]
    np.testing.assert_allclose(bb[1][4:], [3.0, 4.2])
    np.testing.assert_allclose(bb[0][4:] - bb[1][4:], [2 * s for s in sd])
    np.testing.assert_allclose(bb[1][4:] - bb[2][4:], [2 * s for s in sd])


@pytest.mark.parametrize("level", [0.1, 101.37, 1e6 + 0.3])
def test_constant_series_have_exactly_zero_spread(level):
    # A random walk first, so that the running sums carry rounding into the flat stretch.
    x = np.concatenate([CLOSE[:50] * level / 100, np.full(30, level)])
    for formula in ("TSStdDev($x, 5)", "TSTaVar($x, 5)", "TSStdDev($x, 5, 3)"):
        out = one(formula, x=x)
        assert (out[54:] == 0.0).all(), formula
        assert not np.isnan(out[4:]).any()


def test_nan_inside_the_series_propagates_as_running_sums_make_it():
    x = [1.0, 2.0, 4.0, NAN, 5.0, 6.0, 8.0, 9.0]
    # A difference sees the NaN only in the rows that read it.
    assert equal_or_both_nan(one("TSMom($x, 2)", x=x), [NAN, NAN, 3.0, NAN, 1.0, NAN, 3.0, 3.0])
    # The variance's running sums keep it for good.
    assert equal_or_both_nan(one("TSTaVar($x, 2)", x=x), [NAN, 0.25, 1.0] + [NAN] * 5)
    # Leading NaN rows are skipped instead.
    assert equal_or_both_nan(one("TSTaVar($x, 2)", x=[NAN, NAN, 1.0, 2.0, 4.0]), [NAN, NAN, NAN, 0.25, 1.0])


def test_bollinger_deviations_are_keyed_exactly():
    formulas = ["TSBbUp($close, 5, 2.0001)", "TSBbUp($close, 5, 2.0004)", "TSMama($close, 0.5001, 0.05)",
                "TSMama($close, 0.5004, 0.05)"]
    cols = [per_instrument(c)["AAA"] for c in compute(formulas)]
    expected = [talib.BBANDS(CLOSE, 5, 2.0001, 2.0001)[0], talib.BBANDS(CLOSE, 5, 2.0004, 2.0004)[0],
                talib.MAMA(CLOSE, 0.5001, 0.05)[0], talib.MAMA(CLOSE, 0.5004, 0.05)[0]]
    for ours, theirs in zip(cols, expected):
        assert agree(ours, theirs) is None
    assert not equal_or_both_nan(cols[0], cols[1]) and not equal_or_both_nan(cols[2], cols[3])


def test_inputs_of_other_lengths():
    # AAA and BBB differ in length: the pair indicators get series that do not line up.
    formulas = ["CSFillNa(TSBeta($close, ChangeInstrument('AAA', $close), 5), 7)",
                "CSFillNa(TSCorrel($close, ChangeInstrument('AAA', $close), 5), 7)",
                "CSFillNa(TSAroonUp($high, ChangeInstrument('AAA', $low), 5), 7)"]
    with pytest.warns(vf.EvaluationWarning, match="input length mismatch") as told:
        columns = compute(formulas)
    assert len(told) == 2  # beta and correl; aroon's family gives NaN rows instead
    beta, correl, aroon = (per_instrument(c)["BBB"] for c in columns)
    assert np.isnan(beta).all()      # a clean failure: no value is read past the shorter series
    assert np.isnan(correl).all()
    assert (aroon == 7.0).all()      # multi-output families give NaN, not an error


def test_catalogue_rows():
    ops = {d["name"]: d for d in vf.get_operators()}
    assert ops["TSKama"] == {"name": "TSKama", "type": "talib", "category": "overlap",
                             "desc": "TsKama($x, period=30): KAMA 自适应移动平均"}
    assert ops["TSBeta"]["type"] == ops["TSCorrel"]["type"] == "pair"
    assert ops["TSTaWma"]["desc"] == "TsTaWma($x, period=14): TA-Lib 加权移动平均"
