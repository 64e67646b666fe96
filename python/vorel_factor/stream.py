"""Live factors: `Plan.stream(history)` and the `Stream` it returns.

    >>> import vorel_factor as vf
    >>> plan = vf.compile({"rev": "CSRank(-Delta($close, 5))", "vol": "Std($close, 20)"})
    >>> stream = plan.stream(history)          # the panel so far
    >>> rows = stream.update(todays_bars)      # the factor rows of the new bars

The rows `update` returns are, bit for bit, the rows `plan.compute` returns for those bars on
the history with the new bars appended, for every operator: windows whose running sums carry
the rounding of every row since the instrument's first, exponential averages, indicators with
unstable periods, resampling buckets, event states, expanding statistics and cross-sections
over each date's instruments (root, nested, group) all see the same rows batch evaluation sees.
To that end a stream keeps, per instrument, the rows of the fields its formulas read (its
memory is `nbytes`), and an update evaluates the plan over them with the new bars.

A stream is saved to a file with `save` and continued from it with `Stream.load`; the file holds
the formulas' texts and the kept rows (Arrow IPC), behind a magic, a version and a checksum.
Updates of one stream from several threads are refused, not queued: `update` raises
`StreamBusyError` while another thread is updating the same stream.
"""

from __future__ import annotations

import hashlib
import io
import json
import os
import re
import struct
import threading
from typing import Any

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc

from . import _checks
from ._io import DATE_COLUMN, SYMBOL_COLUMN, convert_output, prepare_keys

__all__ = ["Stream", "StreamBusyError", "StreamFileError"]

# The file: magic, format version (u32 little-endian), header length (u64), the JSON header,
# the Arrow IPC stream of the kept rows, then the SHA-256 of everything before it.
_MAGIC = b"VFSTREAM"
_VERSION = 1
_PREFIX = struct.Struct("<8sIQ")
_DIGEST = 32


class StreamBusyError(RuntimeError):
    """Raised by `Stream.update` / `Stream.save` while another thread is updating the stream."""


class StreamFileError(ValueError):
    """Raised by `Stream.load` for a file that is not a stream file, is of an unknown version,
    or is truncated or corrupt."""


class Stream:
    """A plan's factors kept up to date bar by bar; made by `Plan.stream(history)`.

    update(bars): the factor rows of the new bars, as `compute` returns them on the history
        with the bars appended (instrument blocks in symbol order, each in time order).
    save(path) / Stream.load(path): a file that continues the stream bit for bit.
    plan: the compiled plan; keep: "window" when every formula reads a fixed window of rows
        (the stream then keeps only each instrument's last `window` rows), else "all";
    instruments: the instruments seen, sorted; last: per instrument its last bar's time;
    rows / nbytes: the rows kept and their memory.
    """

    def __init__(self, plan, history: Any, *, fill_na: float | None = None,
                 allow_lookahead: bool = False, keep: str = "window") -> None:
        if fill_na is not None and not isinstance(fill_na, (int, float)):
            raise TypeError(f"fill_na must be a number or None, not {type(fill_na).__name__}")
        if keep not in ("window", "all"):
            raise ValueError(f"keep must be 'window' or 'all', not {keep!r}")
        table, symbol_type = prepare_keys(history)
        _checks.check_fields(plan.formulas, plan.infos, table.schema)
        if not allow_lookahead:
            _checks.warn_lookahead(plan.formulas, plan.infos, stacklevel=4)
        table = _keys_present(table, "history")
        table = table.select([DATE_COLUMN, SYMBOL_COLUMN] + plan.fields)
        # Rows kept in time order within each instrument: "after the last bar" then means after
        # the last row, and appended bars extend each instrument's rows in order.
        table = table.sort_by([(SYMBOL_COLUMN, "ascending"), (DATE_COLUMN, "ascending")])
        self._configure(plan, None if fill_na is None else float(fill_na),
                        bool(allow_lookahead), keep, symbol_type)
        self._set(table.combine_chunks(), None)
        if self.window is not None:
            self._rows = self._rows.take(_ranges(*_blocks(self._counts), self.window))
            self._counts = np.minimum(self._counts, self.window)

    def _configure(self, plan, fill_na, allow_lookahead, keep, symbol_type) -> None:
        self.plan = plan
        self.fill_na = fill_na
        self.allow_lookahead = allow_lookahead
        self._symbol_type = symbol_type
        self._lock = threading.Lock()
        # Formulas that read a fixed window of rows are evaluated over the last rows of the
        # instruments updated; the others over everything kept.
        windowed = _windowed(plan)
        self._fast = _subplan(plan, windowed, True)
        self._slow = _subplan(plan, windowed, False)
        self._fast_window = 0 if self._fast is None else self._fast[0].lookback
        self._fast_cross = self._fast is not None and any(
            op is not None for op in self._fast[0].root_cross_sections)
        self.keep = "window" if keep == "window" and self._slow is None else "all"
        self.window = self._fast_window if self.keep == "window" else None

    def _set(self, table: pa.Table, last: dict[str, int] | None) -> None:
        """Keeps `table` (sorted by symbol, then time) and its instruments' blocks; `last`
        (ticks) for instruments that may keep no rows."""
        self._rows = table
        codes = table.column(SYMBOL_COLUMN).dictionary_encode().combine_chunks()
        indices = codes.indices.to_numpy()
        starts = np.flatnonzero(np.concatenate(([True], indices[1:] != indices[:-1]))) \
            if len(indices) else np.zeros(0, np.int64)
        ends = np.append(starts[1:], len(indices)).astype(np.int64)
        symbols = codes.dictionary.take(pa.array(indices[starts])).to_pylist()
        ticks = table.column(DATE_COLUMN).cast(pa.int64()).to_numpy()
        self._last = dict(last or {})
        self._last.update(zip(symbols, ticks[ends - 1].tolist()))
        self._symbols = np.array(symbols, dtype=object)
        self._counts = (ends - starts).astype(np.int64)

    # ---------------------------------------------------------------- what a stream holds

    @property
    def instruments(self) -> list[str]:
        return sorted(self._last)

    @property
    def last(self) -> dict[str, Any]:
        dt_type = self._rows.schema.field(DATE_COLUMN).type
        return {s: pa.scalar(v, pa.int64()).cast(dt_type).as_py()
                for s, v in sorted(self._last.items())}

    @property
    def rows(self) -> int:
        return self._rows.num_rows

    @property
    def nbytes(self) -> int:
        return self._rows.nbytes

    def __repr__(self) -> str:
        return (f"Stream({len(self.plan.formulas)} formula(s), {len(self._last)} instrument(s), "
                f"keep={self.keep!r}, {self.rows} row(s) kept, {self.nbytes} bytes)")

    # ---------------------------------------------------------------- updating

    def update(self, bars: Any, output: str = "pyarrow"):
        """Appends new bars (a pyarrow Table, pandas or polars frame: `dt`, `symbol` and the
        fields the formulas read; one or more rows per instrument, one or more dates) and
        returns their factor rows.

        Every bar must be later than its instrument's last one (in the history or an earlier
        update) and an instrument's bars within one call distinct in time; otherwise ValueError
        and the stream is unchanged, as it is after any error. New instruments may appear and
        instruments may be missing. A stream that keeps only windows (keep="window") and holds
        a cross-section also refuses a bar dated at or before the latest date it has seen: the
        cross-section at that date would need rows it no longer keeps. Runs on the engine's
        worker pool; other Python threads keep running meanwhile, but another update of this
        stream is refused (StreamBusyError)."""
        if output not in ("pyarrow", "pandas", "polars"):
            raise ValueError(f"output must be one of 'pyarrow', 'pandas', 'polars', not {output!r}")
        if not self._lock.acquire(blocking=False):
            raise StreamBusyError("this stream is being updated by another thread; updates of "
                                  "one stream run one at a time: wait for it, or use a lock")
        try:
            table = self._bars(bars)
            if table.num_rows == 0:
                return convert_output(self._empty_result(), output)
            result = self._update(table)
        finally:
            self._lock.release()
        return convert_output(result, output)

    def _update(self, bars: pa.Table) -> pa.Table:
        ticks = bars.column(DATE_COLUMN).cast(pa.int64()).to_numpy()
        latest = max(self._last.values(), default=None)
        late = latest is not None and int(ticks.min()) <= latest
        if late and self._fast_cross and self.keep == "window":
            k = int(np.argmin(ticks))
            raise ValueError(
                f"bar of {bars.column(SYMBOL_COLUMN)[k].as_py()!r} at {_when(bars, k)} is not "
                f"after the latest date of the stream ({_when(self._rows, None, latest)}): its "
                "cross-section would hold rows of other instruments that a stream keeping only "
                "windows no longer has; make the stream with keep='all' to take such bars; the "
                "stream is unchanged")
        merged = _Merged(self, bars)
        parts = []
        if self._fast is not None:
            plan, columns = self._fast
            if late and self._fast_cross:
                panel = merged.table
            else:
                panel = merged.table.take(merged.tails(self._fast_window))
            parts.append((columns, self._evaluate(plan, panel)))
        if self._slow is not None:
            plan, columns = self._slow
            parts.append((columns, self._evaluate(plan, merged.table)))
        result = _assemble(self.plan, parts)
        # Nothing is changed before every evaluation has succeeded.
        if self.window is not None:
            merged.trim(self.window)
        self._rows, self._symbols, self._counts = merged.table, merged.symbols, merged.counts
        self._last.update(merged.last)
        return result

    def _evaluate(self, plan, panel: pa.Table) -> pa.Table:
        result = plan._run(panel, self._symbol_type, self.fill_na, "pyarrow", False, False, True,
                           None, stacklevel=5)
        return _new_rows(result, self._last)

    def _empty_result(self) -> pa.Table:
        symbol_type = self._symbol_type if pa.types.is_integer(self._symbol_type) else pa.string()
        fields = [pa.field(DATE_COLUMN, self._rows.schema.field(DATE_COLUMN).type, False),
                  pa.field(SYMBOL_COLUMN, symbol_type)]
        fields += [pa.field(c, pa.float64()) for c in self.plan.columns]
        return pa.schema(fields).empty_table()

    def _bars(self, bars: Any) -> pa.Table:
        """The new bars checked and cast to the kept rows' schema, sorted like them."""
        table, _ = prepare_keys(bars)
        missing = [f for f in self.plan.fields if f not in table.column_names]
        if missing:
            raise ValueError(f"bars have no column {', '.join(map(repr, missing))}, which the "
                             "formulas read")
        table = _keys_present(table, "bars").select(self._rows.column_names)
        schema = self._rows.schema
        want, have = schema.field(DATE_COLUMN).type, table.schema.field(DATE_COLUMN).type
        if getattr(want, "tz", None) != getattr(have, "tz", None):
            raise ValueError(f"bars' dt is {have}, the stream's is {want}: give the bars the "
                             "history's time zone")
        try:
            table = table.cast(schema, safe=True)
        except (pa.ArrowInvalid, pa.ArrowNotImplementedError) as e:
            raise ValueError(f"bars do not convert to the stream's columns ({schema}): {e}") \
                from None
        table = table.sort_by([(SYMBOL_COLUMN, "ascending"), (DATE_COLUMN, "ascending")])
        if table.num_rows == 0:
            return table
        symbols = table.column(SYMBOL_COLUMN).to_numpy(zero_copy_only=False)
        ticks = table.column(DATE_COLUMN).cast(pa.int64()).to_numpy()
        same = symbols[1:] == symbols[:-1]
        repeated = np.flatnonzero(same & (ticks[1:] <= ticks[:-1]))
        if repeated.size:
            k = int(repeated[0]) + 1
            raise ValueError(f"bars hold instrument {symbols[k]!r} twice at "
                             f"{_when(table, k)}; the stream is unchanged")
        first = np.flatnonzero(np.concatenate(([True], ~same)))
        for k in first:
            before = self._last.get(symbols[k])
            if before is not None and ticks[k] <= before:
                raise ValueError(
                    f"bar of {symbols[k]!r} at {_when(table, k)} is not after its last bar "
                    f"({_when(self._rows, None, before)}); bars must be later than an "
                    "instrument's last one; the stream is unchanged")
        return table

    # ---------------------------------------------------------------- saving

    def save(self, path: str | os.PathLike[str]) -> None:
        """Writes the stream to `path` (replaced atomically); `Stream.load` continues it."""
        if not self._lock.acquire(blocking=False):
            raise StreamBusyError("this stream is being updated by another thread; save it "
                                  "after the update")
        try:
            header = json.dumps({
                "formulas": self.plan.formulas, "names": self.plan.names,
                "aliases": self.plan.aliases, "fill_na": self.fill_na,
                "allow_lookahead": self.allow_lookahead,
                "symbol_type": str(self._symbol_type), "keep": self.keep,
                "last": self._last,
            }).encode()
            sink = io.BytesIO()
            with pa.ipc.new_stream(sink, self._rows.schema) as writer:
                writer.write_table(self._rows)
            body = _PREFIX.pack(_MAGIC, _VERSION, len(header)) + header + sink.getvalue()
        finally:
            self._lock.release()
        body += hashlib.sha256(body).digest()
        tmp = f"{os.fspath(path)}.tmp{os.getpid()}"
        with open(tmp, "wb") as f:
            f.write(body)
        os.replace(tmp, path)

    @classmethod
    def load(cls, path: str | os.PathLike[str]) -> Stream:
        """Reads a stream written by `save`. A file that is not one, of another version,
        truncated or corrupt raises StreamFileError; nothing in it is executed."""
        with open(path, "rb") as f:
            data = f.read()
        name = os.fspath(path)
        if len(data) < len(_MAGIC) or data[:len(_MAGIC)] != _MAGIC:
            raise StreamFileError(f"'{name}' is not a vorel_factor stream file")
        if len(data) < _PREFIX.size + _DIGEST:
            raise StreamFileError(f"stream file '{name}' is truncated")
        _, version, header_size = _PREFIX.unpack_from(data)
        if version != _VERSION:
            raise StreamFileError(f"stream file '{name}' has format version {version}; this "
                                  f"vorel_factor reads version {_VERSION}")
        body, digest = data[:-_DIGEST], data[-_DIGEST:]
        if _PREFIX.size + header_size > len(body) or hashlib.sha256(body).digest() != digest:
            raise StreamFileError(f"stream file '{name}' is truncated or corrupt (checksum "
                                  "mismatch)")
        try:
            header = json.loads(body[_PREFIX.size:_PREFIX.size + header_size])
            rows = pa.ipc.open_stream(body[_PREFIX.size + header_size:]).read_all()
            rows.validate(full=True)
        except (ValueError, pa.ArrowException) as e:
            raise StreamFileError(f"stream file '{name}' is corrupt: {e}") from None
        from .plan import Plan

        try:
            symbol_type = pa.type_for_alias(header["symbol_type"])
            last = {str(k): int(v) for k, v in header["last"].items()}
            plan = Plan(header["formulas"], header["names"], header["aliases"])
            stream = cls.__new__(cls)
            stream._configure(plan, header["fill_na"], header["allow_lookahead"], header["keep"],
                              symbol_type)
        except (ValueError, TypeError, KeyError, AttributeError) as e:
            raise StreamFileError(f"stream file '{name}' is corrupt: {e}") from None
        expected = [DATE_COLUMN, SYMBOL_COLUMN] + plan.fields
        if rows.column_names != expected:
            raise StreamFileError(f"stream file '{name}' is corrupt: its columns "
                                  f"{rows.column_names} are not {expected}")
        stream._set(rows.combine_chunks(), last)
        return stream


def _keys_present(table: pa.Table, what: str) -> pa.Table:
    for name in (DATE_COLUMN, SYMBOL_COLUMN):
        column = table.column(name)
        if column.null_count:
            row = pc.index(pc.is_null(column), True).as_py()
            raise ValueError(f"{what}: column '{name}' holds a null at row {row}")
    return table


def _when(table: pa.Table, row: int | None, ticks: int | None = None) -> str:
    dt_type = table.schema.field(DATE_COLUMN).type
    value = table.column(DATE_COLUMN)[row] if row is not None else \
        pa.scalar(ticks, pa.int64()).cast(dt_type)
    return str(value.as_py())


def _new_rows(result: pa.Table, last: dict[str, int]) -> pa.Table:
    """The rows of `result` later than their instrument's last kept bar (all rows of a new
    instrument): the new bars' rows, in the result's order."""
    symbols = result.column(SYMBOL_COLUMN)
    known = pa.array(list(last), pa.string())
    limits = np.array(list(last.values()) + [np.iinfo(np.int64).min], np.int64)
    where = pc.index_in(symbols.cast(pa.string()), value_set=known).fill_null(len(last))
    ticks = result.column(DATE_COLUMN).cast(pa.int64()).to_numpy()
    keep = ticks > limits[where.to_numpy()]
    return result.filter(pa.array(keep))


# ---------------------------------------------------------------- formulas of fixed windows

# Operators whose value at a row is a function of the last rows of their inputs only, computed
# the same way wherever the series starts: element-wise steps, shifts, and windows rebuilt
# from their values (extrema, order statistics, counts, per-window statistics). Running sums,
# exponential averages, regressions, indicators, resampling, events and switches between
# instruments carry state from the instrument's first row and are not among them.
_ELEMENTWISE = frozenset(name.lower() for name in (
    "Add", "Sub", "Mul", "Div", "Power", "Abs", "Log", "Log1p", "Exp", "Sign", "Sqrt", "Gt",
    "Ge", "Lt", "Le", "Eq", "Ne", "Greater", "Less", "And", "Or", "Not", "If"))
# Those with a window (or period) as their second argument: a window of 0 spans the whole
# series and a period of 0 reads its first row, so only a positive integer written out counts.
_WINDOWS = frozenset(name.lower() for name in (
    "Max", "Min", "Count", "Rank", "Med", "Quantile", "Mad", "IdxMax", "IdxMin", "WMA", "Ref",
    "Delta"))
# Cross-sections of one date, allowed at a formula's root (over each new date's instruments).
_ROOT_CROSS_SECTIONS = frozenset(name.lower() for name in (
    "CSRank", "CSZscore", "CSMean", "CSStd", "CSMedian", "CSSkew", "CSKurt", "CSScale"))
_NAME = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")
_POSITIVE = re.compile(r"\s*0*[1-9][0-9]*\s*")
_KEYWORD = re.compile(r"\s*[A-Za-z_][A-Za-z0-9_]*\s*=(?!=)")


def _calls(formula: str):
    """(operator name, [argument texts]) of every call in a formula, outermost first; None
    when the text does not split cleanly (the formula then counts as not windowed)."""
    out = []
    i, n = 0, len(formula)
    while i < n:
        c = formula[i]
        if c in "'\"":
            end = formula.find(c, i + 1)
            if end < 0:
                return None
            i = end + 1
            continue
        m = _NAME.match(formula, i)
        if m is None or (i > 0 and (formula[i - 1].isalnum() or formula[i - 1] in "_$.")):
            i += 1
            continue
        j = m.end()
        while j < n and formula[j].isspace():
            j += 1
        if j >= n or formula[j] != "(":
            i = m.end()
            continue
        args, depth, start, k, quote = [], 0, j + 1, j, None
        while k < n:
            ch = formula[k]
            if quote:
                quote = None if ch == quote else quote
            elif ch in "'\"":
                quote = ch
            elif ch == "(":
                depth += 1
            elif ch == ")":
                depth -= 1
                if depth == 0:
                    args.append(formula[start:k])
                    break
            elif ch == "," and depth == 1:
                args.append(formula[start:k])
                start = k + 1
            k += 1
        else:
            return None
        out.append((m.group(0).lower(), args))
        i = m.end()
    return out


def _windowed(plan) -> list[bool]:
    """Per formula, whether its rows at the end of a series depend only on the last `lookback`
    rows of the instrument (and, at the root, on the other instruments of the same date)."""
    if plan.aliases:
        return [False] * len(plan.formulas)
    out = []
    for formula, info in zip(plan.formulas, plan.infos):
        calls = _calls(formula)
        ok = calls is not None and info["lookahead"] <= 0 and not info.get("resample")
        for name, args in calls or ():
            if name in _WINDOWS:
                ok = ok and len(args) >= 2 and _POSITIVE.fullmatch(args[1]) is not None \
                    and not any(_KEYWORD.match(a) for a in args)
            elif name not in _ELEMENTWISE and name not in _ROOT_CROSS_SECTIONS:
                ok = False
        if ok and any(name in _ROOT_CROSS_SECTIONS for name, _ in calls):
            from .plan import Plan

            ok = Plan([formula], None, None).levels == 0  # no cross-section below the root
        out.append(ok)
    return out


def _subplan(plan, windowed: list[bool], which: bool):
    """The plan of the formulas with windowed == which, and their positions, or None."""
    from .plan import Plan

    picked = [k for k, w in enumerate(windowed) if w == which]
    if not picked:
        return None
    if len(picked) == len(plan.formulas):
        return plan, picked
    columns = plan.columns
    return Plan([plan.formulas[k] for k in picked], [columns[k] for k in picked],
                plan.aliases), picked


def _assemble(plan, parts) -> pa.Table:
    """The result columns of the sub-plans in the plan's order (their rows are the same)."""
    if len(parts) == 1:
        return parts[0][1]
    first = parts[0][1]
    columns = [None] * len(plan.formulas)
    for positions, table in parts:
        for k, position in enumerate(positions):
            columns[position] = table.column(2 + k)
    fields = [first.schema.field(0), first.schema.field(1)]
    fields += [pa.field(name, pa.float64()) for name in plan.columns]
    return pa.Table.from_arrays([first.column(0), first.column(1)] + columns,
                                schema=pa.schema(fields))


# ---------------------------------------------------------------- instrument blocks


def _blocks(counts: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    ends = np.cumsum(counts)
    return ends - counts, ends


def _ranges(starts: np.ndarray, ends: np.ndarray, keep: int) -> pa.Array:
    """Row indices of the last `keep` rows of every block [start, end)."""
    lows = np.maximum(starts, ends - keep)
    sizes = ends - lows
    first = np.cumsum(sizes) - sizes
    return pa.array(np.arange(int(sizes.sum()), dtype=np.int64) - np.repeat(first - lows, sizes))


class _Merged:
    """The kept rows with new bars (sorted by symbol, then time) placed after their
    instrument's rows: the panel stays sorted by symbol, then time (the layout
    `compute(..., sort=True)` reads), so that no result depends on how bars were batched."""

    def __init__(self, stream: Stream, bars: pa.Table) -> None:
        held = stream._rows.num_rows
        symbols = bars.column(SYMBOL_COLUMN).to_numpy(zero_copy_only=False).astype(object)
        names, first, sizes = np.unique(symbols, return_index=True, return_counts=True)
        ticks = bars.column(DATE_COLUMN).cast(pa.int64()).to_numpy()
        self.last = dict(zip(names.tolist(), ticks[first + sizes - 1].tolist()))
        old = stream._symbols
        block = np.searchsorted(old, names)
        known = np.zeros(len(names), bool)
        inside = block < len(old)
        known[inside] = old[block[inside]] == names[inside]
        starts, ends = _blocks(stream._counts)
        starts, ends = np.append(starts, held), np.append(ends, held)
        at = np.repeat(np.where(known, ends[block], starts[block]), sizes)
        order = np.insert(np.arange(held), at, np.arange(held, held + bars.num_rows))
        self.table = pa.concat_tables([stream._rows, bars]).take(pa.array(order)) \
            .combine_chunks()
        self.symbols = np.insert(old, block[~known], names[~known])
        self.counts = np.insert(stream._counts, block[~known], 0)
        self.updated = np.searchsorted(self.symbols, names)
        self.counts[self.updated] += sizes
        self.sizes = sizes

    def tails(self, window: int) -> pa.Array:
        """Row indices of the new bars with the `window` rows before them, of the instruments
        updated."""
        starts, ends = _blocks(self.counts)
        starts, ends = starts[self.updated], ends[self.updated]
        return _ranges(np.maximum(starts, ends - self.sizes - window), ends, len(self.table))

    def trim(self, window: int) -> None:
        starts, ends = _blocks(self.counts)
        self.table = self.table.take(_ranges(starts, ends, window))
        self.counts = np.minimum(self.counts, window)
        kept = self.counts > 0
        self.symbols, self.counts = self.symbols[kept], self.counts[kept]
