"""Formulas compiled once: `vorel_factor.compile` and the `Plan` it returns.

    >>> import vorel_factor as vf
    >>> plan = vf.compile({"rev": "CSRank(-Delta($close, 5))", "vol": "Std($close, 20)"})
    >>> plan.fields, plan.lookback
    (['close'], 19)
    >>> out = plan.compute(vf.sample.generate_panel())

A plan holds the engine's compiled formulas; `compute`, the chunked and Dask modes and
`analyze_ic` run on it without compiling them again.
"""

from __future__ import annotations

import threading
from collections.abc import Mapping, Sequence
from typing import Any

from . import _checks, _vorel_factor, _zones, udf
from ._io import (alias_table, check_output, convert_output, prepare_keys, restore_symbol,
                  restore_zone)

__all__ = ["Plan", "compile"]

# With a progress bar the formulas run in at most this many calls, each re-reading the panel.
_PROGRESS_STEPS = 10


class Plan:
    """Factor formulas compiled once, ready to be computed over any number of panels.

    Made by `vorel_factor.compile`. What compiling tells, without any data:
    formulas: the formula texts; columns: the result column names (the names given, or the
        formulas themselves);
    fields: the fields the formulas read, sorted; lookback / lookahead: the most rows before /
        after the current one that any formula's value depends on;
    infos: per formula, a dict with required_fields, lookback, lookahead and resample;
    warnings: the look-ahead warnings `compute` would give (empty when none);
    levels: how many nested cross-section levels the formulas hold; stages: those nested
        cross-sections (operator, level, formula index); root_cross_sections: per formula, the
        operator of its outermost cross-section, or None.
    """

    def __init__(self, factors: list[str], names: list[str] | None,
                 aliases: dict[str, str] | None) -> None:
        self.formulas = list(factors)
        self.names = None if names is None else list(names)
        self.aliases = aliases
        # The user operators the formulas call, as they stand when the formulas compile.
        self._operators = udf.used_by(self.formulas + list((aliases or {}).values()))
        self._native = _vorel_factor._compile_plan(self.formulas, aliases)
        self.infos: list[dict[str, Any]] = _checks.with_alias_hints(self._native.info(), aliases)
        _checks.raise_compile_error(self.formulas, self.infos)
        self._staged: dict[str, Any] | None = None

    # ---------------------------------------------------------------- what compiling tells

    @property
    def columns(self) -> list[str]:
        return self.names if self.names is not None else self.formulas

    @property
    def fields(self) -> list[str]:
        found: set[str] = set()
        for info in self.infos:
            for written in info["required_fields"]:
                found.add(_checks._FIELD_TRIM.match(written).group(1))
        return sorted(found)

    @property
    def lookback(self) -> int:
        return max((info["lookback"] for info in self.infos), default=0)

    @property
    def lookahead(self) -> int:
        return max((info["lookahead"] for info in self.infos), default=0)

    @property
    def warnings(self) -> list[str]:
        out = []
        for formula, info in zip(self.formulas, self.infos):
            reason = _checks.lookahead_reason(info)
            if reason:
                out.append(f"factor {formula!r} {reason}")
        return out

    def staged(self) -> dict[str, Any]:
        """The engine's staged plan (levels, stages, outputs), made on first use."""
        if self._staged is None:
            self._staged = self._native.stages(self.names)
        return self._staged

    @property
    def levels(self) -> int:
        return self.staged()["levels"]

    @property
    def stages(self) -> list[dict[str, Any]]:
        return [{"op": s["op"], "level": s["level"], "formula": s["formula"]}
                for s in self.staged()["stages"]]

    @property
    def root_cross_sections(self) -> list[str | None]:
        return [o["root_op"] for o in self.staged()["outputs"]]

    def explain(self) -> str:
        """How the plan is evaluated: its formulas merged into one graph, each node once in
        evaluation order (children first) with the number of formulas that share it, then the
        node each result column is read from. Equal sub-expressions, within a formula or
        across formulas, are one node: computed once per instrument (a nested cross-section
        once per call), and let go after its last reader."""
        return self._native.explain(self.columns)

    def __repr__(self) -> str:
        return (f"Plan({len(self.formulas)} formula(s), fields={self.fields}, "
                f"lookback={self.lookback}, lookahead={self.lookahead}, levels={self.levels})")

    # A plan travels (to Dask workers, other processes) as its texts; each process compiles it
    # once and reuses it for every task.
    # User operators travel with it and are registered there first.
    def __reduce__(self):
        return (_restore, (tuple(self.formulas),
                           None if self.names is None else tuple(self.names),
                           None if self.aliases is None else tuple(self.aliases.items()),
                           self._operators))

    def __dask_tokenize__(self):
        return ("vorel_factor.Plan", self.formulas, self.names,
                None if self.aliases is None else tuple(self.aliases.items()),
                tuple((r.name, r.token) for r in self._operators))

    # ---------------------------------------------------------------- computing

    def compute(
        self,
        data: Any,
        fill_na: float | None = None,
        output: str = "pyarrow",
        progress: bool = False,
        *,
        sort: bool = False,
        allow_lookahead: bool = False,
        chunk_instruments: int | None = None,
    ):
        """Computes the plan's formulas over a panel: `vorel_factor.compute` with these formulas,
        names and aliases, bit for bit. Other Python threads keep running meanwhile."""
        _check_options(output, progress, chunk_instruments)
        table, symbol_type = prepare_keys(data)
        return self._run(table, symbol_type, fill_na, output, progress, sort, allow_lookahead,
                         chunk_instruments, stacklevel=3)

    def stream(self, history: Any, *, fill_na: float | None = None,
               allow_lookahead: bool = False, keep: str = "window"):
        """A `vorel_factor.Stream` of this plan after the rows of `history`: its `update(bars)`
        returns the factor rows of new bars, bit for bit those `compute` gives on the history
        with the bars appended. keep="window" (the default) keeps only each instrument's last
        `lookback` rows when every formula reads a fixed window of rows; keep="all" keeps
        every row (always the case for formulas whose state runs from the first row)."""
        from .stream import Stream

        return Stream(self, history, fill_na=fill_na, allow_lookahead=allow_lookahead, keep=keep)

    def _run(self, table, symbol_type, fill_na, output, progress, sort, allow_lookahead,
             chunk_instruments, stacklevel: int):
        _checks.check_fields(self.formulas, self.infos, table.schema)
        if not allow_lookahead:
            _checks.warn_lookahead(self.formulas, self.infos, stacklevel=stacklevel)
        if sort:
            table = self._sorted(table)
        # The engine works on naive UTC instants; the zone goes back on at the end. Calendar
        # buckets are the zone's: a resampling formula sees its wall clock.
        zone = table.schema.field("dt").type.tz
        clock = _zones.wall_clock(table, self.formulas, self.aliases)
        if clock is not None:
            table = clock.table
        report: dict = {}
        if chunk_instruments is not None:
            from ._staged import compute_chunked

            result = compute_chunked(table, self, fill_na, chunk_instruments)
        elif progress:
            result = self._compute_with_progress(table, fill_na, report)
        else:
            result = self._native.compute_arrow(table, self.names, fill_na, report)
        if clock is not None:
            result = clock.restore(result)
        # Times in the report are already wall times when the engine saw the wall clock.
        _checks.warn_report(report, self.columns, zone if clock is None else None,
                            stacklevel=stacklevel)
        return convert_output(restore_symbol(restore_zone(result, zone), symbol_type), output)

    def _sorted(self, table):
        """The table's rows by symbol, then time, as `sort_by` orders them (a stable sort).
        Only the columns the formulas read are put in that order: the engine looks at the
        others' names and types alone, so moving their values would be wasted work."""
        import pyarrow as pa
        import pyarrow.compute as pc

        read: set[str] = set()
        for info in self.infos:
            for written in (*info.get("required_fields", ()), *info.get("group_fields", ())):
                name = _checks._FIELD_TRIM.match(written).group(1)
                read.update((name.casefold(), name.lower()))
        order = pc.sort_indices(table, sort_keys=[("symbol", "ascending"), ("dt", "ascending")])
        columns = [
            column.take(order)
            if name in ("dt", "symbol") or name.casefold() in read or name.lower() in read
            else column
            for name, column in zip(table.column_names, table.columns)
        ]
        return pa.Table.from_arrays(columns, schema=table.schema)

    def _compute_with_progress(self, table, fill_na, report):
        try:
            from tqdm.auto import tqdm
        except ImportError:
            from ._extras import missing

            raise missing("tqdm", "progress=True") from None
        count = len(self.formulas)
        size = max(1, -(-count // _PROGRESS_STEPS))
        result = None
        with tqdm(total=count, desc="vorel_factor", unit="formula") as bar:
            for start in range(0, max(count, 1), size):
                part_report: dict = {}
                part = self._native.compute_arrow(
                    table, None if self.names is None else self.names[start:start + size],
                    fill_na, part_report, start, start + size)
                report.setdefault("failures", []).extend(
                    (start + k, failed, message)
                    for k, failed, message in part_report["failures"])
                for key in ("instruments", "unordered", "duplicate"):
                    report.setdefault(key, part_report[key])
                if result is None:
                    result = part
                else:
                    for i in range(2, part.num_columns):
                        result = result.append_column(part.field(i), part.column(i))
                bar.update(part.num_columns - 2)
        return result


_RESTORED: dict[tuple, Plan] = {}
_RESTORED_LOCK = threading.Lock()
_RESTORED_KEEP = 16


def _restore(formulas: tuple, names: tuple | None, aliases: tuple | None,
             operators: tuple = ()) -> Plan:
    if operators:
        udf.ensure(operators)
    key = (formulas, names, aliases, tuple((r.name, r.token) for r in operators))
    with _RESTORED_LOCK:
        plan = _RESTORED.get(key)
    if plan is None:
        plan = Plan(list(formulas), None if names is None else list(names),
                    None if aliases is None else dict(aliases))
        with _RESTORED_LOCK:
            if len(_RESTORED) >= _RESTORED_KEEP:
                _RESTORED.pop(next(iter(_RESTORED)))
            _RESTORED[key] = plan
    return plan


def compile(
    factors: str | Sequence[str] | Mapping[str, str],
    names: Sequence[str] | None = None,
    aliases: Mapping[str, str] | None = None,
) -> Plan:
    """Compiles factor formulas once into a `Plan`, whose `compute` runs them over any panel.

    factors, names, aliases: as for `vorel_factor.compute`. A formula that does not compile
    raises FormulaError (a VorelFactorError) here, showing where it failed.
    """
    factors, names = formulas_and_names(factors, names)
    if aliases is not None:
        aliases = alias_table(aliases)
    return Plan(factors, names, aliases)


def formulas_and_names(factors, names) -> tuple[list[str], list[str] | None]:
    """The formulas as a list and their result names (checked), from any accepted form."""
    if isinstance(factors, str):
        factors = [factors]
    elif isinstance(factors, Mapping):
        if names is not None:
            raise ValueError("give names either as the keys of `factors` or as `names`, not both")
        names = list(factors.keys())
        factors = list(factors.values())
    else:
        factors = list(factors)
    if names is not None:
        names = [names] if isinstance(names, str) else list(names)
        if len(names) != len(factors):
            raise ValueError(f"{len(names)} names given for {len(factors)} factors")
    _check_result_names(names if names is not None else factors)
    return factors, names


def _check_options(output, progress, chunk_instruments) -> None:
    check_output(output)
    if chunk_instruments is not None:
        if isinstance(chunk_instruments, bool) or not isinstance(chunk_instruments, int) \
                or chunk_instruments < 1:
            raise ValueError(
                f"chunk_instruments must be a positive integer, not {chunk_instruments!r}")
        if progress:
            raise ValueError("progress cannot be combined with chunk_instruments")


def _check_result_names(names: Sequence[str]) -> None:
    # Result columns sit beside `dt` and `symbol`, and names reach Arrow as C strings, where a
    # NUL would cut them short.
    seen: set[str] = set()
    for name in names:
        if not isinstance(name, str):
            raise TypeError(f"result names must be strings, not {type(name).__name__}")
        if "\0" in name:
            raise ValueError(f"result name {name!r} contains a NUL character")
        if name in ("dt", "symbol"):
            raise ValueError(
                f"result name {name!r} is taken by the key column of the same name; choose another"
            )
        if name in seen:
            raise ValueError(
                f"result name {name!r} is given more than once; every result needs its own name"
                " (pass `names` to compute the same formula twice)"
            )
        seen.add(name)
