"""Operators registered from Python (`vorel_factor.register_operator`): each kind against a plain
Python reference running the same function, the registration refusals, errors inside the
function, several threads at once, and the name in formulas, check, plans, the catalogue, other
processes and the command line."""

from __future__ import annotations

import concurrent.futures
import math
import pickle
import subprocess
import sys
import textwrap

import numpy as np
import pytest

pytest.importorskip("numba")

import vorel_factor as vf  # noqa: E402
from vorel_factor import udf  # noqa: E402
from conftest import bit_identical, cli  # noqa: E402

# ---------------------------------------------------------------- functions and references


def w_range(w):
    hi = -np.inf
    lo = np.inf
    for v in w:
        if v == v:
            hi = max(hi, v)
            lo = min(lo, v)
    return hi - lo if hi >= lo else np.nan


def w_last_over_first(w, power):
    return (w[-1] / w[0]) ** power


def w_cov(a, b):
    n = 0
    sa = sb = sab = 0.0
    for i in range(len(a)):
        if a[i] == a[i] and b[i] == b[i]:
            n += 1
            sa += a[i]
            sb += b[i]
            sab += a[i] * b[i]
    if n < 2:
        return np.nan
    return (sab - sa * sb / n) / (n - 1)


def e_blend(x, y, k):
    return x * k - y


def e_clip(x, lo, hi):
    return min(max(x, lo), hi)


def cs_demean(x):
    s = 0.0
    n = 0
    for v in x:
        if v == v:
            s += v
            n += 1
    return x - s / n


def cs_spread_rank(x, y, scale):
    d = (x - y) * scale
    order = np.argsort(d)
    out = np.empty(len(d))
    for r in range(len(d)):
        out[order[r]] = r
    return out


@pytest.fixture(scope="module")
def panel():
    # Rows by instrument, then date: the order results come back in.
    table = vf.sample.generate_panel(instruments=9, days=40, seed=3).sort_by(
        [("symbol", "ascending"), ("dt", "ascending")])
    close = table.column("close").to_numpy().copy()
    close[[5, 77, 200]] = np.nan  # NaN inside windows and on single dates
    return table.set_column(table.schema.get_field_index("close"), "close", [close])


@pytest.fixture(scope="module")
def frame(panel):
    return panel.to_pandas()


@pytest.fixture(scope="module", autouse=True)
def registered():
    vf.register_operator("URange", w_range, kind="window")
    vf.register_operator("UPow", w_last_over_first, kind="window", params=("power",))
    vf.register_operator("UCov", w_cov, kind="pair_window")
    vf.register_operator("UBlend", e_blend, params=(("k", 2.0),))
    vf.register_operator("UClip", e_clip, params=("lo", "hi"))
    vf.register_operator("UDemean", cs_demean, kind="cross_section")
    vf.register_operator("USpreadRank", cs_spread_rank, kind="cross_section", params=("scale",))
    yield
    # Registrations are process-wide: other test files see the catalogue without them.
    for r in udf.registrations():
        udf.unregister_operator(r.name)


def by(key):
    """fn(group frame) -> values, per group of `key` (an instrument or a date), gathered back in
    the frame's row order."""
    def apply(frame, fn):
        out = np.full(len(frame), np.nan)
        for _, g in frame.groupby(key, sort=False):
            out[g.index.to_numpy()] = fn(g)
        return out
    return apply


per_instrument = by("symbol")
per_date = by("dt")


def windows(values, w):
    return [values[max(0, i + 1 - w) if w else 0:i + 1] for i in range(len(values))]


def reference(frame, case):
    """The same Python function, called as the engine documents it, without numba."""
    if case == "URange($close, 5)":
        return per_instrument(frame, lambda g: [w_range(x) for x in windows(g.close.to_numpy(), 5)])
    if case == "URange($close, 0)":
        return per_instrument(frame, lambda g: [w_range(x) for x in windows(g.close.to_numpy(), 0)])
    if case == "UPow($close, 3, 0.5)":
        return per_instrument(frame, lambda g: [w_last_over_first(x, 0.5)
                                                for x in windows(g.close.to_numpy(), 3)])
    if case == "UCov($close, $volume, 6)":
        def cov(g):
            a, b = g.close.to_numpy(), g.volume.to_numpy().astype(float)
            return [w_cov(x, y) for x, y in zip(windows(a, 6), windows(b, 6))]
        return per_instrument(frame, cov)
    if case == "UBlend($close, $open)":
        return np.array([e_blend(x, y, 2.0) for x, y in zip(frame.close, frame.open)])
    if case == "UBlend($close, $open, -1.5)":
        return np.array([e_blend(x, y, -1.5) for x, y in zip(frame.close, frame.open)])
    if case == "UClip($close, 10, 20)":
        return np.array([e_clip(x, 10.0, 20.0) for x in frame.close])
    if case == "UDemean($close)":
        return per_date(frame, lambda g: cs_demean(g.close.to_numpy()))
    if case == "USpreadRank($high, $low, -1)":
        return per_date(frame, lambda g: cs_spread_rank(g.high.to_numpy(), g.low.to_numpy(), -1.0))
    raise KeyError(case)


CASES = ["URange($close, 5)", "URange($close, 0)", "UPow($close, 3, 0.5)",
         "UCov($close, $volume, 6)", "UBlend($close, $open)", "UBlend($close, $open, -1.5)",
         "UClip($close, 10, 20)", "UDemean($close)", "USpreadRank($high, $low, -1)"]


@pytest.mark.parametrize("formula", CASES)
def test_each_kind_matches_the_python_function(panel, frame, formula):
    got = vf.compute(panel, {"f": formula}, output="pandas")["f"].to_numpy()
    want = reference(frame, formula)
    # numba evaluates the same operations in the same order: the same bits (NaN where NaN).
    np.testing.assert_array_equal(got, want)


def test_rolling_mean_equals_mean(panel):
    def mean(w):
        s = 0.0
        n = 0
        for v in w:
            if v == v:
                s += v
                n += 1
        return s / n if n else np.nan

    vf.register_operator("UMean", mean, kind="window")
    out = vf.compute(panel, {"u": "UMean($close, 7)", "m": "Mean($close, 7)"}, output="pandas")
    np.testing.assert_allclose(out.u, out.m, rtol=1e-13, equal_nan=True)


def test_mixed_formula_with_a_nested_user_cross_section(panel, frame):
    """User window over a user cross-section, ranked by a built-in cross-section, mixed with a
    built-in window over a user element-wise operator."""
    formula = "CSRank(URange(UDemean($close), 4)) + Mean(UBlend($close, $open), 3)"
    got = vf.compute(panel, {"f": formula}, output="pandas")["f"].to_numpy()

    f = frame.copy()
    f["demeaned"] = per_date(f, lambda g: cs_demean(g.close.to_numpy()))
    f["rng"] = per_instrument(f, lambda g: [w_range(x)
                                            for x in windows(g.demeaned.to_numpy(), 4)])
    f["ranked"] = f.groupby("dt")["rng"].rank(pct=True)
    blend = f.close * 2.0 - f.open
    f["mean"] = blend.groupby(f.symbol).transform(lambda s: s.rolling(3, min_periods=1).mean())
    want = (f.ranked + f["mean"]).to_numpy()
    np.testing.assert_allclose(got, want, rtol=1e-12, equal_nan=True)


# ---------------------------------------------------------------- where the name works


def test_the_name_in_the_catalogue_check_and_plans(panel):
    ops = vf.get_operators()
    users = [op for op in ops if op["category"] == "user_defined"]
    assert {"URange", "UCov", "UBlend", "UDemean"} <= {op["name"] for op in users}
    assert ops.index(users[0]) > max(i for i, op in enumerate(ops) if op["name"] == "Mask")
    by_name = {op["name"]: op for op in users}
    assert by_name["UBlend"]["type"] == "elementwise"
    assert by_name["UBlend"]["desc"].startswith("UBlend($x1, $x2, k=2)")
    assert vf.get_operators("user_defined") == users

    plan = vf.compile({"a": "ucov($close, $volume, 10)", "b": "CSRank(URange($close, 20))"})
    assert plan.lookback == 19  # a written window widens the history, as Mean's does
    again = pickle.loads(pickle.dumps(plan))
    assert bit_identical(again.compute(panel), plan.compute(panel))

    with pytest.raises(vf.FormulaError, match=r"takes 2 to 3 arguments \(UBlend\(\$x1, \$x2, k=2\)\)"):
        vf.compile(["UBlend($close)"])
    with pytest.raises(vf.FormulaError, match="must be an expression"):
        vf.compute(panel, ["URange($close, 'x')"])
    assert cli("check", "a=URange($close, 3)")[0] == 1  # a new process: not registered


def test_chunked_runs_agree(panel):
    formulas = ["URange($close, 5)", "CSRank(UBlend($close, $open))", "UCov($close, $open, 4)",
                "UDemean($close)", "Mean(USpreadRank($high, $low, 2), 3)"]
    whole = vf.compute(panel, formulas)
    assert bit_identical(vf.compute(panel, formulas, chunk_instruments=2), whole)


# ---------------------------------------------------------------- refusals


def two_args(a, b):
    return a + b


def uses_python_objects(w):
    return float(len(np.__dict__))  # a module's dict: no nopython type


def returns_too_few(x):
    return x[:-1]


def writes_its_window(w):
    w[0] = 0.0
    return w[-1]


@pytest.mark.parametrize("name, func, options, error, reason", [
    ("CSRank", cs_demean, {"kind": "cross_section"}, ValueError, "name of the operator CSRank"),
    ("tsrsi", w_range, {"kind": "window"}, ValueError, "name of the operator TSRsi"),
    ("9lives", w_range, {"kind": "window"}, ValueError, "letters, digits and underscores"),
    ("U1", w_range, {"kind": "rolling"}, ValueError, "kind must be one of"),
    ("U1", two_args, {"kind": "window"}, ValueError, r"takes \(window\).*U1 takes 2"),
    ("U1", two_args, {"kind": "pair_window", "params": ("p",)}, ValueError,
     r"takes \(wx, wy, \*params\): 3 argument\(s\) with 1 parameter\(s\), but .* takes 2"),
    ("U1", w_range, {"params": ("a",)}, ValueError, "at least one series"),
    ("U1", w_range, {"params": (("a", 1.0), "b")}, ValueError, "no default but follows"),
    ("U1", w_range, {"params": (("a", "x"),)}, TypeError, "must be a number"),
    ("U1", lambda *xs: 1.0, {}, ValueError, "plain positional arguments"),
    ("U1", uses_python_objects, {"kind": "window"}, ValueError, "numba cannot compile"),
    ("U1", returns_too_few, {"kind": "cross_section"}, ValueError, "one value per instrument"),
    ("U1", cs_demean, {}, ValueError, "numba cannot compile"),  # returns an array per row
    ("U1", writes_its_window, {"kind": "window"}, ValueError, "writes into its input"),
])
def test_registration_refusals(name, func, options, error, reason):
    with pytest.raises(error, match=reason):
        vf.register_operator(name, func, **options)
    assert "U1" not in {op["name"] for op in vf.get_operators()}


def test_missing_numba_names_the_extra(monkeypatch):
    monkeypatch.setitem(sys.modules, "numba", None)
    with pytest.raises(ImportError, match=r"pip install 'vorel_factor\[udf\]'"):
        vf.register_operator("UNeverThere", w_range, kind="window")


# ---------------------------------------------------------------- errors at run time


def test_an_exception_is_that_instruments_error_and_nan_a_value(panel, frame):
    cutoff = float(np.nanmedian(frame.groupby("symbol").close.max()))

    def guarded(w, limit):
        if w[-1] > limit:
            raise ValueError("too high")
        if w[-1] < 0:
            return np.nan
        return w[-1]

    def out_of_bounds(w):
        return w[len(w) + 5]  # caught by the bounds check, not a read past the buffer

    vf.register_operator("UGuarded", guarded, kind="window", params=("limit",))
    vf.register_operator("UOutOfBounds", out_of_bounds, kind="window")
    with pytest.warns(vf.EvaluationWarning):
        out = vf.compute(panel, {"g": f"UGuarded($close, 1, {cutoff})",
                                 "o": "UOutOfBounds($close, 2)",
                                 "n": "UGuarded(-$close, 1, 1e300)"}, output="pandas")
    over = frame.groupby("symbol").close.transform("max") > cutoff
    assert over.any() and (~over).any()
    assert out.g[over].isna().all()  # the whole instrument, as a failing built-in
    np.testing.assert_array_equal(out.g[~over], frame.close[~over])
    assert out.o.isna().all()
    assert out.n.isna().all()  # NaN returned: a value, no warning of its own

    def raises_on_a_date(x):
        for v in x:
            if v > 1e9:
                raise ValueError("date")
        return x * 2.0

    vf.register_operator("UDateRaise", raises_on_a_date, kind="cross_section")
    first = (frame.dt == frame.dt.iloc[0]).to_numpy()
    spiked = frame.close.to_numpy().copy()
    spiked[np.flatnonzero(first)[0]] = 2e9
    table = panel.set_column(panel.schema.get_field_index("close"), "close", [spiked])
    got = vf.compute(table, {"c": "UDateRaise($close)"}, output="pandas")["c"].to_numpy()
    # The date where the function raised is NaN for every instrument; the rest is computed.
    assert np.isnan(got[first]).all()
    np.testing.assert_array_equal(got[~first], spiked[~first] * 2.0)


# ---------------------------------------------------------------- threads


def test_several_threads_compute_while_one_registers(panel):
    formulas = {"a": "URange($close, 5)", "b": "CSRank(UDemean($close))",
                "c": "UCov($close, $open, 8)"}
    want = vf.compute(panel, formulas)

    def version(k):
        def f(x):
            return x + k
        return f

    def compute_many(_):
        return all(bit_identical(vf.compute(panel, formulas), want) for _ in range(4))

    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        runs = [pool.submit(compute_many, i) for i in range(3)]
        for k in range(3):  # registering (and replacing) while the others compute
            vf.register_operator("UShift", version(float(k)))
        assert all(r.result() for r in runs)
    out = vf.compute(panel, {"s": "UShift($close)"}, output="pandas")["s"]
    np.testing.assert_array_equal(out, panel.column("close").to_numpy() + 2.0)


def test_formulas_compiled_before_a_replacement_keep_their_function(panel):
    vf.register_operator("UVersion", lambda x: x * 0.0 + 1.0)
    plan = vf.compile(["UVersion($close)"])
    vf.register_operator("UVersion", lambda x: x * 0.0 + 2.0)
    before = plan.compute(panel).column(2).to_numpy()
    after = vf.compute(panel, ["UVersion($close)"]).column(2).to_numpy()
    nan = np.isnan(panel.column("close").to_numpy())
    assert (before[~nan] == 1.0).all() and (after[~nan] == 2.0).all()
    assert udf.unregister_operator("uversion") and not udf.unregister_operator("UVersion")
    with pytest.raises(vf.FormulaError, match="unknown operator"):
        vf.compile(["UVersion($close)"])
    assert bit_identical(plan.compute(panel).column(2).to_numpy(), before)


# ---------------------------------------------------------------- other processes


OPS = """
import numpy as np
import vorel_factor as vf

def spread(x, y):
    return x - y

vf.register_operator("UFileSpread", spread)
"""


def test_command_line_operators_file(tmp_path):
    ops = tmp_path / "my_ops.py"
    ops.write_text(OPS)
    out = tmp_path / "out.csv"
    done = cli("compute", "--sample", "--instruments", "3", "--days", "5", "--operators",
               str(ops), "-o", str(out), "s=UFileSpread($close, $open)")
    assert done[0] == 0, done[2]
    import pandas as pd

    got = pd.read_csv(out)
    assert len(got) == 15 and got.s.notna().all()
    listed = cli("operators", "--operators", str(ops), "--category", "user_defined")
    assert "UFileSpread" in listed[1]
    checked = cli("check", "--operators", str(ops), "a=UFileSpread($close, $open)",
                  "b=UFileSpread($close)")
    assert checked[0] == 1 and "fields: close, open" in checked[1]
    assert "takes 2 arguments (UFileSpread($x1, $x2)), got 1" in checked[1] + checked[2]
    missing = cli("compute", "--sample", "--operators", str(tmp_path / "nope.py"), "s=$close")
    assert missing[0] == 2 and "operators file not found" in missing[2]


def test_a_plan_registers_its_operators_in_another_process(tmp_path, panel):
    # The function lives in a module both processes import; the receiving one never
    # registers it itself: unpickling the plan does.
    (tmp_path / "udf_funcs.py").write_text("def spread(x, y):\n    return x - y\n")
    sys.path.insert(0, str(tmp_path))
    try:
        import udf_funcs

        vf.register_operator("UShipped", udf_funcs.spread)
        plan = vf.compile({"s": "CSRank(UShipped($close, $open))"})
        blob = tmp_path / "plan.pickle"
        blob.write_bytes(pickle.dumps(plan))
    finally:
        sys.path.remove(str(tmp_path))
    script = textwrap.dedent(f"""
        import pickle, sys
        sys.path.insert(0, {str(tmp_path)!r})
        import vorel_factor as vf
        plan = pickle.loads(open({str(blob)!r}, "rb").read())
        out = plan.compute(vf.sample.generate_panel(instruments=9, days=40, seed=3))
        print(sum(v is not None for v in out.column("s").to_pylist()))
        print([op["name"] for op in vf.get_operators("user_defined")])
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr
    count, names = done.stdout.strip().splitlines()
    assert int(count) == 360 and names == "['UShipped']"


def test_dask_workers_register_the_plans_operators(panel):
    """The workers are other processes that never call register_operator: the plan carries
    the function (by value: its module exists only here) and registers it there."""
    distributed = pytest.importorskip("distributed")
    dd = pytest.importorskip("dask.dataframe")
    import vorel_factor.dask as vfd

    namespace = {"__name__": "vf_test_dynamic_module"}  # not importable: pickled by value
    exec("def half_range(w):\n    return (max(w) - min(w)) / 2.0\n", namespace)
    vf.register_operator("UHalfRange", namespace["half_range"], kind="window")
    formulas = {"h": "UHalfRange($close, 4)", "r": "CSRank(UBlend($close, $open, 0.5))",
                "d": "Mean(UDemean($close), 3)"}
    want = vf.compute(panel, formulas, output="pandas")
    frame = dd.from_pandas(panel.to_pandas(), npartitions=3, sort=False)
    with distributed.LocalCluster(n_workers=1, threads_per_worker=2, processes=True,
                                  dashboard_address=None) as cluster, \
            distributed.Client(cluster):
        got = vfd.compute(frame, formulas).compute()
    got["symbol"] = got["symbol"].astype(str)
    got = got.sort_values(["symbol", "dt"], kind="stable").reset_index(drop=True)
    want["symbol"] = want["symbol"].astype(str)
    want = want.sort_values(["symbol", "dt"], kind="stable").reset_index(drop=True)
    for name in formulas:
        assert bit_identical(got[name].to_numpy(), want[name].to_numpy()), name


def test_streams_run_user_operators(panel):
    import pyarrow.compute as pc

    dates = pc.unique(panel.column("dt")).sort()
    cut = dates[-3]
    history = panel.filter(pc.less(panel.column("dt"), cut))
    bars = panel.filter(pc.greater_equal(panel.column("dt"), cut))
    plan = vf.compile({"w": "URange($close, 5)", "c": "CSRank(UDemean($close))",
                       "p": "UCov($close, $volume, 6) + UBlend($close, $open)"})
    stream = plan.stream(history)
    assert stream.keep == "all"  # a cross-section below the root: every row is kept
    got = stream.update(bars, output="pandas")
    want = plan.compute(panel, output="pandas")
    want = want[want.dt >= cut.as_py()]
    got = got.sort_values(["symbol", "dt"]).reset_index(drop=True)
    want = want.sort_values(["symbol", "dt"]).reset_index(drop=True)
    for name in "wcp":
        assert bit_identical(got[name].to_numpy(), want[name].to_numpy()), name

    # User windows and element-wise calls read a fixed window: only the last rows are kept.
    windowed = vf.compile({"w": "URange($close, 5) + UBlend($close, $open)",
                           "r": "CSRank(UCov($close, $volume, 6))"})
    assert windowed.stream(history).keep == "window"
    got = windowed.stream(history).update(bars, output="pandas")
    want = windowed.compute(panel, output="pandas")
    want = want[want.dt >= cut.as_py()].sort_values(["symbol", "dt"]).reset_index(drop=True)
    got = got.sort_values(["symbol", "dt"]).reset_index(drop=True)
    for name in "wr":
        assert bit_identical(got[name].to_numpy(), want[name].to_numpy()), name
    assert vf.compile(["URange($close, 0)"]).stream(history).keep == "all"
