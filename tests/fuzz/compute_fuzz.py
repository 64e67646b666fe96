"""atheris target over the module's entry points: random formulas over small random tables
(column types, nulls, NaN and infinities, extreme values, slices and empty batches, symbols and
fields that differ only in case, every timestamp unit) for `_compute_arrow`, the IC analysis,
alias templates, `utils.ts_norm` and the three weight builders. Each call must return a
well-formed result or raise one of the documented exceptions, and give the same result when
repeated.

    python tests/fuzz/compute_fuzz.py [libFuzzer options] [corpus dirs]   (see scripts/fuzz.sh)

`check_one(data)` is the whole test for one input (its first byte picks the entry point), so
saved findings replay without atheris (tests/python/test_fuzz_regressions.py).
"""

from __future__ import annotations

import math
import struct
import sys

import pyarrow as pa

import vorel_factor._vorel_factor as m


class Bytes:
    """Draws choices from the input bytes (zero once they run out), like atheris'
    FuzzedDataProvider but available without atheris."""

    def __init__(self, data: bytes):
        self.data = data
        self.at = 0

    def byte(self) -> int:
        if self.at >= len(self.data):
            return 0
        self.at += 1
        return self.data[self.at - 1]

    def int(self, lo: int, hi: int) -> int:
        span = hi - lo + 1
        value = self.byte() | (self.byte() << 8) if span > 256 else self.byte()
        return lo + value % span

    def pick(self, items):
        return items[self.int(0, len(items) - 1)]

    def chance(self, one_in: int) -> bool:
        return self.int(0, one_in - 1) == 0

    def text(self, limit: int) -> str:
        n = self.int(0, limit)
        raw = bytes(self.byte() for _ in range(n))
        return raw.decode("utf-8", "replace")


SYMBOLS = ["a", "A", "b", "aapl", "AAPL", "", "é", "É", "s\x00x", "c"]
FIELD_NAMES = ["close", "open", "volume", "Close", "x", "dt2", "成交量"]
NUMBERS = [0.0, 1.0, -1.0, 1.5, 100.0, 99.5, math.nan, math.inf, -math.inf, 1e308, -1e308,
           5e-324, 1e10, 1e16, -0.0, 2.0**53, 1e-300]
WINDOWS = ["0", "1", "2", "3", "5", "20", "-1", "2147483647", "2147483648", "1e10", "0.5",
           "nan", "inf"]
STRINGS = ["'a'", "'A'", "'AAPL'", "'b'", "'zz'", "'D'", "'5min'", "'W-FRI'", "'M'", "'sum'",
           "'mean'", "'last'", "'x'", "''"]
UNITS = ["s", "ms", "us", "ns"]
TICKS = [0, 1, 2, 3, 60, 86_400, 10**9, -1, 2**62, -(2**62), 10**11, 2**63 - 1, -(2**63)]

_operators: list[str] | None = None


def operators() -> list[str]:
    global _operators
    if _operators is None:
        builtin = ["Mean", "Sum", "Std", "Var", "Max", "Min", "Count", "Rank", "Med", "Quantile",
                   "Skew", "Kurt", "Mad", "IdxMax", "IdxMin", "Slope", "Rsquare", "Resi", "WMA",
                   "EMA", "Corr", "Cov", "Ref", "Delta", "Abs", "Log", "Sign", "If", "Greater",
                   "Less", "CSRank", "CSMean", "CSStd", "CSZscore", "CSScale", "CSMedian",
                   "CSSkew", "CSKurt", "TResample", "ChangeInstrument", "Mask", "Feature",
                   "Rolling", "Power"]
        _operators = builtin + sorted(o["name"] for o in m.get_operators())
    return _operators


def formula(b: Bytes, depth: int = 0) -> str:
    kind = b.int(0, 9) if depth < 4 else b.int(0, 2)
    if kind == 0:
        return "$" + b.pick(FIELD_NAMES)
    if kind == 1:
        return b.pick(WINDOWS + ["1.5", "-2", "true"])
    if kind == 2:
        return "$" + b.pick(FIELD_NAMES[:3])
    if kind == 3:
        op = b.pick(["+", "-", "*", "/", "**", ">", "<=", "==", "&", "|"])
        return f"({formula(b, depth + 1)} {op} {formula(b, depth + 1)})"
    if kind == 4:
        return b.pick(["-", "~", "+"]) + formula(b, depth + 1)
    if kind == 9 and depth == 0:
        return b.text(60)  # raw text now and then
    name = b.pick(operators())
    args = []
    for _ in range(b.int(0, 4)):
        args.append(b.pick(STRINGS) if b.chance(4) else
                    b.pick(WINDOWS) if b.chance(2) else formula(b, depth + 1))
    return f"{name}({', '.join(args)})"


def column(b: Bytes, rows: int) -> pa.Array:
    kind = b.int(0, 6)
    nulls = b.chance(3)
    values = [None if nulls and b.chance(4) else b.pick(NUMBERS) for _ in range(rows)]
    if kind <= 2:
        return pa.array(values, pa.float64())
    if kind == 3:
        return pa.array(values, pa.float32())
    ints = [None if v is None or not math.isfinite(v) or abs(v) > 2**62 else int(v)
            for v in values]
    if kind == 4:
        return pa.array(ints, pa.int64())
    if kind == 5:
        return pa.array([None if v is None else abs(v) for v in ints], pa.uint64())
    return pa.array([None if v is None else str(v) for v in values], pa.string())


def table(b: Bytes) -> pa.Table:
    rows = b.int(0, 12)
    n_symbols = b.int(1, len(SYMBOLS))
    symbols = [SYMBOLS[b.int(0, n_symbols - 1)] for _ in range(rows)]
    unit = b.pick(UNITS)
    ticks = [b.pick(TICKS) if b.chance(8) else b.int(0, 5) for _ in range(rows)]
    tz = "UTC" if b.chance(4) else None
    columns = {"dt": pa.array(ticks, pa.timestamp(unit, tz)), "symbol": pa.array(symbols)}
    for _ in range(b.int(0, 3)):
        columns[b.pick(FIELD_NAMES)] = column(b, rows)
    t = pa.table(columns)
    if b.chance(3) and rows > 1:  # offsets and several batches, some of them empty
        cut = b.int(0, rows)
        batches = t.to_batches()
        pieces = [t.slice(0, cut), t.slice(cut, 0), t.slice(cut)]
        t = pa.concat_tables(pieces) if batches else t
    return t


def same(a: pa.ChunkedArray, b: pa.ChunkedArray) -> bool:
    """Equal bit for bit (NaN payloads and NaT included)."""
    if pa.types.is_dictionary(a.type):
        return a.to_pylist() == b.to_pylist()
    return _bits(a) == _bits(b)


def _bits(column: pa.ChunkedArray) -> bytes:
    array = column.combine_chunks()
    width = array.type.bit_width // 8
    return array.buffers()[1].to_pybytes()[array.offset * width:(array.offset + len(array)) * width]


def check_compute(data: bytes) -> None:
    b = Bytes(data)
    try:
        t = table(b)
    except (pa.ArrowInvalid, pa.ArrowTypeError, OverflowError, ValueError):
        return  # a table pyarrow itself will not build
    formulas = [formula(b) for _ in range(b.int(1, 3))]
    names = [f"f{i}" for i in range(len(formulas))] if b.chance(2) else None
    fill = b.pick([None, 0.0, math.nan, -1]) if b.chance(3) else None
    try:
        out = m._compute_arrow(t, formulas, names, fill)
    except m.VorelFactorError:
        return
    except ValueError as e:
        if str(e) != "empty input":
            raise
        return
    assert out.num_rows == t.num_rows, (out.num_rows, t.num_rows)
    assert out.column_names[:2] == ["dt", "symbol"]
    assert out.num_columns == 2 + len(formulas)
    for i in range(2, out.num_columns):
        assert out.schema.field(i).type == pa.float64()
    again = m._compute_arrow(t, formulas, names, fill)
    for i in range(out.num_columns):
        assert same(out.column(i), again.column(i)), formulas


LABELS = ["Ref($close, -1) / $close - 1", "$close", "$open", "Ref($close, -2)", "$volume"]


BOUNDS = [None, "1970-01-01", "1970-01-01 00:00:03", "2020-01-01", "0001-01-01", "9999-12-31",
          "1969-12-31 23:59:59", "2020/01/01", "", "x", "1970-01-02"]


def segments(b: Bytes) -> dict | None:
    if b.chance(2):
        return None
    return {b.pick(["s0", "total_summary", "", "s1", "é"]): [b.pick(BOUNDS), b.pick(BOUNDS)]
            for _ in range(b.int(0, 3))}


def check_analysis(b: Bytes, t: pa.Table) -> None:
    factor = formula(b)
    label = b.pick(LABELS) if b.chance(2) else formula(b)
    groups = b.pick([2, 3, 5, 10, 1, 0, 1000])
    kwargs = dict(dropna=b.chance(2), ann_factor=b.pick([252.0, 1.0, 0.0, math.nan, 1e300]),
                  winsor=b.pick([0.0, 0.1, 0.49, 0.5, -0.1, math.nan]), groups=groups,
                  segments=segments(b))
    try:
        out = m._analyze_ic_arrow(t, factor, label, **kwargs)
    except (m.VorelFactorError, ValueError, OverflowError):
        return
    atomic = out["atomic"]
    lengths = {len(v) for v in atomic.values()}
    assert len(lengths) <= 1, {k: len(v) for k, v in atomic.items()}
    assert out["summaries"] and out["summaries"][0]["segment"] == "total_summary"
    again = m._analyze_ic_arrow(t, factor, label, **kwargs)
    assert repr(again) == repr(out), factor


ALIAS_BODIES = ["x / Mean(x, n) - 1", "x + x", "Mean(x, n)", "F(x)", "Self(x)", "x * 1e-3",
                "$close", "m = Mean(x, 3)\nx / m", "(x", "'x'", "CSRank(x)", "e + 1e-3"]
ALIAS_SIGNATURES = ["Dev(x, n)", "Dbl(x)", "F(x)", "Self(x)", "Mean(x)", "ns.G(x, y)",
                    "H()", "Bad(x, x)", "(x)", "close(x)", "K(close)", "E(e)"]


def check_aliases(b: Bytes, t: pa.Table) -> None:
    aliases = {b.pick(ALIAS_SIGNATURES): b.pick(ALIAS_BODIES) for _ in range(b.int(1, 4))}
    if b.chance(4):
        aliases[b.text(20)] = b.text(20)
    calls = ["Dev($close, 5)", "Dbl($open)", "F(1)", "Self(2)", "Mean($close)", "ns.G($a, 2)",
             "H()", "K($close)", "E(2)", "Dev(Dbl($close), 3)", "dev ( $close , 2 )"]
    formulas = [b.pick(calls) if b.chance(2) else formula(b) for _ in range(b.int(1, 3))]
    infos = m._inspect_formulas(formulas, aliases)
    assert len(infos) == len(formulas)
    try:
        out = m._compute_arrow_aliased(t, formulas, aliases)
    except (m.VorelFactorError, OverflowError):
        return
    except ValueError as e:
        if str(e) != "empty input":
            raise
        return
    assert out.num_columns == 2 + len(formulas)
    for info, f in zip(infos, formulas):
        assert info["error"] is None, (f, aliases, info)


def batch(b: Bytes, t: pa.Table) -> pa.RecordBatch:
    """The table as the utils functions read it: dt as int64, symbol, float64 factor and price."""
    rows = t.num_rows
    ticks = t.column("dt").cast(pa.int64()).to_pylist()
    if b.chance(2):  # sorted, as most callers hand it
        order = sorted(range(rows), key=lambda i: (ticks[i], t.column("symbol")[i].as_py()))
        t = t.take(order)
        ticks = [ticks[i] for i in order]
    symbols = t.column("symbol").combine_chunks()
    if b.chance(4):
        symbols = symbols.dictionary_encode()
    values = lambda: pa.array([b.pick(NUMBERS) for _ in range(rows)], pa.float64())
    signal = pa.array([float(b.int(-2, 2)) if not b.chance(6) else math.nan
                       for _ in range(rows)], pa.float64())
    return pa.RecordBatch.from_arrays(
        [pa.array(ticks, pa.int64()), symbols, values(), values(), signal],
        names=["dt", "symbol", "factor", "price", "signal"])


TS_NORM_METHODS = ["sma", "ema", "wma", "dema", "tema", "trima", "kama", "mama", "t3",
                   "linear_slope", "double_sma", "triple_sma", "single_sma_norm",
                   "single_ema_norm", "single_wma_norm", "linear_r2_norm", "mid_norm",
                   "boll_norm", "boll_reverse_norm", "mms_norm", "rsi_reverse_norm",
                   "tanh_norm", "rank_norm"]
TS_NORM_PARAMS = ["n", "m", "m1", "m2", "m3", "timeperiod", "window", "k", "vfactor",
                  "fastlimit", "slowlimit", "rsi_upper", "rsi_lower", "rsi_exit"]


def ts_norm_methods(b: Bytes) -> list:
    items = []
    for _ in range(b.int(0, 3) if b.chance(8) else b.int(1, 3)):
        params = {}
        for _ in range(b.int(0, 3)):
            name = b.pick(TS_NORM_PARAMS)
            params[name] = b.pick([0, 1, 2, 3, 5, 20, 100001, 2**64 - 1]) if b.chance(2) else \
                b.pick([0.0, 0.05, 0.5, 0.99, 1.0, 2.0, 70.0, -1.0, math.nan, math.inf])
        items.append({"method": b.pick(TS_NORM_METHODS), "params": params})
    return items


def check_utils(b: Bytes, t: pa.Table) -> None:
    if t.num_rows == 0 or b.chance(8):
        rb = pa.RecordBatch.from_arrays(
            [pa.array([], pa.int64()), pa.array([], pa.string()), pa.array([], pa.float64()),
             pa.array([], pa.float64()), pa.array([], pa.float64())],
            names=["dt", "symbol", "factor", "price", "signal"])
    else:
        rb = batch(b, t)
    u = m.utils
    which = b.int(0, 3)
    if which == 0:
        call = lambda: u.ts_norm(rb, "factor", methods)[0]
        methods = ts_norm_methods(b)
    elif which == 1:
        args = (b.pick([0.0, 0.2, 0.5, 1.0, -0.1, math.nan]), b.pick([0.0, 0.2, 0.5, 1.0, 2.0]),
                b.pick(["equal", "rank_weighted"]))
        call = lambda: u.cs_sorting_weights(rb, "factor", *args)
    elif which == 2:
        args = (b.pick([1, 2, 20, 0, 2**63]), b.pick([500.0, 0.0, 1.0, -100.0, math.inf, math.nan]))
        call = lambda: u.event_driven_weights(rb, "signal", "price", *args)
    else:
        args = (b.pick(["zscore", "rank", "minmax"]), b.pick([1.0, 0.0, 2.0, 1e308, math.nan]),
                b.chance(2), b.pick([1.0, 0.1, 0.0, math.inf]), b.pick([0.0, 0.01, 1.0]))
        call = lambda: u.direct_exposure_weights(rb, "factor", *args)
    try:
        out = call()
    except (ValueError, TypeError, OverflowError):
        return
    assert len(out) == rb.num_rows and out.type == pa.float64() and out.null_count == 0
    again = call()
    assert same(pa.chunked_array([out]), pa.chunked_array([again])), which


def check_one(data: bytes) -> None:
    """The first byte picks the entry point; the rest drives it."""
    if not data:
        return
    which, data = data[0] % 4, data[1:]
    if which == 0:
        check_compute(data)
        return
    b = Bytes(data)
    try:
        t = table(b)
    except (pa.ArrowInvalid, pa.ArrowTypeError, OverflowError, ValueError):
        return
    (check_analysis, check_aliases, check_utils)[which - 1](b, t)


def main() -> None:
    import atheris

    # Coverage of the input generator's branches guides the search through table and formula
    # shapes (the native module itself is not instrumented).
    g = globals()
    for name in ("formula", "column", "table", "check_compute", "check_analysis", "check_aliases",
                 "batch", "ts_norm_methods", "check_utils", "check_one"):
        g[name] = atheris.instrument_func(g[name])
    for first in range(4):  # first-call imports and the worker pool, before the clock starts
        check_one(bytes([first]) + bytes(64))
    atheris.Setup(sys.argv, g["check_one"])
    atheris.Fuzz()


if __name__ == "__main__":
    main()
