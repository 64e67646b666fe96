"""What several test files share: comparisons named for what they accept, the kinds of input data
the package takes, small panels, the command line, and a probe of the interpreter lock."""

from __future__ import annotations

import datetime as dt
import math
import subprocess
import sys
import threading
import time
from zoneinfo import ZoneInfo

import pyarrow as pa
import pytest

# ---------------------------------------------------------------- comparisons


def _bits(array):
    """Float columns as their bit patterns, so NaN rows compare equal and -0 differs from +0."""
    if isinstance(array, pa.ChunkedArray):
        array = array.combine_chunks()
    if pa.types.is_float64(array.type):
        return array.view(pa.int64())
    return array


def bit_identical(a, b) -> bool:
    """Two tables, arrays or float sequences equal bit for bit: the same schema, the same values,
    NaN where the other has NaN (with the same payload), -0 where the other has -0."""
    if isinstance(a, pa.Table) or isinstance(b, pa.Table):
        return a.schema == b.schema and all(
            _bits(x).equals(_bits(y)) for x, y in zip(a.columns, b.columns))
    if isinstance(a, (pa.Array, pa.ChunkedArray)) or isinstance(b, (pa.Array, pa.ChunkedArray)):
        return a.type == b.type and _bits(a).equals(_bits(b))
    import numpy as np

    a, b = np.asarray(a, np.float64), np.asarray(b, np.float64)
    return a.shape == b.shape and bool((a.view(np.uint64) == b.view(np.uint64)).all())


def assert_bit_identical(got: pa.Table, want: pa.Table) -> None:
    """`bit_identical` for two tables, naming the first column that differs."""
    assert got.schema == want.schema, f"{got.schema}\n!=\n{want.schema}"
    for name in want.column_names:
        assert _bits(got.column(name)).equals(_bits(want.column(name))), f"column {name!r} differs"


def with_string_symbols(table: pa.Table) -> pa.Table:
    """The module's result with its dictionary-encoded symbols as the package gives them."""
    i = table.schema.get_field_index("symbol")
    return table.set_column(i, pa.field("symbol", pa.string()), table.column(i).cast(pa.string()))


def _is_nan(x) -> bool:
    return isinstance(x, float) and math.isnan(x)


def equal_or_both_nan(a, b) -> bool:
    """Two values, or two sequences of values, equal with ==, where NaN equals NaN (and -0
    equals +0). For results fixed by their arithmetic but reached along different paths."""
    if isinstance(a, (list, tuple)) or isinstance(b, (list, tuple)) or hasattr(a, "__array__"):
        a, b = list(map(_as_float, a)), list(map(_as_float, b))
        return len(a) == len(b) and all(equal_or_both_nan(x, y) for x, y in zip(a, b))
    return (_is_nan(a) and _is_nan(b)) or a == b


def _as_float(x):
    return float(x) if hasattr(x, "dtype") else x


def within(a, b, tolerance: float) -> bool:
    """Two float sequences equal to an absolute tolerance, NaN where the other has NaN. For
    results whose summation order differs from the reference's."""
    a, b = list(map(_as_float, a)), list(map(_as_float, b))
    return len(a) == len(b) and all(
        (math.isnan(x) and math.isnan(y)) or abs(x - y) <= tolerance for x, y in zip(a, b))


# ---------------------------------------------------------------- panels


def grid_panel(symbols=("AAA", "BBB", "CCC"), days=8, unit="ns", tz=None,
               start=dt.datetime(2024, 1, 1)) -> pa.Table:
    """One row per instrument and day, sorted by symbol then time (so result rows line up with
    input rows), with deterministic `open`, `close` and an int64 `volume` that vary across both.
    With a zone, the days are local midnights."""
    if tz:
        start = start.replace(tzinfo=ZoneInfo(tz))
    dates = [start + dt.timedelta(days=d) for d in range(days)]
    rows = [(s, d) for s in symbols for d in dates]
    n = len(rows)
    return pa.table({
        "dt": pa.array([d for _, d in rows], pa.timestamp(unit, tz)),
        "symbol": [s for s, _ in rows],
        "open": [10.0 + (i % 7) for i in range(n)],
        "close": [10.0 + (i * 7919 % 13) * 0.25 for i in range(n)],
        "volume": pa.array([1000 + (i * 104729 % 17) * 10 for i in range(n)], pa.int64()),
    })


def walk_panel(instruments: int, days: int, *, seed: int = 0, symbol: str = "s{}",
               start=dt.datetime(2021, 1, 1), step=dt.timedelta(days=1), unit: str = "ns",
               volatility: float = 1.0, volume: bool = False) -> pa.Table:
    """Instrument-major rows, every instrument on the same `days` timestamps in time order (from
    `start`, `step` apart): a seeded random-walk `close` (100 plus the running sum of normal
    steps of size `volatility`, over all rows) and, with `volume`, a uniform one in [0, 1).
    Plain, clean data of any size, for tests of sizes, messages and the interpreter lock."""
    import numpy as np

    rng = np.random.default_rng(seed)
    n = instruments * days
    stamps = np.datetime64(start, "ns") + np.arange(days) * np.timedelta64(step)
    columns = {
        "dt": pa.array(np.tile(stamps.astype("datetime64[ns]"), instruments)).cast(
            pa.timestamp(unit)),
        "symbol": np.repeat([symbol.format(i) for i in range(instruments)], days),
        "close": 100 + rng.standard_normal(n).cumsum() * volatility,
    }
    if volume:
        columns["volume"] = rng.random(n)
    return pa.table(columns)


def ohlc_pair(symbols=("b", "a"), dt_values=None, **columns) -> pa.Table:
    """Two instruments given in reverse symbol order, three rows then two, with open, close,
    high and low: small enough to work results out by hand. `dt_values` replaces the times
    (default: seconds 1, 2, 3 and 1, 2); a keyword replaces a column, or drops it when None."""
    first, second = symbols
    table = {
        "dt": dt_values if dt_values is not None else pa.array([1, 2, 3, 1, 2], pa.timestamp("s")),
        "symbol": pa.array([first] * 3 + [second] * 2, pa.string()),
        "open": pa.array([10.0, 11.0, 12.0, 20.0, 21.0]),
        "close": pa.array([11.0, 12.0, 11.0, 21.0, 20.0]),
        "high": pa.array([12.0, 12.5, 12.0, 22.0, 21.5]),
        "low": pa.array([9.5, 10.5, 10.0, 19.0, 19.5]),
    }
    table.update(columns)
    return pa.table({k: v for k, v in table.items() if v is not None})


def rows_panel(rows) -> pa.Table:
    """(day of January 2024, symbol, close) rows in the given order."""
    return pa.table({
        "dt": pa.array([dt.datetime(2024, 1, d) for d, _, _ in rows], pa.timestamp("ns")),
        "symbol": [s for _, s, _ in rows],
        "close": pa.array([c for _, _, c in rows], pa.float64()),
    })


# ---------------------------------------------------------------- kinds of input data


class ArrayOnly:
    """A producer of one batch through `__arrow_c_array__` alone."""

    def __init__(self, batch, result=None):
        self.batch, self.result = batch, result

    def __arrow_c_array__(self, requested_schema=None):
        if self.result is not None:  # a malformed export, for the error paths
            return self.result
        return self.batch.__arrow_c_array__(requested_schema)


def _write(kind, table, path):
    if kind == "parquet":
        import pyarrow.parquet as pq
        pq.write_table(table, path)
    elif kind == "feather":
        import pyarrow.feather as feather
        feather.write_feather(table, path)
    else:
        import pyarrow.csv as csv
        csv.write_csv(table, path)
    return path


def _pandas_stream(t):
    pd = pytest.importorskip("pandas")
    if tuple(int(p) for p in pd.__version__.split(".")[:2]) < (2, 2):
        pytest.skip("pandas frames export Arrow streams from 2.2 on")
    return t.to_pandas()


# Every kind of `data` the package reads, each made from a pyarrow table sorted by symbol and
# time: (name, make(table, tmp_path), whether it hands over an Arrow capsule the extension module
# reads itself). polars exports strings as string views, which only the package converts.
INPUT_KINDS = [
    ("pyarrow table", lambda t, tmp: t, True),
    ("pyarrow reader", lambda t, tmp: pa.RecordBatchReader.from_batches(
        t.schema, t.to_batches(max_chunksize=5)), True),
    ("pyarrow record batch", lambda t, tmp: t.combine_chunks().to_batches()[0], True),
    ("array protocol only", lambda t, tmp: ArrayOnly(t.combine_chunks().to_batches()[0]), True),
    ("polars", lambda t, tmp: pytest.importorskip("polars").from_arrow(t), False),
    ("pandas", lambda t, tmp: _pandas_stream(t), True),
    ("pandas indexed", lambda t, tmp: t.to_pandas().set_index(["dt", "symbol"]), False),
    ("pandas categorical symbol",
     lambda t, tmp: t.to_pandas().astype({"symbol": "category"}), False),
    ("duckdb", lambda t, tmp: pytest.importorskip("duckdb").from_arrow(t), True),
    ("nanoarrow", lambda t, tmp: pytest.importorskip("nanoarrow").ArrayStream(t), True),
    ("parquet path", lambda t, tmp: _write("parquet", t, tmp / "p.parquet"), False),
    ("feather path text", lambda t, tmp: str(_write("feather", t, tmp / "p.feather")), False),
    ("csv path", lambda t, tmp: _write("csv", t, tmp / "p.csv"), False),
]


# ---------------------------------------------------------------- the command line


def cli(*args, timeout=300):
    """`python -m vorel_factor ARGS` in a child process: (exit code, stdout, stderr)."""
    proc = subprocess.run([sys.executable, "-m", "vorel_factor", *args],
                          capture_output=True, text=True, timeout=timeout)
    return proc.returncode, proc.stdout, proc.stderr


# ---------------------------------------------------------------- the interpreter lock


def other_thread_ran_during(call, seconds=3.0) -> bool:
    """Whether another thread ran Python code while `call` was running.

    The switch interval is raised above the whole probe's length, so the interpreter never takes
    the lock from the calling thread: the other thread, woken just before the call, can only
    take it while the call itself has let it go. The call is repeated until the other thread got
    in or `seconds` have passed (it may need a moment to be scheduled on a busy machine)."""
    woken, ran = threading.Event(), threading.Event()

    def other():
        woken.wait()
        ran.set()

    thread = threading.Thread(target=other, daemon=True)
    thread.start()
    previous = sys.getswitchinterval()
    sys.setswitchinterval(4 * seconds)
    try:
        deadline = time.perf_counter() + seconds
        woken.set()
        while True:
            call()
            if ran.is_set():
                return True
            if time.perf_counter() > deadline:
                return False
    finally:
        sys.setswitchinterval(previous)
        thread.join()


# ---------------------------------------------------------------- parallel runs

# Tests that share a costly module-wide fixture run on one worker, which builds it once, when the
# suite runs under pytest-xdist with --dist loadgroup; the rest are spread test by test.
SHARED_FIXTURE_GROUPS = {"cli_report": "report from the command line", "client": "dask cluster"}


def pytest_collection_modifyitems(items):
    for item in items:
        for fixture, group in SHARED_FIXTURE_GROUPS.items():
            if fixture in getattr(item, "fixturenames", ()):
                item.add_marker(pytest.mark.xdist_group(group))
