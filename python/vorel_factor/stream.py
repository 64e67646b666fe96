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

How: formulas made of element-wise steps, window kernels whose window is written as a positive
number (an EMA's span, a Ref's period) and cross-sections are run by one native program
(src/stream/program.h) on the new rows alone: each window kernel carries, per instrument, the
state its batch kernel has after the instrument's last row (running sums, sorted windows, EMA
levels, regression sums) with the last window of its input, element-wise steps read the new
row, and cross-sections rank each new date's rows. Other formulas of carried kernels reduce to
element-wise steps over carried values evaluated through the engine (src/stream/carry_bank.h).
Formulas that do not reduce so (indicators, resampling, events, instrument switches, expanding
windows, group cross-sections) make the stream keep every row of the fields they read and
evaluate them over those rows, as batch does. Its memory is `nbytes`.

A stream is saved to a file with `save` and continued from it with `Stream.load`; the file holds
the formulas' texts, the kept rows (Arrow IPC) and the carried states, behind a magic, a version
and a SHA-256 checksum; nothing in it is executed.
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

from . import _checks, _vorel_factor, udf
from ._io import DATE_COLUMN, SYMBOL_COLUMN, check_output, convert_output, prepare_keys

__all__ = ["Stream", "StreamBusyError", "StreamFileError"]

# The file: magic, format version (u32 little-endian), header length (u64), the JSON header,
# the Arrow IPC stream of the kept rows, then the SHA-256 of everything before it.
_MAGIC = b"VFSTREAM"
_VERSION = 3
_PREFIX = struct.Struct("<8sIQ")
_DIGEST = 32
_NO_TICK = np.iinfo(np.int64).min  # an instrument without a bar yet
_HISTORY_ROWS = 1 << 17  # rows of history the program steps over at once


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
                        bool(allow_lookahead), keep, symbol_type, table.schema)
        table = table.combine_chunks()
        self._set(table, None)
        if self._program is not None:
            self._start_program(table, self._ids_of(self._symbols.tolist(), self._counts))
            self._fast_keys()
        if self._carried:
            table = self._start_carried(table, self._symbols.tolist(), self._counts)
            self._rows = table
        if self.window is not None:
            self._rows = self._rows.take(_ranges(*_blocks(self._counts), self.window))
            self._counts = np.minimum(self._counts, self.window)

    def _configure(self, plan, fill_na, allow_lookahead, keep, symbol_type,
                   schema: pa.Schema) -> None:
        self.plan = plan
        self.fill_na = fill_na
        self.allow_lookahead = allow_lookahead
        self._symbol_type = symbol_type
        self._lock = threading.Lock()
        self._last_stale = False
        n = len(plan.formulas)
        # Whole formulas of element-wise steps, carried windows and cross-sections are evaluated
        # by one native program on the new rows alone (src/stream/program.h), when the fields
        # they read are numbers.
        numeric = all(_numeric(schema.field(f).type) for f in plan.fields)
        flags = _vorel_factor._stream_carriable(plan.formulas) \
            if numeric and not plan.aliases else [(False, False)] * n
        program = {k for k, (carry, _) in enumerate(flags)
                   if carry and plan.infos[k]["lookahead"] <= 0}
        windowed, rewritten, nodes = _classify(plan, program)
        slow = any(not (w or r is not None) for k, (w, r) in enumerate(zip(windowed, rewritten))
                   if k not in program)
        # A stream keeping every row takes late bars, which re-rank dates it has seen: formulas
        # with a cross-section then go the ways below, which read the rows kept.
        if keep == "all" or slow:
            crossing = {k for k in program if flags[k][1]}
            if crossing:
                program -= crossing
                windowed, rewritten, nodes = _classify(plan, program)
        self._program_columns = sorted(program)
        self._program = _vorel_factor._stream_program(
            [plan.formulas[k] for k in self._program_columns]) if program else None
        self._program_fields = _vorel_factor._stream_fields(self._program) if program else []
        self._program_schemas: dict = {}
        self._carried = [_Carried(key, field) for key, field in nodes.items()]
        self._levels = _levels(self._carried)
        self._ids: dict[str, int] = {}
        # The windowed formulas and those over carried values, evaluated together; the rest
        # over every row kept.
        # Grouped by how many rows they read (none, up to 1, 4, 16, 64... rows before), so that
        # a formula of short windows is not evaluated over the rows a long one needs.
        buckets: dict[int, list[int]] = {}
        for k, (w, r) in enumerate(zip(windowed, rewritten)):
            if w or r is not None:
                text = plan.formulas[k] if w else r
                lookback = plan.infos[k]["lookback"] if w else _text_lookback(text)
                size = -1 if lookback == 0 else 0
                while lookback > 4 ** size:
                    size += 1
                buckets.setdefault(size, []).append(k)
        from .plan import Plan

        self._final = [(Plan([plan.formulas[k] if windowed[k] else rewritten[k] for k in ks],
                             [plan.columns[k] for k in ks], None), ks)
                       for _, ks in sorted(buckets.items())]
        self._slow = _subplan(plan, [not (w or r is not None) and k not in program
                                     for k, (w, r) in enumerate(zip(windowed, rewritten))], True)
        plans = [p for p, _ in self._levels] + [p for p, _ in self._final]
        self._fast_window = max((p.lookback for p in plans), default=0)
        self._fast_cross = any(op is not None for p in plans for op in p.root_cross_sections) \
            or any(flags[k][1] for k in program)
        self._fields = plan.fields
        self._inputs = [DATE_COLUMN, SYMBOL_COLUMN] + self._fields
        self.keep = "window" if keep == "window" and self._slow is None else "all"
        self.window = self._fast_window if self.keep == "window" else None
        # Only the program: an update needs none of the rows kept.
        self._program_only = self._program is not None and not self._carried \
            and not self._final and self._slow is None and self.keep == "window"

    def _ids_of(self, symbols, sizes) -> np.ndarray:
        """The carried banks' instrument numbers of rows grouped by instrument."""
        ids = [self._ids.setdefault(s, len(self._ids)) for s in symbols]
        return np.repeat(np.array(ids, np.int64), sizes)

    def _start_carried(self, table: pa.Table, symbols: list, counts) -> pa.Table:
        """The carried kernels run over every row (instruments `symbols`, `counts` rows each);
        their values join the rows."""
        ids = self._ids_of(symbols, counts)
        values = {}
        for plan, nodes in self._levels:
            panel = table.select([DATE_COLUMN, SYMBOL_COLUMN] + plan.fields)
            inputs = plan._run(panel, self._symbol_type, None, "pyarrow", False, False, True,
                               None, stacklevel=6)
            _check_aligned(inputs, table)
            for node, column in nodes:  # later levels read these
                values[node.field] = pa.array(node.feed(ids, inputs, column))
                _vorel_factor._carry_commit(node.bank)
                table = table.append_column(pa.field(node.field, pa.float64()),
                                            values[node.field])
        # The carried columns in the nodes' order, as updates append them.
        fields = [table.schema.field(c) for c in self._inputs]
        fields += [pa.field(node.field, pa.float64()) for node in self._carried]
        return pa.Table.from_arrays([table.column(c) for c in self._inputs]
                                    + [values[node.field] for node in self._carried],
                                    schema=pa.schema(fields))

    def _set(self, table: pa.Table, last: dict[str, int] | None) -> None:
        """Keeps `table` (sorted by symbol, then time) and its instruments' blocks; `last`
        (ticks) for instruments that may keep no rows."""
        self._rows = table
        codes = table.column(SYMBOL_COLUMN).dictionary_encode().combine_chunks()
        indices = codes.indices.to_numpy()
        starts = np.flatnonzero(np.concatenate(([True], indices[1:] != indices[:-1]))) \
            if len(indices) else np.zeros(0, np.int64)
        ends = np.append(starts[1:], len(indices)).astype(np.int64) if len(indices) \
            else np.zeros(0, np.int64)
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
        with self._lock:  # not while an update steps the carried states
            program = [] if self._program is None else [self._program]
            return self._rows.nbytes + sum(_vorel_factor._carry_memory(bank) for bank in
                                           [node.bank for node in self._carried] + program)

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
        check_output(output)
        if not self._lock.acquire(blocking=False):
            raise StreamBusyError("this stream is being updated by another thread; updates of "
                                  "one stream run one at a time: wait for it, or use a lock")
        try:
            if self._program_only:
                table = self._bars_table(bars, sort=False)
                if table.num_rows == 0:
                    return convert_output(self._empty_result(), output)
                result = self._update_program(table)
            else:
                table, keys = self._bars(bars)
                if table.num_rows == 0:
                    return convert_output(self._empty_result(), output)
                result = self._update(table, keys)
        finally:
            self._lock.release()
        return convert_output(result, output)

    def _update_program(self, bars: pa.Table) -> pa.Table:
        """An update of a stream whose formulas the program runs alone: instruments are told
        apart, their bars put in order and checked, on arrays of instrument numbers."""
        ids, ticks = self._instrument_ids(bars)
        # Bars in symbol order, each instrument's in time order (they mostly come so).
        rank = self._id_rank[ids]
        step = rank[1:] - rank[:-1]
        if not ((step > 0) | ((step == 0) & (ticks[1:] > ticks[:-1]))).all():
            order = np.lexsort((ticks, rank))
            bars, ids, ticks = bars.take(pa.array(order)), ids[order], ticks[order]
        same = ids[1:] == ids[:-1]
        repeated = np.flatnonzero(same & (ticks[1:] <= ticks[:-1]))
        if repeated.size:
            k = int(repeated[0]) + 1
            raise ValueError(f"bars hold instrument {bars.column(SYMBOL_COLUMN)[k].as_py()!r} "
                             f"twice at {_when(bars, k)}; the stream is unchanged")
        first = np.flatnonzero(np.concatenate(([True], ~same)))
        before = self._last_ticks[ids[first]]
        late = np.flatnonzero(ticks[first] <= before)
        if late.size:
            k = int(first[late[0]])
            raise ValueError(
                f"bar of {bars.column(SYMBOL_COLUMN)[k].as_py()!r} at {_when(bars, k)} is not "
                f"after its last bar ({_when(self._rows, None, int(before[late[0]]))}); bars "
                "must be later than an instrument's last one; the stream is unchanged")
        self._refuse_late(bars, ticks, self._last_ticks.max(initial=_NO_TICK))
        try:
            values = self._run_program(bars, ids, ticks)
            result = _assemble(self.plan, [(self._program_columns,
                                            self._program_rows(bars, values))])
        except BaseException:
            _vorel_factor._carry_rollback(self._program)
            raise
        _vorel_factor._carry_commit(self._program)
        ends = np.append(first[1:], len(ids)) - 1
        self._last_ticks[ids[ends]] = ticks[ends]
        self._last_stale = True
        return result

    def _instrument_ids(self, bars: pa.Table) -> tuple[np.ndarray, np.ndarray]:
        """Per bar its instrument's number (new instruments numbered on) and its time. Bars
        of the same instruments in the same order as the last update's (a daily update of a
        fixed universe) reuse its numbers."""
        symbols = bars.column(SYMBOL_COLUMN).combine_chunks()
        if not pa.types.is_string(symbols.type):
            symbols = symbols.cast(pa.string())
        ticks = bars.column(DATE_COLUMN).cast(pa.int64()).to_numpy()
        known = self._known_symbols
        if known is not None and known[0].equals(symbols):
            return known[1], ticks
        ids = pc.index_in(symbols, value_set=self._id_values)
        if ids.null_count:
            new = pc.unique(symbols.filter(pc.is_null(ids))).to_pylist()
            self._last  # noqa: B018 - read back into the mapping before the numbering grows
            for name in new:
                self._ids.setdefault(name, len(self._ids))
            self._fast_keys()
            ids = pc.index_in(symbols, value_set=self._id_values)
        numbers = ids.to_numpy().astype(np.int64)
        self._known_symbols = (symbols, numbers)
        return numbers, ticks

    def _fast_keys(self) -> None:
        """The instruments' names and last times as arrays by instrument number (a stream
        run by its program alone reads these instead of the `_last` mapping)."""
        names = [""] * len(self._ids)
        for name, k in self._ids.items():
            names[k] = name
        last = self._last
        self._id_values = pa.array(names, pa.string())
        self._last_ticks = np.array([last.get(name, _NO_TICK) for name in names], np.int64)
        # Per instrument number, its place in symbol order (code point order, which is the
        # byte order a sort of the symbols' UTF-8 text gives).
        self._id_rank = np.empty(len(names), np.int64)
        self._id_rank[sorted(range(len(names)), key=names.__getitem__)] = np.arange(len(names))
        self._known_symbols = None

    @property
    def _last(self) -> dict:
        """Per instrument its last bar's time (ticks)."""
        if self._last_stale:
            self._last_map = {name: int(self._last_ticks[k]) for name, k in self._ids.items()
                              if self._last_ticks[k] != _NO_TICK}
            self._last_stale = False
        return self._last_map

    @_last.setter
    def _last(self, value: dict) -> None:
        self._last_map = value
        self._last_stale = False

    def _refuse_late(self, bars: pa.Table, ticks: np.ndarray, latest) -> bool:
        """Whether a bar is at or before the latest date seen; refused when the stream keeps
        only windows and holds a cross-section."""
        latest = None if latest is None or latest == _NO_TICK else int(latest)
        late = latest is not None and int(ticks.min()) <= latest
        if late and self._fast_cross and self.keep == "window":
            k = int(np.argmin(ticks))
            raise ValueError(
                f"bar of {bars.column(SYMBOL_COLUMN)[k].as_py()!r} at {_when(bars, k)} is not "
                f"after the latest date of the stream ({_when(self._rows, None, latest)}): its "
                "cross-section would hold rows of other instruments that a stream keeping only "
                "windows no longer has; make the stream with keep='all' to take such bars; the "
                "stream is unchanged")
        return late

    def _update(self, bars: pa.Table, keys) -> pa.Table:
        symbols, ticks, first = keys
        late = self._refuse_late(bars, ticks, max(self._last.values(), default=None))
        merged = _Merged(self, bars)
        parts = []
        # A late bar joins a cross-section that carried inputs read at a date other instruments
        # have passed: their carried states are rebuilt from every row (a stream keeping all).
        rebuild = late and any(op is not None for plan, _ in self._levels
                               for op in plan.root_cross_sections)
        banks = [node.bank for node in self._carried]
        try:
            if self._program is not None:
                sizes = np.diff(np.append(first, len(symbols)))
                values = self._run_program(bars, self._ids_of(symbols[first].tolist(), sizes))
                parts.append((self._program_columns, self._program_rows(bars, values)))
            if rebuild:
                for node in self._carried:
                    node.bank = _vorel_factor._carry_new(node.kind, node.window, node.span)
                merged.table = self._start_carried(merged.table.select(self._inputs),
                                                   merged.symbols.tolist(), merged.counts)
            elif self._carried:
                ids = self._ids_of(merged.names, merged.sizes)
                for plan, nodes in self._levels:
                    inputs = self._windowed_rows(plan, merged, bars, late, fill_na=False)
                    _check_aligned(inputs, bars)
                    for node, column in nodes:
                        merged.fill(node.field, node.feed(ids, inputs, column))
            for plan, columns in self._final:
                parts.append((columns, self._windowed_rows(plan, merged, bars, late)))
            if self._slow is not None:
                plan, columns = self._slow
                parts.append((columns, self._evaluate(plan, merged.table)))
            result = _assemble(self.plan, parts)
        except BaseException:
            for node, bank in zip(self._carried, banks):
                node.bank = bank
                _vorel_factor._carry_rollback(bank)
            if self._program is not None:
                _vorel_factor._carry_rollback(self._program)
            raise
        for node in self._carried:
            _vorel_factor._carry_commit(node.bank)
        if self._program is not None:
            _vorel_factor._carry_commit(self._program)
        # Nothing is changed before every evaluation has succeeded.
        if self.window is not None:
            merged.trim(self.window)
        self._rows, self._symbols, self._counts = merged.table, merged.symbols, merged.counts
        self._last.update(merged.last)
        return result

    def _start_program(self, table: pa.Table, ids: np.ndarray) -> None:
        """The program stepped over the history (sorted by symbol, then time), a span of dates
        at a time: its scratch holds a value per step and row fed, so a long history goes in
        pieces of about `_HISTORY_ROWS` rows, each instrument's rows still in time order and
        each date whole."""
        ticks = table.column(DATE_COLUMN).cast(pa.int64()).to_numpy()
        if table.num_rows <= _HISTORY_ROWS:
            self._run_program(table, ids, ticks)
            _vorel_factor._carry_commit(self._program)
            return
        dates, per_date = np.unique(ticks, return_counts=True)
        ends = np.cumsum(per_date)
        bounds = [0]
        for k, end in enumerate(ends):  # the last date of each piece
            if end - (ends[bounds[-1] - 1] if bounds[-1] else 0) >= _HISTORY_ROWS:
                bounds.append(k + 1)
        if bounds[-1] != len(dates):
            bounds.append(len(dates))
        for low, high in zip(bounds[:-1], bounds[1:]):
            rows = np.flatnonzero((ticks >= dates[low]) & (ticks <= dates[high - 1]))
            self._run_program(table.take(pa.array(rows)), ids[rows], ticks[rows])
            _vorel_factor._carry_commit(self._program)

    def _run_program(self, table: pa.Table, ids: np.ndarray,
                     ticks: np.ndarray | None = None) -> np.ndarray:
        """The program's formulas on `table`'s rows (grouped by instrument, each in time
        order; `ids` their instrument numbers, `ticks` their times): one row of values per
        formula."""
        if ticks is None:
            ticks = table.column(DATE_COLUMN).cast(pa.int64()).to_numpy()
        fields = []
        for name in self._program_fields:
            column = table.column(name)
            if column.type != pa.float64():
                column = column.cast(pa.float64(), safe=False)
            fields.append(column.to_numpy(zero_copy_only=False).tobytes())
        out = _vorel_factor._stream_update(self._program, ids.tobytes(),
                                           np.ascontiguousarray(ticks, np.int64).tobytes(), fields)
        return np.frombuffer(out, np.float64).reshape(len(self._program_columns), table.num_rows)

    def _program_rows(self, bars: pa.Table, values: np.ndarray) -> pa.Table:
        if self.fill_na is not None:
            values = np.where(np.isnan(values), self.fill_na, values)
        # Each formula's column is a slice of the program's output, not a copy.
        rows = values.shape[1]
        memory = pa.py_buffer(np.ascontiguousarray(values))
        keys, fields = self._result_keys(bars)
        # The result's schema, made once per kind of keys.
        kinds = (fields[0].type, fields[1].type)
        schema = self._program_schemas.get(kinds)
        if schema is None:
            schema = pa.schema(fields + [pa.field(self.plan.columns[k], pa.float64())
                                         for k in self._program_columns])
            self._program_schemas[kinds] = schema
        return pa.Table.from_arrays(
            keys + [pa.Array.from_buffers(pa.float64(), rows, [None, memory], offset=k * rows)
                    for k in range(len(values))], schema=schema)

    def _result_keys(self, bars: pa.Table):
        """The `dt` and `symbol` columns of the new bars' result rows, and their fields."""
        dt_type = bars.schema.field(DATE_COLUMN).type
        dt = bars.column(DATE_COLUMN)
        symbols = bars.column(SYMBOL_COLUMN)
        if pa.types.is_integer(self._symbol_type):
            symbols = symbols.cast(self._symbol_type)
        fields = [pa.field(DATE_COLUMN, pa.timestamp("ns", getattr(dt_type, "tz", None)), False),
                  pa.field(SYMBOL_COLUMN, symbols.type)]
        if dt.type != fields[0].type:
            dt = dt.cast(pa.int64()).cast(fields[0].type)
        return [dt, symbols], fields

    def _panel(self, merged, plan, late: bool) -> pa.Table:
        """The rows a windowed plan reads for the new bars: their instruments' last `lookback`
        rows, or every row kept when a late bar's date needs other instruments' rows."""
        columns = [DATE_COLUMN, SYMBOL_COLUMN] + plan.fields
        if late and any(op is not None for op in plan.root_cross_sections):
            return merged.table.select(columns)
        return merged.table.select(columns).take(merged.tails(plan.lookback))

    def _windowed_rows(self, plan, merged, bars: pa.Table, late: bool,
                       fill_na: bool = True) -> pa.Table:
        """The new bars' rows of a plan of windowed formulas. Element-wise ones (lookback 0,
        the common case once windows are carried) read the new rows alone, which are evaluated
        as one series: one evaluation for all instruments instead of one each. A date's rows
        stay in symbol order there, the order a cross-section at the root reads them in."""
        cross = any(op is not None for op in plan.root_cross_sections)
        if plan.lookback == 0 and plan.lookahead == 0 and not (late and cross):
            flat = merged.table.select(plan.fields).take(pa.array(merged.new_rows))
            ticks = bars.column(DATE_COLUMN).cast(pa.int64())
            flat = flat.add_column(0, DATE_COLUMN, ticks.cast(pa.timestamp("ns"))).add_column(
                1, SYMBOL_COLUMN, pa.repeat(pa.scalar("", pa.string()), len(flat)))
            report: dict = {}
            result = plan._native.compute_arrow(flat, plan.names, self.fill_na if fill_na
                                                else None, report)
            if not report.get("failures"):
                keys, fields = self._result_keys(bars)
                fields += [result.schema.field(k) for k in range(2, result.num_columns)]
                return pa.Table.from_arrays(keys + result.columns[2:], schema=pa.schema(fields))
            # A formula failed: batch gives NaN for the instruments it failed for, not for all.
        return self._evaluate(plan, self._panel(merged, plan, late), fill_na)

    def _evaluate(self, plan, panel: pa.Table, fill_na: bool = True) -> pa.Table:
        result = plan._run(panel, self._symbol_type, self.fill_na if fill_na else None,
                           "pyarrow", False, False, True, None, stacklevel=5)
        return _new_rows(result, self._last)

    def _empty_result(self) -> pa.Table:
        symbol_type = self._symbol_type if pa.types.is_integer(self._symbol_type) else pa.string()
        fields = [pa.field(DATE_COLUMN, self._rows.schema.field(DATE_COLUMN).type, False),
                  pa.field(SYMBOL_COLUMN, symbol_type)]
        fields += [pa.field(c, pa.float64()) for c in self.plan.columns]
        return pa.schema(fields).empty_table()

    def _bars_table(self, bars: Any, sort: bool = True) -> pa.Table:
        """The new bars checked and cast to the kept rows' schema, sorted like them (or left
        in their order)."""
        table, _ = prepare_keys(bars)
        missing = [f for f in self._fields if f not in table.column_names]
        if missing:
            raise ValueError(f"bars have no column {', '.join(map(repr, missing))}, which the "
                             "formulas read")
        table = _keys_present(table, "bars").select(self._inputs)
        schema = pa.schema([self._rows.schema.field(c) for c in self._inputs])
        want, have = schema.field(DATE_COLUMN).type, table.schema.field(DATE_COLUMN).type
        if getattr(want, "tz", None) != getattr(have, "tz", None):
            raise ValueError(f"bars' dt is {have}, the stream's is {want}: give the bars the "
                             "history's time zone")
        if table.schema != schema:
            try:
                table = table.cast(schema, safe=True)
            except (pa.ArrowInvalid, pa.ArrowNotImplementedError) as e:
                raise ValueError(f"bars do not convert to the stream's columns ({schema}): "
                                 f"{e}") from None
        if not sort:
            return table
        return table.sort_by([(SYMBOL_COLUMN, "ascending"), (DATE_COLUMN, "ascending")])

    def _bars(self, bars: Any):
        """The new bars as `_bars_table` gives them, with the keys of their rows (symbols,
        times, first row of each instrument)."""
        table = self._bars_table(bars)
        for node in self._carried:  # filled in by the update
            table = table.append_column(pa.field(node.field, pa.float64()),
                                        pa.nulls(table.num_rows, pa.float64()))
        if table.num_rows == 0:
            return table, None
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
        return table, (symbols, ticks, first)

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
                "last": self._last, "ids": self._ids,
            }).encode()
            sink = io.BytesIO()
            with pa.ipc.new_stream(sink, self._rows.schema) as writer:
                writer.write_table(self._rows)
            # The carried kernels' states follow the rows, each behind its length.
            banks = [_vorel_factor._carry_save(node.bank) for node in self._carried]
            if self._program is not None:  # the program's states last
                banks.append(_vorel_factor._carry_save(self._program))
            rows = sink.getvalue()
            body = b"".join([_PREFIX.pack(_MAGIC, _VERSION, len(header)), header,
                             struct.pack("<Q", len(rows)), rows]
                            + [struct.pack("<Q", len(b)) + b for b in banks])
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
            parts, at = [], _PREFIX.size + header_size
            while at < len(body):
                (size,) = struct.unpack_from("<Q", body, at)
                if at + 8 + size > len(body):
                    raise ValueError("a part runs past the end")
                parts.append(body[at + 8:at + 8 + size])
                at += 8 + size
            if not parts:
                raise ValueError("no rows")
            rows = pa.ipc.open_stream(parts[0]).read_all()
            rows.validate(full=True)
        except (ValueError, struct.error, pa.ArrowException) as e:
            raise StreamFileError(f"stream file '{name}' is corrupt: {e}") from None
        from .plan import Plan

        try:
            symbol_type = pa.type_for_alias(header["symbol_type"])
            last = {str(k): int(v) for k, v in header["last"].items()}
            plan = Plan(header["formulas"], header["names"], header["aliases"])
            stream = cls.__new__(cls)
            stream._configure(plan, header["fill_na"], header["allow_lookahead"], header["keep"],
                              symbol_type, rows.schema)
            stream._ids = {str(k): int(v) for k, v in header["ids"].items()}
            banks = [node.bank for node in stream._carried]
            if stream._program is not None:
                banks.append(stream._program)
            if len(parts) != 1 + len(banks):
                raise ValueError("the carried states do not match the formulas")
            for bank, state in zip(banks, parts[1:]):
                _vorel_factor._carry_load(bank, state)
        except (ValueError, TypeError, KeyError, AttributeError) as e:
            raise StreamFileError(f"stream file '{name}' is corrupt: {e}") from None
        expected = stream._inputs + [node.field for node in stream._carried]
        if rows.column_names != expected:
            raise StreamFileError(f"stream file '{name}' is corrupt: its columns "
                                  f"{rows.column_names} are not {expected}")
        stream._set(rows.combine_chunks(), last)
        if stream._program is not None:
            stream._fast_keys()
        return stream


def _check_aligned(result: pa.Table, rows: pa.Table) -> None:
    """A carried kernel's inputs come back row for row with the rows they are for."""
    if result.num_rows != rows.num_rows or not result.column(DATE_COLUMN).cast(pa.int64()).equals(
            rows.column(DATE_COLUMN).cast(pa.int64())):
        raise RuntimeError("internal error: carried inputs out of line with their rows")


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
# A call's name: an identifier, dots included (`ta.TSRsi`); the engine resolves it by the part
# after the last dot, case-insensitively, for built-in and user operators alike.
_NAME = re.compile(r"[A-Za-z_][A-Za-z0-9_.]*")
_POSITIVE = re.compile(r"\s*0*[1-9][0-9]*\s*")
_KEYWORD = re.compile(r"\s*[A-Za-z_][A-Za-z0-9_]*\s*=(?!=)")


def _calls(formula: str):
    """(operator lookup name, [argument texts], start, end) of every call in a formula,
    outermost first; None when the text does not split cleanly (the formula then counts as not
    windowed). The lookup name is what the engine resolves: `ta.TSRsi` and `TSRSI` are `tsrsi`."""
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
        out.append((m.group(0).rsplit(".", 1)[-1].lower(), args, i, k + 1))
        i = m.end()
    return out


def _windowed(plan) -> list[bool]:
    """Per formula, whether its rows at the end of a series depend only on the last `lookback`
    rows of the instrument (and, at the root, on the other instruments of the same date)."""
    if plan.aliases:
        return [False] * len(plan.formulas)
    return [_formula_windowed(f, info) for f, info in zip(plan.formulas, plan.infos)]


def _formula_windowed(formula: str, info: dict) -> bool:
    calls = _calls(formula)
    ok = calls is not None and info["lookahead"] <= 0 and not info.get("resample") \
        and not info.get("error")
    for name, args, _, _ in calls or ():
        if name in _WINDOWS:
            ok = ok and len(args) >= 2 and _POSITIVE.fullmatch(args[1]) is not None \
                and not any(_KEYWORD.match(a) for a in args)
        elif name in _ELEMENTWISE or name in _ROOT_CROSS_SECTIONS:
            pass
        elif (user := udf.window_of_call(name, args)) is not None:
            ok = ok and user > 0 and not any(_KEYWORD.match(a) for a in args)
        else:
            ok = False
    if ok and any(name in _ROOT_CROSS_SECTIONS for name, *_ in calls):
        from .plan import Plan

        ok = Plan([formula], None, None).levels == 0  # no cross-section below the root
    return ok


def _classify(plan, skip: set[int]):
    """Per formula (none of `skip`): whether it reads fixed windows only, and its text over
    carried values (or None); and the carried nodes those texts read."""
    windowed = _windowed(plan)
    nodes: dict = {}
    rewritten = [None if plan.aliases or k in skip else _decompose(f, nodes)
                 for k, f in enumerate(plan.formulas)]
    windowed = [w and r is None and k not in skip
                for k, (w, r) in enumerate(zip(windowed, rewritten))]
    return windowed, rewritten, nodes


def _numeric(dtype: pa.DataType) -> bool:
    return pa.types.is_integer(dtype) or pa.types.is_floating(dtype) or pa.types.is_boolean(dtype)


def _text_lookback(formula: str) -> int:
    from .plan import Plan

    return Plan([formula], None, None).lookback


def _text_windowed(formula: str) -> bool:
    from .plan import Plan

    try:
        plan = Plan([formula], None, None)
    except Exception:  # noqa: BLE001 - a text that does not compile is simply not windowed
        return False
    return _formula_windowed(formula, plan.infos[0])


# Window kernels a stream carries from row to row (src/stream/carry_bank.h): running kernels,
# whose state it keeps, and kernels of the window's values, which it runs again over the last
# rows. The kernel and its number of series arguments; after them come the window (EMA: the
# span; Ref / Delta: the period) and, for Quantile, q.
_CARRIED = {name.lower(): (name, series) for name, series in (
    ("Mean", 1), ("Sum", 1), ("Std", 1), ("Var", 1), ("Slope", 1), ("Resi", 1), ("Rsquare", 1),
    ("Corr", 2), ("Cov", 2), ("EMA", 1), ("Max", 1), ("Min", 1), ("Count", 1), ("Rank", 1),
    ("Med", 1), ("Quantile", 1), ("Mad", 1), ("IdxMax", 1), ("IdxMin", 1), ("WMA", 1),
    ("Ref", 1), ("Delta", 1))}
_SPAN = re.compile(r"\s*(?:[0-9]+(?:\.[0-9]*)?|\.[0-9]+)\s*")


def _decompose(formula: str, nodes: dict) -> str | None:
    """The formula with each running kernel over windowed inputs replaced by a field of its
    carried values (added to `nodes`: (kind, window, span, inputs) -> field name), innermost
    first; None when what remains does not read fixed windows only."""
    found = dict(nodes)
    text = formula
    while True:
        calls = _calls(text)
        if calls is None:
            return None
        carried = [c for c in calls if c[0] in _CARRIED]
        if not carried:
            break
        name, args, start, end = next(
            c for c in carried
            if not any(o is not c and c[2] <= o[2] and o[3] <= c[3] for o in carried))
        kind, count = _CARRIED[name]
        if len(args) != count + 1 + (kind == "Quantile") or any(_KEYWORD.match(a) for a in args):
            return None
        if kind == "EMA":
            if not _SPAN.fullmatch(args[count]) or not float(args[count]) > 0:
                return None
            window, span = 0, float(args[count])
        else:
            if not _POSITIVE.fullmatch(args[count]):
                return None
            window, span = int(args[count]), 0.0
            if kind == "Quantile":
                if not _SPAN.fullmatch(args[count + 1]) or not 0 <= float(args[count + 1]) <= 1:
                    return None
                span = float(args[count + 1])
        inputs = tuple(a.strip() for a in args[:count])
        if not all(_text_windowed(a) for a in inputs):
            return None
        field = found.setdefault((kind, window, span, inputs), f"__vf_carry{len(found)}")
        text = f"{text[:start]}${field}{text[end:]}"
    if not _text_windowed(text):
        return None
    nodes.update(found)
    return text


class _Carried:
    """One carried node: its kernel's bank and the formulas of its inputs."""

    def __init__(self, key, field: str) -> None:
        self.kind, self.window, self.span, self.inputs = key
        self.field = field
        self.bank = _vorel_factor._carry_new(self.kind, self.window, self.span)

    def feed(self, ids: np.ndarray, values: pa.Table, column: int) -> np.ndarray:
        x, y = (values.column(column + k).to_numpy().astype(np.float64).tobytes()
                if k < len(self.inputs) else None for k in range(2))
        return np.frombuffer(_vorel_factor._carry_feed(self.bank, ids.tobytes(), x, y),
                             np.float64)


def _levels(nodes: list[_Carried]):
    """The carried nodes by level (those reading no carried value first), each level's inputs
    as one plan: [(plan, [(node, first result column)])]."""
    from .plan import Plan

    depth: dict[str, int] = {}
    for node in nodes:  # inner nodes come first
        depth[node.field] = 1 + max((depth[f] for f in depth
                                     for text in node.inputs if f"${f}" in text), default=-1)
    out = []
    for level in range(max(depth.values(), default=-1) + 1):
        texts, names, members = [], [], []
        for node in nodes:
            if depth[node.field] == level:
                members.append((node, 2 + len(texts)))
                names += [f"{node.field}_{k}" for k in range(len(node.inputs))]
                texts += list(node.inputs)
        out.append((Plan(texts, names, None), members))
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
    # A resampling formula sends a zone-aware panel through its wall clock, which gives back a
    # nullable `dt`: as in one call of all the formulas.
    nullable = any(table.schema.field(0).nullable for _, table in parts)
    fields = [first.schema.field(0).with_nullable(nullable), first.schema.field(1)]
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
        self.names, self.sizes = names.tolist(), sizes
        where = np.empty(len(order), np.int64)
        where[order] = np.arange(len(order))
        self.new_rows = where[held:]

    def fill(self, field: str, values: np.ndarray) -> None:
        """Writes the new bars' values of a carried field."""
        i = self.table.schema.get_field_index(field)
        column = self.table.column(i).to_numpy(zero_copy_only=False).astype(np.float64)
        column[self.new_rows] = values
        self.table = self.table.set_column(i, self.table.field(i), pa.array(column))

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
