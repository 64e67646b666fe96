"""What a hostile but realistic caller may do: deep formulas on small thread stacks, Ctrl-C in
a long call, nested instrument switches, big cross-sections, colliding names, out-of-range
timestamps, exhausted memory. Nothing may crash, hang or silently change results."""

from __future__ import annotations

import datetime as dt
import json
import os
import signal
import subprocess
import sys
import textwrap

import numpy as np
import pyarrow as pa
import pytest

import vorel_factor as vf
import vorel_factor._vorel_factor as m
from conftest import walk_panel


def run_child(code: str, timeout: float = 120, env: dict | None = None) -> subprocess.CompletedProcess:
    """Runs `code` in a fresh interpreter: a crash there fails the test instead of pytest."""
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, timeout=timeout, env=None if env is None else {**os.environ, **env})


def panel(n_instruments: int, rows: int, seed: int = 0) -> pa.Table:
    return walk_panel(n_instruments, rows, seed=seed, symbol="s{:05d}",
                      start=dt.datetime(1970, 1, 1), step=dt.timedelta(seconds=1), unit="s",
                      volatility=0.01)


# ---------------------------------------------------------------- deep formulas, small stacks


@pytest.mark.parametrize("stack_kb, depth", [(256, 900), (1024, 990)])
def test_deep_formula_from_a_thread_with_a_small_stack(stack_kb, depth):
    done = run_child(f"""
        import json, threading, pyarrow as pa
        import vorel_factor._vorel_factor as m
        t = pa.table({{'dt': pa.array([1, 2], pa.timestamp('s')), 'symbol': ['a', 'a'],
                      'close': [-1.0, 2.0]}})
        formulas = ["Abs(" * {depth} + "$close" + ")" * {depth}, "-" * {depth} + "$close",
                    "(" * {depth} + "$close" + ")" * {depth}]
        out = {{}}
        def call():
            out['r'] = m._compute_arrow(t, formulas, ['abs', 'neg', 'paren'])
        threading.stack_size({stack_kb} * 1024)
        th = threading.Thread(target=call)
        th.start()
        th.join()
        r = out['r']
        print(json.dumps([r[c].to_pylist() for c in ('abs', 'neg', 'paren')]))
    """)
    assert done.returncode == 0, done.stderr
    abs_values, neg_values, paren_values = json.loads(done.stdout)
    assert abs_values == [1.0, 2.0]
    assert neg_values == ([1.0, -2.0] if depth % 2 else [-1.0, 2.0])
    assert paren_values == [-1.0, 2.0]


# ---------------------------------------------------------------- Ctrl-C

# The engine's test-only stop (`_test_interrupt_at`) sends the signal once the call has reached the
# phase and then waits until the call is cancelled: the interrupt lands exactly there, however
# fast the machine, and a call that cannot be interrupted in that phase shows as "not cancelled".
NESTED = [f"-Mean($close, {k}) / $close + CSRank($volume)" for k in (2, 3, 5, 8, 13, 21)]
CALLS = {
    "compute": "m._compute_arrow(t, NESTED)",
    "staged": "m._evaluate_stage_arrow(t, NESTED, 0)",
    "analysis": "m._analyze_ic_arrow(t, NESTED[0], 'Ref($close, -1) / $close - 1')",
    "package analysis": "vf.analyze_ic(t, NESTED[:2], 'Ref($close, -1) / $close - 1')",
}


@pytest.mark.parametrize("signum, raised", [
    (signal.SIGINT, "KeyboardInterrupt"),  # Ctrl-C
    (signal.SIGUSR1, "Stop"),              # any handler that raises
])
@pytest.mark.parametrize("call, phase", [
    ("compute", "intake"),
    ("compute", "cross_section"),
    ("staged", "intake"),
    ("staged", "staged"),
    ("analysis", "intake"),
    ("analysis", "cross_section"),
    ("analysis", "analysis"),
    ("package analysis", "intake"),
    ("package analysis", "analysis"),
])
def test_a_signal_in_each_phase_ends_the_call_with_its_exception(call, phase, signum, raised):
    done = run_child(f"""
        import numpy as np, pyarrow as pa, signal
        import vorel_factor as vf
        import vorel_factor._vorel_factor as m

        class Stop(Exception):
            pass

        def stop(*_):
            raise Stop()

        signal.signal(signal.SIGUSR1, stop)

        def plain(x):
            if hasattr(x, "to_pydict"):
                return plain(x.to_pydict())
            if isinstance(x, dict):
                return {{k: plain(v) for k, v in x.items()}}
            if isinstance(x, (list, tuple)):
                return [plain(v) for v in x]
            return repr(x)

        rng = np.random.default_rng(0)
        n, rows = 300, 40
        t = pa.table({{"dt": pa.array(np.tile(np.arange(rows), n) * 86400, pa.timestamp("s")),
                      "symbol": np.repeat([f"s{{i:04d}}" for i in range(n)], rows),
                      "close": 100 + rng.standard_normal(n * rows).cumsum() * 0.1,
                      "volume": rng.random(n * rows)}})
        NESTED = {NESTED!r}
        expected = plain({CALLS[call]})
        m._test_interrupt_at({phase!r}, {int(signum)})
        try:
            {CALLS[call]}
            print("finished")
        except (KeyboardInterrupt, Stop) as e:
            print(type(e).__name__)
        print(m._test_interrupt_at(None))
        print("same" if plain({CALLS[call]}) == expected else "different")
    """)
    assert done.returncode == 0, done.stderr[-2000:]
    # The call ends with the handler's exception, was stopped while in the phase (not after
    # finishing it), and the next call gives the same result as before.
    assert done.stdout.split() == [raised, "cancelled", "same"], done.stdout + done.stderr[-2000:]


def test_the_interrupt_stop_refuses_unknown_phases_and_signals():
    with pytest.raises(ValueError, match="unknown phase 'reading'"):
        m._test_interrupt_at("reading")
    with pytest.raises(ValueError, match="invalid signal number 0"):
        m._test_interrupt_at("intake", 0)
    assert m._test_interrupt_at(None) == "not reached"


# ---------------------------------------------------------------- nesting and chains


def test_flat_chains_say_which_limit_they_meet():
    t = panel(1, 3)
    ok = m._compute_arrow(t, ["+".join(["$close"] * 1000)], ["sum"])
    assert ok["sum"].to_pylist() == pytest.approx([1000 * c for c in t["close"].to_pylist()])
    with pytest.raises(m.VorelFactorError,
                       match=r"nested too deeply \(more than 1000 chained operations\)"):
        m._compute_arrow(t, ["+".join(["$close"] * 1002)])
    with pytest.raises(m.VorelFactorError, match=r"nested too deeply \(more than 1000 levels\)"):
        m._compute_arrow(t, ["(" * 1001 + "$close" + ")" * 1001])


@pytest.mark.parametrize("switch", ["Mask(x, 's00000')", "ChangeInstrument('s00000', x)"])
def test_nested_instrument_switches_grow_linearly(switch):
    # Each level reads its input both here and for s00000; 60 levels would be 2^60 evaluations
    # if each level evaluated its input twice.
    t = panel(3, 4)
    formula = "x = $close\n" + f"x = {switch} + x\n" * 60 + "x"
    out = m._compute_arrow(t, [formula], ["x"])["x"].to_pylist()
    close = t["close"].to_pylist()
    a = close[0:4]
    assert out[0:4] == [2.0**60 * v for v in a]
    for k in (1, 2):
        own = close[4 * k:4 * k + 4]
        assert out[4 * k:4 * k + 4] == pytest.approx([o + (2.0**60 - 1) * v for o, v in zip(own, a)])


# ---------------------------------------------------------------- cross-sections in formulas


def test_nested_cross_section_over_many_one_row_instruments_matches_the_root():
    n = 20_000
    rng = np.random.default_rng(3)
    t = pa.table({"dt": pa.array(np.zeros(n, dtype=np.int64), pa.timestamp("s")),
                  "symbol": [f"s{i:06d}" for i in range(n)],
                  "close": rng.integers(0, 500, n).astype(float)})
    out = m._compute_arrow(t, ["CSRank($close)", "CSRank($close) + 0", "CSZscore($close) * 1"],
                           ["root", "nested", "z"])
    assert out["nested"].to_pylist() == out["root"].to_pylist()
    assert out["z"].to_pylist() == pytest.approx(m._compute_arrow(t, ["CSZscore($close)"])
                                                 .column(2).to_pylist())


# ---------------------------------------------------------------- names that collide


def test_symbols_differing_in_case_keep_all_their_rows():
    t = pa.table({"dt": pa.array([1, 2, 3] * 2, pa.timestamp("s")),
                  "symbol": ["aapl"] * 3 + ["AAPL"] * 3,
                  "close": [1.0, 2.0, 3.0, 10.0, 20.0, 30.0]})
    out = m._compute_arrow(t, ["$close", "CSMean($close) + 0"], ["close", "mean"])
    assert out.num_rows == 6
    assert out["symbol"].to_pylist() == ["AAPL"] * 3 + ["aapl"] * 3
    assert out["close"].to_pylist() == [10.0, 20.0, 30.0, 1.0, 2.0, 3.0]
    assert out["mean"].to_pylist() == [5.5, 11.0, 16.5] * 2
    for formula in ("ChangeInstrument('Aapl', $close)", "Mask($close, 'AAPL')"):
        with pytest.raises(m.VorelFactorError,
                           match="matches 'aapl' and 'AAPL' .symbols are matched ignoring case"):
            m._compute_arrow(t, [formula])


@pytest.mark.parametrize("names, message", [
    (["dt"], "taken by the key column"),
    (["symbol"], "taken by the key column"),
    (["a", "a"], "given more than once"),
    (["a\0b"], "contains a NUL character"),
])
def test_package_refuses_result_names_that_would_collide_or_be_cut(names, message):
    t = panel(2, 3)
    with pytest.raises(ValueError, match=message):
        vf.compute(t, ["$close"] * len(names), names=names)


def test_package_refuses_repeated_formulas_without_names():
    with pytest.raises(ValueError, match="given more than once"):
        vf.compute(panel(2, 3), ["$close", "$close"])
    out = vf.compute(panel(2, 3), ["$close", "$close"], names=["a", "b"])
    assert out["a"].to_pylist() == out["b"].to_pylist()


def test_package_says_what_data_it_accepts():
    with pytest.raises(TypeError, match="data must be a pyarrow.Table, .* not NoneType"):
        vf.compute(None, ["$close"])


# ---------------------------------------------------------------- timestamps


@pytest.mark.parametrize("unit, bad", [("s", 10**11), ("ms", -(10**16)), ("us", 2**62)])
def test_timestamps_beyond_the_nanosecond_range_are_refused(unit, bad):
    t = pa.table({"dt": pa.array([1, 2, bad, 4], pa.timestamp(unit)),
                  "symbol": ["a", "a", "b", "b"], "close": [1.0, 2.0, 3.0, 4.0]})
    message = f"date column value {bad} at row 2 is outside the range of nanosecond timestamps"
    with pytest.raises(m.VorelFactorError, match=message):
        m._compute_arrow(t, ["$close"])
    # The package refuses the data itself, before any formula runs.
    with pytest.raises(ValueError, match=f"column 'dt' row 2 holds {bad} {unit} after "
                                         "1970-01-01, outside the dates a nanosecond timestamp"):
        vf.compute(t, ["$close"])


def test_integer_dates_must_be_real_days():
    t = pa.table({"dt": [20200228, 20200231], "symbol": ["a", "a"], "close": [1.0, 2.0]})
    with pytest.raises(ValueError, match="row 1: 20200231 is not a valid YYYYMMDD date"):
        vf.compute(t, ["$close"])
    t = pa.table({"dt": [20200228, 20200229], "symbol": ["a", "a"], "close": [1.0, 2.0]})
    assert vf.compute(t, ["$close"])["dt"].to_pylist()[1].day == 29


# ---------------------------------------------------------------- exhausted memory


def test_memory_exhaustion_raises_memory_error():
    # Under an address-space limit an allocation inside the engine fails: the caller gets
    # MemoryError, neither NaN values nor a crash. Run in a child process to keep the limit there.
    # One malloc arena and a fixed mmap threshold make the address space the engine can still take
    # what the limit leaves (freed blocks go back at once, threads reserve no arenas of their own);
    # the result alone (60 columns of 16 MB) needs several times that.
    done = run_child("""
        import resource, numpy as np, pyarrow as pa
        import vorel_factor._vorel_factor as m
        n = 2_000_000
        t = pa.table({'dt': pa.array(np.arange(n), pa.timestamp('s')), 'symbol': ['a'] * n,
                      'close': np.linspace(1.0, 2.0, n)})
        m._compute_arrow(t, ['$close + 1'])  # the pool and its stacks exist before the limit
        with open('/proc/self/status') as f:
            vm = next(int(line.split()[1]) for line in f if line.startswith('VmSize')) * 1024
        resource.setrlimit(resource.RLIMIT_AS, (vm + (200 << 20), resource.RLIM_INFINITY))
        try:
            m._compute_arrow(t, [f'TSMean($close, {w})' for w in range(2, 62)])
        except MemoryError:
            print('MemoryError')
        else:
            print('finished')
    """, env={"MALLOC_ARENA_MAX": "1", "MALLOC_MMAP_THRESHOLD_": "131072"})
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "MemoryError"


# ---------------------------------------------------------------- window kernels


@pytest.mark.parametrize("op", ["Slope", "Rsquare", "Resi"])
def test_regression_window_longer_than_the_series_equals_the_series_length(op):
    t = panel(2, 40)
    n = 40
    want = m._compute_arrow(t, [f"{op}($close, {n})"]).column(2)
    for w in (41, 10_000_000, 2**31 - 1):
        got = m._compute_arrow(t, [f"{op}($close, {w})"]).column(2)
        assert got.to_pylist() == pytest.approx(want.to_pylist(), nan_ok=True, rel=0, abs=0), w
