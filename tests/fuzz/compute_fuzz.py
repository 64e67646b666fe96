"""atheris target over `_compute_arrow`: random formulas over small random tables (column
types, nulls, NaN and infinities, extreme values, slices and empty batches, symbols and fields
that differ only in case, every timestamp unit). The call must return a well-formed table or
raise one of the module's documented exceptions, and give the same result when repeated.

    python tests/fuzz/compute_fuzz.py [libFuzzer options] [corpus dirs]   (see scripts/fuzz.sh)

`check_one(data)` is the whole test for one input, so saved findings replay without atheris
(tests/python/test_fuzz_regressions.py).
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


def check_one(data: bytes) -> None:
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


def main() -> None:
    import atheris

    # Coverage of the input generator's branches guides the search through table and formula
    # shapes (the native module itself is not instrumented).
    g = globals()
    for name in ("formula", "column", "table", "check_one"):
        g[name] = atheris.instrument_func(g[name])
    check_one(bytes(64))  # first-call imports and the worker pool, before the clock starts
    atheris.Setup(sys.argv, g["check_one"])
    atheris.Fuzz()


if __name__ == "__main__":
    main()
