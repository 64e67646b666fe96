"""`utils.ts_norm` and `vorel_factor.ts_norm`: argument and column checks in their order, Arrow
inputs, an independent reference on a seeded panel, the TSNorm operators through `compute`, and
the interpreter lock released during the kernel."""

from __future__ import annotations

import datetime as dt
import inspect
import math

import numpy as np
import pandas as pd
import pyarrow as pa
import pytest

import vorel_factor as vf
import vorel_factor._vorel_factor as m
from conftest import ArrayOnly, other_thread_ran_during

talib = pytest.importorskip("talib")

U = m.utils
NAN = float("nan")


def make_batch(symbol, x, dt=None, symbol_type=pa.string(), factor="f"):
    dt = list(range(len(x))) if dt is None else dt
    return pa.RecordBatch.from_pydict({
        "dt": pa.array(dt, pa.int64()),
        "symbol": pa.array(symbol, symbol_type),
        factor: pa.array(x, pa.float64()),
    })


ONE = make_batch(["a"] * 5, [1.0, 2.0, 3.0, 4.0, 5.0])


def sma(n):
    return {"method": "sma", "params": {"n": n}}


def test_signature():
    assert str(inspect.signature(U.ts_norm)) == "(batch, factor, methods)"


def test_hand_worked_call():
    values, timings = U.ts_norm(ONE, "f", [sma(3)])
    assert isinstance(values, pa.Array) and values.type == pa.float64() and values.null_count == 0
    assert values.to_pylist() == [0.0, 0.0, 1.0, 1.0, 1.0]
    assert [name for name, _ in timings] == ["sma"]
    assert all(type(s) is float and s >= 0.0 for _, s in timings)
    # Defaults fill what params leave out; unused keys are ignored; a list subclass is a list.
    class Methods(list):
        pass
    values, timings = U.ts_norm(ONE, "f", Methods([{"method": "sma"}, sma(3) | {"params": {"n": 3, "zz": 1}}]))
    assert values.to_pylist() == [0.0, 0.0, 0.5, 0.5, 1.0]
    assert [name for name, _ in timings] == ["sma", "sma"]
    # Keyword arguments.
    assert U.ts_norm(batch=ONE, factor="f", methods=[sma(3)])[0].to_pylist() == [0, 0, 1, 1, 1]


# The checks of a call, each case breaking one thing; the order of the table is the order in
# which the call checks.
BAD = [
    ("methods not a list", dict(methods=(sma(3),)), TypeError, "methods"),
    ("batch not Arrow", dict(batch=[1, 2]), TypeError, None),
    ("item not a dict", dict(methods=["sma"]), TypeError, None),
    ("no method key", dict(methods=[{"params": {"n": 3}}]), ValueError,
     "each methods item must provide a 'method' key"),
    ("method not a str", dict(methods=[{"method": 1}]), TypeError, None),
    ("params not a dict", dict(methods=[{"method": "sma", "params": [3]}]), TypeError, None),
    ("upper-case name", dict(methods=[{"method": "SMA"}]), ValueError, "Unsupported ts_norm method: SMA"),
    ("float for an int", dict(methods=[sma(3.0)]), TypeError, None),
    ("None for an int", dict(methods=[sma(None)]), TypeError, None),
    ("None for a float", dict(methods=[{"method": "boll_norm", "params": {"k": None}}]), TypeError, None),
    ("negative int", dict(methods=[sma(-1)]), OverflowError, None),
    ("missing symbol and dt", dict(batch=pa.RecordBatch.from_pydict({"f": [1.0]})), ValueError,
     "missing 'symbol' column"),
    ("missing factor", dict(factor="g"), ValueError, "missing 'g' column"),
    ("missing dt before types",
     dict(batch=pa.RecordBatch.from_pydict({"symbol": ["a"], "f": pa.array([1], pa.int64())})),
     ValueError, "missing 'dt' column"),
    ("float32 factor", dict(batch=pa.RecordBatch.from_pydict({
        "dt": pa.array([1], pa.int64()), "symbol": pa.array([1], pa.int64()),
        "f": pa.array([1.0], pa.float32())})), ValueError, "f column must be Float64"),
    ("timestamp dt", dict(batch=pa.RecordBatch.from_pydict({
        "dt": pa.array([1], pa.timestamp("ns")), "symbol": pa.array([1], pa.int64()),
        "f": [1.0]})), ValueError, "dt column must be Int64"),
    ("large_string symbol", dict(batch=make_batch(["a"], [1.0], symbol_type=pa.large_string())),
     ValueError, "symbol column must be Utf8 or Dictionary<Int32,Utf8>, got "),
    ("unsorted", dict(batch=make_batch(["b", "a"], [1.0, 2.0], dt=[1, 1])), ValueError,
     "df must be sorted by dt, symbols"),
    ("empty method list", dict(methods=[]), ValueError, "invalid parameter: methods cannot be empty"),
    ("invalid parameter before nulls", dict(batch=make_batch(["a", "a"], [1.0, None]), methods=[sma(0)]),
     ValueError, "invalid parameter: n must be greater than 0"),
    ("rsi thresholds", dict(methods=[{"method": "rsi_reverse_norm", "params": {"rsi_upper": 120}}]),
     ValueError, r"invalid parameter: rsi_upper must be a finite number in \[0, 100\]"),
    ("rsi order", dict(methods=[{"method": "rsi_reverse_norm", "params": {"rsi_lower": 60}}]),
     ValueError, "invalid parameter: require rsi_lower < rsi_exit < rsi_upper"),
    ("mama limits", dict(methods=[{"method": "mama", "params": {"fastlimit": 0.05, "slowlimit": 0.5}}]),
     ValueError, "invalid parameter: fastlimit must be greater than or equal to slowlimit"),
    ("period the library refuses", dict(methods=[{"method": "dema", "params": {"n": 1}}]), ValueError,
     "invalid parameter: n must be greater than 1"),
    ("null factor value", dict(batch=make_batch(["a", "a"], [1.0, None])), ValueError,
     "schema error: values must not contain nulls"),
    ("triple_sma too short", dict(batch=make_batch(["a"] * 20, [1.0] * 20), methods=[{"method": "triple_sma"}]),
     ValueError, "series length 20 must be greater than m3 20"),
]


@pytest.mark.parametrize("name, change, error, message", BAD, ids=[c[0] for c in BAD])
def test_checks_in_order(name, change, error, message):
    kwargs = dict(batch=ONE, factor="f", methods=[sma(3)]) | change
    with pytest.raises(error) as info:
        U.ts_norm(**kwargs)
    if message is not None:
        assert info.match(message)
    if error is ValueError:
        assert type(info.value) is ValueError


def test_one_short_instrument_fails_the_call():
    symbols = ["a"] * 30 + ["b"] * 20
    b = make_batch(sorted(symbols, key=lambda s: s), [1.0] * 50, dt=[0] * 50)
    with pytest.raises(ValueError, match="series length 20 must be greater than m3 20"):
        U.ts_norm(b, "f", [{"method": "triple_sma"}])


def test_dictionary_key_outside_the_dictionary_is_refused():
    keys = pa.array([0, 0, 7], pa.int32())
    symbol = pa.DictionaryArray.from_arrays(keys, pa.array(["a"]), safe=False)
    b = pa.RecordBatch.from_arrays([pa.array([0, 1, 2], pa.int64()), symbol, pa.array([1.0, 2.0, 3.0])],
                                   names=["dt", "symbol", "f"])
    with pytest.raises(ValueError, match="outside a dictionary"):
        U.ts_norm(b, "f", [sma(2)])


def test_zero_rows():
    empty = make_batch([], [])
    values, timings = U.ts_norm(empty, "f", [sma(3), {"method": "triple_sma"}])
    assert values.to_pylist() == [] and values.type == pa.float64()
    assert timings == [("sma", 0.0), ("triple_sma", 0.0)]


def test_arrow_inputs_agree():
    rng = np.random.default_rng(2)
    n_dates, names = 60, ["aa", "b", "c"]
    dt = np.repeat(np.arange(n_dates), len(names))
    symbol = names * n_dates
    x = rng.normal(size=len(dt)).cumsum()
    methods = [sma(4), {"method": "rank_norm"}, {"method": "boll_reverse_norm", "params": {"n": 5, "k": 1.0}}]
    plain = make_batch(symbol, x, dt=dt)
    want = U.ts_norm(plain, "f", methods)[0]
    as_dict = make_batch(symbol, x, dt=dt, symbol_type=pa.dictionary(pa.int32(), pa.string()))
    # A dictionary whose values are not in sorted order: texts decide the sort check, keys the groups.
    reordered = pa.DictionaryArray.from_arrays(
        pa.array([{"aa": 2, "b": 0, "c": 1}[s] for s in symbol], pa.int32()), pa.array(["b", "c", "aa"]))
    shuffled_dict = pa.RecordBatch.from_arrays([plain.column(0), reordered, plain.column(2)], names=plain.schema.names)
    for b in (as_dict, shuffled_dict, ArrayOnly(plain)):
        assert U.ts_norm(b, "f", methods)[0].equals(want)


# ---------------------------------------------------------------- independent reference


def rolling_mean(x, n):
    out = np.full(len(x), NAN)
    for t in range(n - 1, len(x)):
        s = 0.0
        for v in x[t - n + 1:t + 1]:
            s += v
        out[t] = s / n
    return out


def sign(v):
    return np.where(v > 0, 1.0, np.where(v < 0, -1.0, 0.0))


def ref_sma(x, n):
    return sign(x - talib.SMA(x, n))


def ref_mid(x, n):
    ma = rolling_mean(x, n)
    s = pd.Series(ma)
    hi, lo = s.rolling(n).max().to_numpy(), s.rolling(n).min().to_numpy()
    return sign(ma - (hi + lo) / 2)  # above or below the middle of its own range


def ref_rank(x, n):
    ma = pd.Series(rolling_mean(x, n))
    r = ma.rolling(n).rank(method="min").to_numpy()
    v = ((r - 1) / (n - 1) - 0.5) * 2
    return np.nan_to_num(np.rint(v * 100) / 100, nan=0.0)


def ref_rsi_reverse(x, n, upper=70.0, lower=30.0, exit=50.0):
    ma = rolling_mean(x, n)
    f = int(np.argmax(~np.isnan(ma)))
    r = np.full(len(x), NAN)
    r[f:] = talib.RSI(ma[f:], n)
    out, pos = np.zeros(len(x)), 0.0
    for t, v in enumerate(r):
        if math.isnan(v):
            continue
        if pos == 0:
            pos = 1.0 if v < lower else (-1.0 if v > upper else 0.0)
        elif pos > 0:
            pos = 0.0 if v > exit else 1.0
        else:
            pos = 0.0 if v < exit else -1.0
        out[t] = pos
    return out


def test_matches_an_independent_reference_on_a_seeded_panel():
    rng = np.random.default_rng(11)
    n_dates = 250
    rows = []
    for sym, start, scale in [("x", 0, 1.0), ("y", 40, 0.5), ("zz", 10, 2.0)]:
        level = 100.0
        for d in range(start, n_dates):
            level += rng.normal() * scale
            rows.append((d, sym, level))
    frame = pd.DataFrame(rows, columns=["dt", "symbol", "f"]).sort_values(["dt", "symbol"], ignore_index=True)
    methods = [sma(4), {"method": "mid_norm", "params": {"n": 5}}, {"method": "rank_norm", "params": {"n": 6}},
               {"method": "rsi_reverse_norm", "params": {"n": 6, "rsi_upper": 65.0, "rsi_lower": 35.0}}]
    got = U.ts_norm(make_batch(frame.symbol.tolist(), frame.f.to_numpy(), dt=frame.dt.to_numpy()), "f",
                    methods)[0].to_numpy()
    want = np.zeros(len(frame))
    for _, g in frame.groupby("symbol"):
        x = g.f.to_numpy()
        parts = [ref_sma(x, 4), ref_mid(x, 5), ref_rank(x, 6), ref_rsi_reverse(x, 6, 65.0, 35.0)]
        assert all(np.count_nonzero(p) > len(x) // 3 for p in parts)
        acc = np.zeros(len(x))
        for p in parts:
            acc = acc + p
        want[g.index] = acc / 4
    np.testing.assert_array_equal(got, want)


# ---------------------------------------------------------------- formulas and the package


def test_operators_through_compute_match_ts_norm():
    panel = vf.sample.generate_panel(instruments=6, days=120, seed=4)
    with pytest.warns(vf.EvaluationWarning, match="'bad' failed for 6 of 6"):
        out = vf.compute(panel, {"sma": "TSNormSma($close, 7)", "rank": "TSNormRank($close)",
                                 "lagged": "TSNormEma(Ref($close, 5), 5)",
                                 "bad": "TSNormSma($close, -1)"})
    frame = out.to_pandas()
    assert frame["bad"].isna().all()
    # A factor with its own warm-up still gives signals after it.
    assert (frame.groupby("symbol")["lagged"].apply(lambda s: (s.iloc[10:] != 0).mean()) > 0.5).all()
    frame["close"] = vf.compute(panel, {"close": "$close"}).column("close").to_numpy()
    frame = frame.sort_values(["dt", "symbol"], ignore_index=True)
    b = make_batch(frame.symbol.astype(str).tolist(), frame.close.to_numpy(),
                   dt=frame.dt.astype("int64").to_numpy())
    for column, method in [("sma", sma(7)), ("rank", {"method": "rank_norm"})]:
        np.testing.assert_array_equal(U.ts_norm(b, "f", [method])[0].to_numpy(), frame[column].to_numpy())


def test_package_ts_norm_takes_any_row_order():
    panel = vf.sample.generate_panel(instruments=5, days=80, seed=9)
    shuffled = panel.take(np.random.default_rng(0).permutation(panel.num_rows))
    out = vf.ts_norm(shuffled, "close", ["sma", {"method": "tanh_norm", "params": {"n": 4}}])
    assert out.column_names == ["dt", "symbol", "signal"]
    assert out.schema.field("dt").type == pa.timestamp("ns")
    frame = out.to_pandas()
    assert frame[["dt", "symbol"]].equals(frame[["dt", "symbol"]].sort_values(["dt", "symbol"]).reset_index(drop=True))
    ref = panel.to_pandas().sort_values(["dt", "symbol"], ignore_index=True)
    b = make_batch(ref.symbol.astype(str).tolist(), ref.close.to_numpy(), dt=ref.dt.astype("int64").to_numpy())
    want = U.ts_norm(b, "f", [{"method": "sma"}, {"method": "tanh_norm", "params": {"n": 4}}])[0]
    np.testing.assert_array_equal(frame.signal.to_numpy(), want.to_numpy())
    # One method by name, or a mapping from name to params; pandas out.
    one = vf.ts_norm(panel, "close", "sma", output="pandas")
    assert isinstance(one, pd.DataFrame) and set(one.signal.unique()) <= {-1.0, 0.0, 1.0}
    mapped = vf.ts_norm(panel, "close", {"sma": {}, "tanh_norm": {"n": 4}})
    np.testing.assert_array_equal(mapped.column("signal").to_numpy(), want.to_numpy())
    with pytest.raises(ValueError, match="no 'nope' column"):
        vf.ts_norm(panel, "nope", "sma")


# ---------------------------------------------------------------- the interpreter lock


def test_other_threads_run_during_the_kernel():
    n_dates, names = 300, 300
    rng = np.random.default_rng(1)
    big = make_batch(
        [f"s{i:03d}" for i in range(names)] * n_dates,
        rng.normal(size=n_dates * names).cumsum(),
        dt=np.repeat(np.arange(n_dates, dtype=np.int64), names),
    )
    methods = [{"method": "rank_norm", "params": {"n": 30}}, {"method": "kama"}]
    assert other_thread_ran_during(lambda: U.ts_norm(big, "f", methods))


def _documented_methods():
    """(method, {parameter: default}) for each row of the table in docs/ts_norm.md."""
    import re
    from pathlib import Path

    text = (Path(__file__).resolve().parents[2] / "docs" / "ts_norm.md").read_text("utf-8")
    rows = re.findall(r"^\| `(\w+)` \| ([^|]*) \|", text, re.M)
    return [(name, {p: (float(v) if "." in v else int(v))
                    for p, v in re.findall(r"`(\w+)` \(([\d.]+)\)", params)})
            for name, params in rows]


def test_documented_methods_and_defaults_are_the_engine_s():
    # Each documented default, passed explicitly, gives what leaving it out gives; a data set
    # on which every parameter matters, so a wrong documented default shows.
    documented = _documented_methods()
    assert len(documented) == 23 and len({name for name, _ in documented}) == 23
    rows = 400
    days = [dt.datetime(2023, 1, 1) + dt.timedelta(days=i) for i in range(rows)]
    walk = np.cumsum(np.random.default_rng(7).normal(0.0, 1.0, 2 * rows)) + 100.0
    table = pa.table({"dt": pa.array(days * 2, pa.timestamp("s")),
                      "symbol": ["a"] * rows + ["b"] * rows, "f": walk})
    for name, defaults in documented:
        plain = vf.ts_norm(table, "f", name).column("signal")
        explicit = vf.ts_norm(table, "f", {"method": name, "params": defaults}).column("signal")
        assert plain.equals(explicit), name
        for param, value in defaults.items():  # and each parameter is one the method reads
            changed = dict(defaults, **{param: value * 2 if param != "m3" else value + 40})
            if name == "mama" and param == "slowlimit":
                changed[param] = 0.2
            if name == "rsi_reverse_norm" and param.startswith("rsi_"):
                changed = dict(defaults, **{param: {"rsi_upper": 60.0, "rsi_lower": 45.0,
                                                    "rsi_exit": 55.0}[param]})
            try:
                moved = vf.ts_norm(table, "f", {"method": name, "params": changed})
            except ValueError:
                continue  # out of range is also proof that the parameter is read
            assert not moved.column("signal").equals(plain), (name, param)


# ---------------------------------------------------------------- values that are not finite

METHOD_NAMES = ["sma", "ema", "wma", "dema", "tema", "trima", "kama", "mama", "t3",
                "linear_slope", "double_sma", "triple_sma", "single_sma_norm", "single_ema_norm",
                "single_wma_norm", "linear_r2_norm", "mid_norm", "boll_norm",
                "boll_reverse_norm", "mms_norm", "rsi_reverse_norm", "tanh_norm", "rank_norm"]


def spoiled_walk(spoil, length=90, seed=5):
    x = 100 + np.cumsum(np.random.default_rng(seed).normal(size=length))
    for at, value in spoil:
        x[at] = value
    return x


SPOILS = {
    "+inf": [(30, math.inf)],
    "-inf": [(30, -math.inf)],
    "both": [(30, math.inf), (33, -math.inf)],
    "nan and inf": [(20, NAN), (30, math.inf), (60, -math.inf)],
    "huge": [(30, 1e308), (31, -1e308)],
}


@pytest.mark.parametrize("spoil", list(SPOILS), ids=list(SPOILS))
def test_every_method_stays_finite_around_infinities(spoil):
    x = spoiled_walk(SPOILS[spoil])
    b = make_batch(["a"] * len(x), x)
    for name in METHOD_NAMES:
        got = U.ts_norm(b, "f", [{"method": name}])[0].to_numpy()
        assert np.isfinite(got).all() and (np.abs(got) <= 1).all(), (name, got[25:45])
    # The operators agree with the methods they wrap.
    ops = {"mms": "TSNormMms($f)", "mid": "TSNormMid($f)", "tanh": "TSNormTanh($f)"}
    table = pa.table({"dt": pa.array(np.arange(len(x)) * 86_400_000_000_000, pa.timestamp("ns")),
                      "symbol": ["a"] * len(x), "f": x})
    out = vf.compute(table, ops)
    for column, name in [("mms", "mms_norm"), ("mid", "mid_norm"), ("tanh", "tanh_norm")]:
        np.testing.assert_array_equal(out.column(column).to_numpy(),
                                      U.ts_norm(b, "f", [{"method": name}])[0].to_numpy())


@pytest.mark.parametrize("x, want", [
    # MA of one row is the row itself (timeperiod 1); window 3 of MA.
    # At an infinite edge itself the position is that edge; a finite MA between a finite edge
    # and an infinite one sits at the finite edge; between two infinite edges, nowhere: 0.
    ([1.0, 2.0, math.inf, 2.0, 1.0], [0.0, 0.0, 1.0, -1.0, -1.0]),
    ([1.0, 2.0, -math.inf, 2.0, 3.0], [0.0, 0.0, -1.0, 1.0, 1.0]),
    ([math.inf, math.inf, math.inf, 1.0], [0.0, 0.0, 0.0, -1.0]),
    ([1.0, math.inf, -math.inf, 2.0], [0.0, 0.0, -1.0, 0.0]),
    # A range wider than the largest double.
    ([1e308, -1e308, 0.0, 1e308], [0.0, 0.0, 0.0, 1.0]),
])
def test_mms_norm_hand_cases_with_infinities(x, want):
    got = U.ts_norm(make_batch(["a"] * len(x), x), "f",
                    [{"method": "mms_norm", "params": {"timeperiod": 1, "window": 3}}])[0]
    assert got.to_pylist() == want
