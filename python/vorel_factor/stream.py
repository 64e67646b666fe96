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
    plan: the compiled plan; instruments: the instruments seen, sorted; last: per instrument
        its last bar's time; rows / nbytes: the rows kept and their memory.
    """

    def __init__(self, plan, history: Any, *, fill_na: float | None = None,
                 allow_lookahead: bool = False) -> None:
        if fill_na is not None and not isinstance(fill_na, (int, float)):
            raise TypeError(f"fill_na must be a number or None, not {type(fill_na).__name__}")
        self.plan = plan
        self.fill_na = None if fill_na is None else float(fill_na)
        self.allow_lookahead = bool(allow_lookahead)
        self._lock = threading.Lock()
        table, self._symbol_type = prepare_keys(history)
        _checks.check_fields(plan.formulas, plan.infos, table.schema)
        if not self.allow_lookahead:
            _checks.warn_lookahead(plan.formulas, plan.infos, stacklevel=4)
        table = _keys_present(table, "history")
        table = table.select([DATE_COLUMN, SYMBOL_COLUMN] + plan.fields)
        # Rows kept in time order within each instrument: "after the last bar" then means after
        # the last row, and appended bars extend each instrument's rows in order.
        table = table.sort_by([(SYMBOL_COLUMN, "ascending"), (DATE_COLUMN, "ascending")])
        self._set(table.combine_chunks())

    def _set(self, table: pa.Table) -> None:
        """Keeps `table` (sorted by symbol, then time) and its instruments' blocks."""
        self._rows = table
        blocks = table.group_by(SYMBOL_COLUMN, use_threads=False).aggregate(
            [(DATE_COLUMN, "max"), (DATE_COLUMN, "count")])
        symbols = blocks.column(SYMBOL_COLUMN).to_pylist()
        self._last = dict(zip(symbols, blocks.column(f"{DATE_COLUMN}_max").cast(pa.int64())
                              .to_pylist()))
        self._symbols = np.array(symbols, dtype=object)
        self._ends = np.cumsum(blocks.column(f"{DATE_COLUMN}_count").to_numpy()) \
            if symbols else np.zeros(0, np.int64)

    def _appended(self, bars: pa.Table) -> pa.Table:
        """The kept rows with `bars` (sorted by symbol, then time) placed after their
        instrument's rows: the panel stays sorted by symbol, then time, the layout
        `compute(..., sort=True)` reads, so that no result depends on how bars were batched."""
        held = self._rows.num_rows
        symbols = bars.column(SYMBOL_COLUMN).to_numpy(zero_copy_only=False).astype(object)
        block = np.searchsorted(self._symbols, symbols)
        ends = np.concatenate((self._ends, [held]))
        starts = np.concatenate(([0], self._ends))
        inside = block < len(self._symbols)
        known = np.zeros(len(symbols), bool)
        known[inside] = self._symbols[block[inside]] == symbols[inside]
        at = np.where(known, ends[block], starts[block])
        order = np.insert(np.arange(held), at, np.arange(held, held + bars.num_rows))
        return pa.concat_tables([self._rows, bars]).take(pa.array(order)).combine_chunks()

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
                f"{self.rows} row(s) kept, {self.nbytes} bytes)")

    # ---------------------------------------------------------------- updating

    def update(self, bars: Any, output: str = "pyarrow"):
        """Appends new bars (a pyarrow Table, pandas or polars frame: `dt`, `symbol` and the
        fields the formulas read; one or more rows per instrument, one or more dates) and
        returns their factor rows.

        Every bar must be later than its instrument's last one (in the history or an earlier
        update) and an instrument's bars within one call distinct in time; otherwise ValueError
        and the stream is unchanged, as it is after any error. New instruments may appear and
        instruments may be missing. Runs on the engine's worker pool; other Python threads keep
        running meanwhile, but another update of this stream is refused (StreamBusyError)."""
        if output not in ("pyarrow", "pandas", "polars"):
            raise ValueError(f"output must be one of 'pyarrow', 'pandas', 'polars', not {output!r}")
        if not self._lock.acquire(blocking=False):
            raise StreamBusyError("this stream is being updated by another thread; updates of "
                                  "one stream run one at a time: wait for it, or use a lock")
        try:
            table = self._bars(bars)
            if table.num_rows == 0:
                return convert_output(self._empty_result(), output)
            combined = self._appended(table)
            result = self.plan._run(combined, self._symbol_type, self.fill_na, "pyarrow",
                                    False, False, True, None, stacklevel=4)
            result = _new_rows(result, self._last)
            self._set(combined)
        finally:
            self._lock.release()
        return convert_output(result, output)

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
                "symbol_type": str(self._symbol_type),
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

        plan = Plan(header["formulas"], header["names"], header["aliases"])
        stream = cls.__new__(cls)
        stream.plan = plan
        stream.fill_na = header["fill_na"]
        stream.allow_lookahead = header["allow_lookahead"]
        stream._lock = threading.Lock()
        try:
            stream._symbol_type = pa.type_for_alias(header["symbol_type"])
        except (ValueError, TypeError, KeyError):
            raise StreamFileError(f"stream file '{name}' is corrupt: unknown symbol type "
                                  f"{header['symbol_type']!r}") from None
        expected = [DATE_COLUMN, SYMBOL_COLUMN] + plan.fields
        if rows.column_names != expected:
            raise StreamFileError(f"stream file '{name}' is corrupt: its columns "
                                  f"{rows.column_names} are not {expected}")
        stream._set(rows.combine_chunks())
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
