"""The weight builders of `utils` and `vorel_factor.weights`: argument and column checks in their
order, hand-worked cases, independent pandas references on a seeded panel, Arrow inputs, and
the interpreter lock released during the kernel."""

from __future__ import annotations

import inspect
import json
import math
import os
import re
import subprocess
import sys

import numpy as np
import pandas as pd
import pyarrow as pa
import pytest

import vorel_factor as vf
import vorel_factor._vorel_factor as m
from conftest import ArrayOnly, other_thread_ran_during, within

U = m.utils
NAN = float("nan")


def batch(**columns):
    return pa.RecordBatch.from_pydict(columns)


def cs_batch(dt, x):
    return batch(dt=pa.array(dt, pa.int64()), x=pa.array(x, pa.float64()))


def ev_batch(symbol, f, p):
    return batch(symbol=pa.array(symbol, pa.string()), f=pa.array(f, pa.float64()),
                 p=pa.array(p, pa.float64()))


# ---------------------------------------------------------------- module surface


@pytest.mark.parametrize(
    "function, signature",
    [
        (U.cs_sorting_weights, "(batch, factor, top_pct, bottom_pct, weighting_method)"),
        (U.event_driven_weights, "(batch, factor, price_column, timeout_bars, stoploss_bp)"),
        (U.direct_exposure_weights,
         "(batch, factor, normalize_method, leverage, risk_neutral, max_weight, min_weight)"),
    ],
)
def test_signatures(function, signature):
    assert str(inspect.signature(function)) == signature


def test_utils_functions_in_order():
    names = [k for k in vars(U) if not k.startswith("__")]
    weights = ["cs_sorting_weights", "event_driven_weights", "direct_exposure_weights"]
    assert [n for n in names if n in weights] == weights
    assert names.index("ts_norm") < names.index("cs_sorting_weights")


CS = cs_batch([1, 1], [1.0, 2.0])
EV = ev_batch(["a", "a"], [1.0, 0.0], [1.0, 1.0])


def cs(b=CS, factor="x", top=0.5, bottom=0.5, method="equal"):
    return U.cs_sorting_weights(b, factor, top, bottom, method)


def de(b=CS, factor="x", method="zscore", leverage=1.0, neutral=False, mx=1.0, mn=0.0):
    return U.direct_exposure_weights(b, factor, method, leverage, neutral, mx, mn)


def ev(b=EV, factor="f", price="p", timeout=2, stoploss=100.0):
    return U.event_driven_weights(b, factor, price, timeout, stoploss)


NOT_SORTED = cs_batch([2, 1], [1.0, 2.0])


@pytest.mark.parametrize(
    "call, error, message",
    [
        # argument conversions, in signature order
        (lambda: cs(factor=1), TypeError, "factor"),
        (lambda: cs(top="0.5"), TypeError, "top_pct"),
        (lambda: cs(top=None), TypeError, "top_pct"),
        (lambda: cs(method=None, top="x"), TypeError, "top_pct"),
        (lambda: cs(b=object(), method=1), TypeError, "weighting_method"),
        (lambda: ev(timeout=-1), OverflowError, "timeout_bars"),
        (lambda: ev(timeout=2**64), OverflowError, "timeout_bars"),
        (lambda: ev(timeout=2.0), TypeError, "timeout_bars"),
        (lambda: ev(price=None), TypeError, "price_column"),
        (lambda: de(neutral=1), TypeError, "risk_neutral"),
        (lambda: de(mn="0"), TypeError, "min_weight"),
        # the batch
        (lambda: cs(b=object()), TypeError, "Expected instance of pyarrow.lib.RecordBatch, got "
                                            "builtins.object"),
        (lambda: cs(b=pa.table({"dt": [1]})), TypeError, "Expected instance of"),
        # look-ups before types, then types in order
        (lambda: cs(b=batch(x=[1.0])), ValueError, "missing 'dt' column"),
        (lambda: cs(factor="y"), ValueError, "missing 'y' column"),
        (lambda: cs(b=batch(dt=[1.5], y=[1])), ValueError, "missing 'x' column"),
        (lambda: cs(b=batch(dt=pa.array([1], pa.int32()), x=pa.array([1], pa.float32()))),
         ValueError, "dt column must be Int64"),
        (lambda: cs(b=batch(dt=[1], x=pa.array([1], pa.float32()))), ValueError,
         "x column must be Float64"),
        (lambda: ev(b=batch(f=[1.0], p=[1.0])), ValueError, "missing 'symbol' column"),
        (lambda: ev(b=batch(symbol=["a"], p=[1.0])), ValueError, "missing 'f' column"),
        (lambda: ev(b=batch(symbol=[1], f=[1], p=[1])), ValueError, "f column must be Float64"),
        (lambda: ev(b=batch(symbol=[1], f=[1.0], p=[1])), ValueError, "p column must be Float64"),
        (lambda: ev(b=batch(symbol=pa.array(["a"], pa.large_string()), f=[1.0], p=[1.0])),
         ValueError, "symbol column must be Utf8 or Dictionary<Int32,Utf8>, got large_string"),
        (lambda: ev(b=batch(symbol=pa.array(["a"]).dictionary_encode().cast(
            pa.dictionary(pa.int8(), pa.string())), f=[1.0], p=[1.0])), ValueError,
         "symbol column must be Utf8 or Dictionary<Int32,Utf8>, got "
         "dictionary<values=string, indices=int8, ordered=0>"),
        # method names, then the kernels' own checks
        (lambda: cs(method="Equal"), ValueError,
         "invalid parameter: weighting_method must be 'equal' or 'rank_weighted', got 'Equal'"),
        (lambda: cs(b=NOT_SORTED, method="Equal"), ValueError, "weighting_method must be"),
        (lambda: cs(top=1.0), ValueError, "invalid parameter: top_pct must be in (0, 1)"),
        (lambda: cs(top=0.6, bottom=0.5), ValueError,
         "invalid parameter: top_pct + bottom_pct must not exceed 1"),
        (lambda: cs(b=NOT_SORTED), ValueError, "schema error: dt must be sorted non-decreasing"),
        (lambda: de(method="ZSCORE"), ValueError,
         "invalid parameter: normalize_method must be 'zscore', 'rank' or 'minmax', got 'ZSCORE'"),
        (lambda: de(leverage=0), ValueError, "invalid parameter: leverage must be > 0"),
        (lambda: de(mx=0.2, mn=0.5), ValueError,
         "invalid parameter: min_weight must be <= max_weight"),
        (lambda: de(mx=-0.1, mn=-0.5), ValueError, "invalid parameter: max_weight must be >= 0"),
        (lambda: de(b=cs_batch([1], [None])), ValueError,
         "schema error: factor must not contain nulls"),
        (lambda: ev(timeout=0), ValueError, "invalid parameter: timeout_bars must be >= 1"),
        (lambda: ev(stoploss=NAN), ValueError, "invalid parameter: stoploss_bp must be finite"),
        (lambda: ev(b=ev_batch(["a"], [0.5], [1.0])), ValueError,
         "schema error: factor must contain only -1/0/1 values"),
        (lambda: ev(b=ev_batch(["a"], [1.0], [NAN])), ValueError,
         "schema error: price must not contain NaN or Inf"),
    ],
)
def test_validation_in_order(call, error, message):
    with pytest.raises(error) as info:
        call()
    assert message in str(info.value)
    assert type(info.value) is error


def test_keyword_arguments_and_ints_for_floats():
    got = U.direct_exposure_weights(min_weight=0, max_weight=1, risk_neutral=False, leverage=1,
                                    normalize_method="minmax", factor="x", batch=CS)
    assert got.to_pylist() == [-0.5, 0.5]
    with pytest.raises(TypeError, match="unexpected keyword argument 'bogus'"):
        U.cs_sorting_weights(CS, "x", 0.5, 0.5, "equal", bogus=1)


@pytest.mark.parametrize(
    "call",
    [
        lambda b: U.cs_sorting_weights(b, "x", 0.5, 0.5, "equal"),
        lambda b: U.direct_exposure_weights(b, "x", "rank", 1.0, True, 1.0, 0.0),
        lambda b: U.event_driven_weights(b, "x", "x", 1, 0.0),
    ],
)
def test_zero_rows(call):
    empty = batch(dt=pa.array([], pa.int64()), symbol=pa.array([], pa.string()),
                  x=pa.array([], pa.float64()))
    out = call(empty)
    assert isinstance(out, pa.Array) and out.type == pa.float64() and len(out) == 0


# ---------------------------------------------------------------- Arrow inputs


def test_pycapsule_producers():
    b = cs_batch([1, 1, 1], [3.0, 1.0, 2.0])
    assert cs(b=ArrayOnly(b)).to_pylist() == cs(b=b).to_pylist() == [0.5, -0.5, 0.0]
    schema, array = b.__arrow_c_array__()
    with pytest.raises(TypeError, match="Expected __arrow_c_array__ to return a tuple."):
        cs(b=ArrayOnly(b, result=[schema, array]))
    with pytest.raises(ValueError, match="Expected name 'arrow_schema' in PyCapsule, instead got "
                                         "'arrow_array'"):
        cs(b=ArrayOnly(b, result=(array, schema)))
    plain = pa.array([1.0, 2.0])
    with pytest.raises(TypeError, match=r"Expected Struct type from __arrow_c_array\."):
        cs(b=ArrayOnly(b, result=plain.__arrow_c_array__()))
    nullable = pa.StructArray.from_arrays([pa.array([1, 2]), pa.array([1.0, 2.0])],
                                          names=["dt", "x"], mask=pa.array([False, True]))
    with pytest.raises(ValueError, match="Cannot convert nullable StructArray to RecordBatch"):
        cs(b=ArrayOnly(b, result=nullable.__arrow_c_array__()))


def test_sliced_batch_reads_its_own_rows():
    b = cs_batch([0, 1, 1, 1, 2], [9.0, 3.0, 1.0, 2.0, 9.0]).slice(1, 3)
    assert cs(b=b).to_pylist() == [0.5, -0.5, 0.0]
    e = ev_batch(["z", "a", "a", "a"], [1.0, 1.0, 0.0, 0.0], [1.0] * 4).slice(1)
    assert ev(b=e, timeout=1).to_pylist() == [1.0, 1.0, 0.0]


def test_dictionary_symbols():
    symbols = pa.DictionaryArray.from_arrays(pa.array([1, 0, 1, 0], pa.int32()),
                                             pa.array(["b", "a"]))
    b = batch(symbol=symbols, f=[1.0, -1.0, 0.0, 0.0], p=[1.0] * 4)
    assert ev(b=b).to_pylist() == [1.0, -1.0, 1.0, -1.0]


def test_dictionary_key_outside_the_dictionary_fails():
    keys = pa.array([0, 5], pa.int32())
    symbols = pa.DictionaryArray.from_arrays(keys, pa.array(["a"]), safe=False)
    b = batch(symbol=symbols, f=[1.0, 0.0], p=[1.0, 1.0])
    with pytest.raises(ValueError, match="key 5 at row 1 is outside a dictionary of 1 values"):
        ev(b=b)


def test_float64_nulls_refused_and_validity_not_read():
    with pytest.raises(ValueError, match="schema error: factor must not contain nulls"):
        cs(b=cs_batch([1, 1], [1.0, None]))
    with pytest.raises(ValueError, match="schema error: price must not contain nulls"):
        ev(b=ev_batch(["a", "a"], [1.0, 0.0], [1.0, None]))


# ---------------------------------------------------------------- hand-worked cases


@pytest.mark.parametrize(
    "x, top, bottom, method, want",
    [
        ([5, 4, 3, 2, 1], 0.4, 0.4, "equal", [0.25, 0.25, 0, -0.25, -0.25]),
        ([5, 4, 3, 2, 1], 0.4, 0.4, "rank_weighted", [2 / 3, 1 / 3, 0, -0.4, -0.6]),
        ([1, 1, 1, 1], 0.25, 0.25, "equal", [0.5, 0, 0, -0.5]),
        ([3, 2, 1], 0.3, 0.4, "equal", [0, 0, -0.5]),
        # NaN from Python (sign clear) or from 0/0 (sign set) is left out either way.
        ([NAN, 2, 1, 3], 0.34, 0.34, "equal", [0, 0, -0.5, 0.5]),
        ([-NAN, 2, 1, 3], 0.34, 0.34, "equal", [0, 0, -0.5, 0.5]),
        # -0 ranks below +0: the zeros are split by sign, then by row, at either edge.
        ([0.0, -0.0, 0.0, -0.0, 1, -1], 0.5, 0.5, "equal",
         [1 / 6, -1 / 6, 1 / 6, -1 / 6, 1 / 6, -1 / 6]),
        ([0.0, -0.0, 0.0, -0.0, 1, -1], 0.34, 0.34, "equal", [0.25, 0, 0, -0.25, 0.25, -0.25]),
        ([-0.0, 0.0, 1, 0.0, -0.0, -1], 0.5, 0.34, "equal", [0, 1 / 6, 1 / 6, 1 / 6, -0.25, -0.25]),
        ([math.inf, 1, math.inf, -math.inf, 2, -math.inf], 0.34, 0.34, "equal",
         [0.25, 0, 0.25, -0.25, 0, -0.25]),
    ],
)
def test_sorting_hand_cases(x, top, bottom, method, want):
    got = cs(b=cs_batch([7] * len(x), x), top=top, bottom=bottom, method=method)
    assert within(got.to_pylist(), want, 1e-12)


@pytest.mark.parametrize(
    "x, method, neutral, mx, mn, want",
    [
        ([1, 2, 3], "zscore", False, 1, 0, [-0.5, 0, 0.5]),
        ([1, 2, 3], "rank", False, 1, 0, [-0.2, 0.2, 0.6]),
        ([1, 2, 3], "rank", True, 1, 0, [-0.5, 0, 0.5]),
        ([1, 2, 3], "minmax", False, 1, 0, [-0.5, 0, 0.5]),
        ([1, 2, 3], "zscore", False, 0.3, 0, [-0.3, 0, 0.3]),
        ([1, 2, 3], "zscore", False, 2, 1.5, [0, 0, 0]),
        ([0.1, 0.1, 0.1], "zscore", False, 1, 0, [0, 0, 0]),
        ([5], "zscore", False, 1, 0, [0]),
        ([1, 2, 3, NAN], "minmax", False, 1, 0, [-0.5, 0, 0.5, 0]),
    ],
)
def test_direct_exposure_hand_cases(x, method, neutral, mx, mn, want):
    got = de(b=cs_batch([1] * len(x), x), method=method, neutral=neutral, mx=mx, mn=mn)
    assert within(got.to_pylist(), want, 1e-12)


@pytest.mark.parametrize("method", ["zscore", "rank", "minmax"])
@pytest.mark.parametrize("neutral", [False, True])
@pytest.mark.parametrize("spoil", [math.inf, -math.inf, NAN])
def test_direct_exposure_non_finite_values_take_no_part(method, neutral, spoil):
    # Two dates; the spoilt rows weigh 0 and the others are weighed as if those rows were NaN,
    # which the pandas reference drops.
    x = [1.0, spoil, 2.0, 4.0, 7.0, spoil, 0.5, spoil, -1.0]
    dt = [1] * 5 + [2] * 4
    got = de(b=cs_batch(dt, x), method=method, neutral=neutral).to_numpy()
    assert np.isfinite(got).all() and (got[[1, 5, 7]] == 0).all()
    frame = pd.DataFrame({"dt": dt, "x": [v if math.isfinite(v) else NAN for v in x]})
    np.testing.assert_allclose(got, exposure_reference(frame, method, 1.0, neutral, 1.0, 0.0),
                               rtol=1e-12, atol=1e-15)
    assert np.abs(got[:5]).sum() == pytest.approx(1.0) and np.abs(got[5:]).sum() == pytest.approx(1.0)


# ---------------------------------------------------------------- pandas references


def seeded_panel(dates=40, names=30, seed=7):
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame(
        {
            "dt": np.repeat(np.arange(dates, dtype=np.int64), names),
            "symbol": np.tile([f"S{i:03d}" for i in range(names)], dates),
            "x": rng.normal(size=dates * names).round(1) + 0.0,  # ties; no -0 (ranked below +0)
            "p": 100 * np.exp(np.cumsum(rng.normal(0, 0.02, size=dates * names))),
            "f": rng.choice([-1.0, 0.0, 0.0, 0.0, 1.0], size=dates * names),
        }
    )
    frame.loc[rng.random(len(frame)) < 0.05, "x"] = np.nan
    # Dates keep their own rows together; instruments come in a shuffled order per date.
    frame = frame.sample(frac=1, random_state=seed).sort_values("dt", kind="stable")
    return frame.reset_index(drop=True)


def frame_batch(frame, columns):
    # NaN stays NaN (pyarrow's pandas conversion would turn it into null)
    return pa.RecordBatch.from_arrays([pa.array(frame[c].to_numpy()) for c in columns],
                                      names=columns)


def sorting_reference(frame, top, bottom, method):
    out = pd.Series(0.0, index=frame.index)
    for _, g in frame.groupby("dt"):
        g = g[g.x.notna()]
        n = len(g)
        # descending value, earlier row first among ties
        order = g.sort_values("x", ascending=False, kind="stable").index
        t, b = int(top * n), int(bottom * n)
        tops, bottoms = order[:t], order[n - b:] if b else order[:0]
        if method == "equal":
            out[tops] = 0.5 / t if t else 0.0
            out[bottoms] = -0.5 / b if b else 0.0
        else:
            scores = np.arange(t, 0, -1, dtype=float)
            out[tops] = scores / scores.sum() if t else 0.0
            scores = np.arange(2, b + 2, dtype=float)
            out[bottoms] = -scores / scores.sum() if b else 0.0
    return out.to_numpy()


def exposure_reference(frame, method, leverage, neutral, mx, mn):
    out = pd.Series(0.0, index=frame.index)
    for _, g in frame.groupby("dt"):
        x = g.x.dropna()
        if method == "zscore":
            y = (x - x.mean()) / x.std(ddof=1) if x.nunique() > 1 else x * 0
        elif method == "rank":
            y = x.rank(method="average") / len(x) - 0.5
        else:
            y = 2 * (x - x.min()) / (x.max() - x.min()) - 1 if x.nunique() > 1 else x * 0
        y = y * leverage
        if neutral:
            y = y - y.mean()
        if mn > 0:
            y[y.abs() < mn] = 0.0
        gross = y.abs().sum()
        if gross > 0:
            y = y * (leverage / gross)
        out[y.index] = y.clip(-mx, mx)
    return out.to_numpy()


def move_bp(price, entry):
    # Against |entry|, so that negative prices keep the direction; from 0, any move is infinite.
    if entry == 0:
        return math.inf if price > 0 else -math.inf if price < 0 else NAN
    q = price / entry
    return (q - 1) * 10000 if entry > 0 else (1 - q) * 10000


def event_reference(f, p, timeout, stoploss):
    n = len(f)
    out = [0.0] * n
    start = 0
    while True:
        k = next((i for i in range(start, n - 1) if f[i] != 0), None)
        if k is None:
            return out
        u, entry, held = f[k], p[k], 0
        out[k] = u
        m = k + 1
        while m < n:
            if u * f[m] > 0:
                out[m], entry, held = u, p[m], 0
            elif u * f[m] < 0:
                break
            else:
                r = move_bp(p[m], entry)
                if (r < -stoploss if u > 0 else r > stoploss) or held >= timeout:
                    break
                out[m] = u
                held += 1
            m += 1
        if m >= n:
            return out
        start = m


def event_reference_panel(frame, timeout, stoploss):
    want = np.zeros(len(frame))
    for _, g in frame.groupby("symbol", sort=False):
        want[g.index] = event_reference(g.f.tolist(), g.p.tolist(), timeout, stoploss)
    return want


@pytest.mark.parametrize("method", ["equal", "rank_weighted"])
@pytest.mark.parametrize("top, bottom", [(0.2, 0.3), (0.5, 0.5), (0.05, 0.1)])
def test_sorting_matches_pandas(method, top, bottom):
    frame = seeded_panel()
    got = cs(b=frame_batch(frame, ["dt", "x"]), top=top,
             bottom=bottom, method=method).to_numpy()
    np.testing.assert_allclose(got, sorting_reference(frame, top, bottom, method), atol=1e-15)


@pytest.mark.parametrize(
    "method, leverage, neutral, mx, mn",
    [("zscore", 1.0, False, 1.0, 0.0), ("rank", 2.0, True, 0.05, 0.0),
     ("minmax", 1.5, True, 1.0, 0.2), ("zscore", 1.0, True, 0.8, 0.5)],
)
def test_direct_exposure_matches_pandas(method, leverage, neutral, mx, mn):
    frame = seeded_panel()
    got = de(b=frame_batch(frame, ["dt", "x"]),
             method=method, leverage=leverage, neutral=neutral, mx=mx, mn=mn).to_numpy()
    np.testing.assert_allclose(got, exposure_reference(frame, method, leverage, neutral, mx, mn),
                               atol=1e-12)


@pytest.mark.parametrize("timeout, stoploss", [(1, 100.0), (3, 250.0), (10, 0.0), (5, -50.0)])
def test_event_driven_matches_reference(timeout, stoploss):
    frame = seeded_panel()
    got = ev(b=frame_batch(frame, ["symbol", "f", "p"]),
             timeout=timeout, stoploss=stoploss).to_numpy()
    np.testing.assert_array_equal(got, event_reference_panel(frame, timeout, stoploss))


# A date-sorted panel numbers its instruments side by side: the kernel then steps several of them
# at once on the widest vector instructions the processor has. The narrower copies, forced through
# the environment in a fresh process, must give the same positions. Names not a multiple of the
# vector width and dropped rows leave blocks that mix both paths.
EVENT_SETTINGS = [(1, 100.0), (3, 250.0), (10, 0.0), (5, -50.0), (2**64 - 1, 1e9)]

EVENT_COPY_SCRIPT = """
import json, sys, numpy as np, pyarrow as pa
import vorel_factor._vorel_factor as m
d = np.load(sys.argv[1])
b = pa.RecordBatch.from_pydict({"symbol": d["symbol"].tolist(), "f": d["f"], "p": d["p"]})
np.savez(sys.argv[2], *[m.utils.event_driven_weights(b, "f", "p", t, s).to_numpy()
                        for t, s in json.loads(sys.argv[3])])
"""


def date_sorted_event_panel(dates=80, names=37, seed=3):
    rng = np.random.default_rng(seed)
    n = dates * names
    p = 100 * np.exp(np.cumsum(rng.normal(0, 0.02, size=(dates, names)), axis=0)).ravel()
    p[rng.random(n) < 0.05] *= -1
    p[rng.random(n) < 0.02] = 0.0
    frame = pd.DataFrame({
        "symbol": np.tile([f"S{i:03d}" for i in range(names)], dates),
        "f": rng.choice([-1.0, 0.0, 0.0, 0.0, -0.0, 1.0], size=n),
        "p": p,
    })
    return frame[rng.random(n) > 0.08].reset_index(drop=True)


@pytest.mark.parametrize("simd", ["widest", "avx2", "baseline"])
def test_event_driven_instruments_side_by_side(simd, tmp_path):
    frame = date_sorted_event_panel()
    if simd == "widest":
        b = frame_batch(frame, ["symbol", "f", "p"])
        got = [ev(b=b, timeout=t, stoploss=s).to_numpy() for t, s in EVENT_SETTINGS]
    else:
        np.savez(tmp_path / "in.npz", symbol=frame.symbol.to_numpy(str), f=frame.f.to_numpy(),
                 p=frame.p.to_numpy())
        subprocess.run([sys.executable, "-c", EVENT_COPY_SCRIPT, str(tmp_path / "in.npz"),
                        str(tmp_path / "out.npz"), json.dumps(EVENT_SETTINGS)],
                       env={**os.environ, "VOREL_SIMD": simd},
                       check=True)
        out = np.load(tmp_path / "out.npz")
        got = [out[f"arr_{k}"] for k in range(len(EVENT_SETTINGS))]
    for (timeout, stoploss), positions in zip(EVENT_SETTINGS, got):
        np.testing.assert_array_equal(positions, event_reference_panel(frame, timeout, stoploss),
                                      err_msg=f"{timeout}, {stoploss}")


@pytest.mark.parametrize("column, value, message", [
    ("f", 0.5, "factor must contain only -1/0/1 values"),
    ("f", NAN, "factor must not contain NaN or Inf"),
    ("p", math.inf, "price must not contain NaN or Inf"),
])
def test_event_driven_value_checks_inside_a_block(column, value, message):
    frame = date_sorted_event_panel()
    frame.loc[len(frame) // 2, column] = value
    with pytest.raises(ValueError, match=re.escape(message)):
        ev(b=frame_batch(frame, ["symbol", "f", "p"]))


# ---------------------------------------------------------------- the interpreter lock


def test_other_threads_run_during_the_kernel():
    n_dates, n_names = 100, 2000
    rng = np.random.default_rng(1)
    big = pa.RecordBatch.from_pydict({
        "dt": np.repeat(np.arange(n_dates, dtype=np.int64), n_names),
        "x": rng.normal(size=n_dates * n_names),
    })
    assert other_thread_ran_during(lambda: U.cs_sorting_weights(big, "x", 0.5, 0.5, "rank_weighted"))
    assert other_thread_ran_during(lambda: U.direct_exposure_weights(big, "x", "rank", 1.0, True, 1.0, 0.0))


def test_the_lock_probe_sees_a_call_that_keeps_the_lock():
    # Without this, a probe that always let the other thread in would pass every lock test.
    assert not other_thread_ran_during(lambda: sum(range(100_000)), seconds=0.5)


# ---------------------------------------------------------------- package functions


def test_package_builders_on_compute_output():
    panel = vf.sample.generate_panel(instruments=12, days=30, seed=3)
    out = vf.compute(panel, {"mom": "$close / Ref($close, 5) - 1"})
    shuffled = out.take(np.random.default_rng(0).permutation(out.num_rows))
    w = vf.weights.sorting(shuffled, "mom", top_pct=0.25, bottom_pct=0.25)
    assert w.column_names == ["dt", "symbol", "weight"]
    assert w.num_rows == out.num_rows
    frame = w.to_pandas()
    assert frame.equals(frame.sort_values(["dt", "symbol"]).reset_index(drop=True))
    sums = frame.groupby("dt").weight.agg(lambda s: (s[s > 0].sum(), s[s < 0].sum()))
    warm = [v for v in sums if v != (0.0, 0.0)]
    assert warm and all(math.isclose(a, 0.5) and math.isclose(b, -0.5) for a, b in warm)

    d = vf.weights.direct_exposure(out, "mom", method="rank", risk_neutral=True,
                                   output="pandas")
    gross = d.groupby("dt").weight.agg(lambda s: s.abs().sum())
    assert all(math.isclose(g, 1.0) or g == 0.0 for g in gross)


def test_package_event_driven_sorts_each_instrument_by_time():
    table = pa.table({
        "dt": pa.array([3, 1, 2, 2, 1, 3], pa.timestamp("s")),
        "symbol": ["a", "a", "a", "b", "b", "b"],
        "sig": [0, 1, None, 0, -1, NAN],
        "close": [10.0, 10.0, 10.0, 20.0, 20.0, 20.0],
    })
    w = vf.weights.event_driven(table, "sig", timeout_bars=1)
    assert w.column("symbol").to_pylist() == ["a", "b", "a", "b", "a", "b"]
    assert w.column("weight").to_pylist() == [1.0, -1.0, 1.0, -1.0, 0.0, 0.0]
    with pytest.raises(ValueError, match="no 'close' column"):
        vf.weights.event_driven(table.drop(["close"]), "sig")
