"""Formulas computed a part of the panel at a time, through the engine's staged plan.

The engine splits a list of formulas into levels (`_plan_stages`): every cross-section nested
inside a formula is a stage column whose input is computed per instrument
(`_evaluate_stage_arrow`) and which is then completed date by date over the whole panel with the
nested rules (`_cross_section_by_date`); the formulas read it back as a field. The last level is
the formulas themselves, a root cross-section's input in its place; the root cross-section and
the fill value come at the end. A group cross-section (CSNeutralize, CSGroupRank, ...) is a stage
wherever it stands, with one input column per argument; a text column read as group keys is
coded over the whole panel by the driver, since the engine codes labels per table. Each step needs either whole instruments or whole dates, which is
what lets the chunked local mode and the Dask mode reproduce a single call bit for bit.
"""

from __future__ import annotations

from collections import Counter
from typing import TYPE_CHECKING, Any

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc

from . import _vorel_factor
from ._io import DATE_COLUMN, SYMBOL_COLUMN

if TYPE_CHECKING:
    from .plan import Plan


class StagedPlan:
    """The staged form of a compiled plan, with what the drivers ask of it."""

    def __init__(self, compiled: Plan) -> None:
        factors = compiled.formulas
        self.compiled = compiled
        self.factors = factors
        self.names = compiled.names
        plan = compiled.staged()
        self.levels: int = plan["levels"]
        self.stages: list[dict[str, Any]] = plan["stages"]
        self.outputs: list[dict[str, Any]] = plan["outputs"]
        others = plan["reads_other_instruments"]
        if others:
            formula = factors[others[0]]
            raise ValueError(
                f"formula {formula!r} reads other instruments (ChangeInstrument or Mask), which "
                "cannot be computed a part of the panel at a time: compute it in a single call"
            )

    def stages_at(self, level: int) -> list[dict[str, Any]]:
        return [s for s in self.stages if s["level"] == level]

    def text_keys(self, schema: pa.Schema) -> dict[str, list[str | None]]:
        """Per stage column: per input, the table column whose text labels it reads as group
        keys, or None where the engine's values stand (numbers, or no group keys)."""
        out = {}
        for stage in self.stages:
            out[stage["column"]] = [label_column(schema, key) if key is not None else None
                                    for key in stage["key_fields"]]
        return out

    @property
    def has_root_cross_sections(self) -> bool:
        return any(o["root_op"] is not None for o in self.outputs)

    def evaluate(self, table: pa.Table, level: int) -> tuple[pa.Table, list[bool]]:
        """One level over a table of whole instruments (in symbol order, each in input order)."""
        return self.compiled._native.evaluate_stage_arrow(table, level, self.names)

    def failed_outputs(self, stage_failed: list[bool]) -> list[bool]:
        """Per output: a stage it reads failed for some instrument, which makes it NaN
        everywhere (a nested cross-section fails for every instrument when its input fails for
        one)."""
        return [any(stage_failed[s] for s in o["stages"]) for o in self.outputs]


def columns_read(names: list[str], compiled: Plan) -> list[str]:
    """The columns of a table (`names`, in their order) that a run of the plan takes in: `dt`,
    `symbol`, the fields its formulas read (matched ignoring case, as the engine matches them),
    and every column whose name another's matches ignoring case, so that the engine still
    refuses such a pair as it does in a single call."""
    read = {field.casefold() for field in compiled.fields}
    folded = [name.casefold() for name in names]
    counts = Counter(folded)
    return [name for name, key in zip(names, folded)
            if name in (DATE_COLUMN, SYMBOL_COLUMN) or key in read or counts[key] > 1]


def label_column(schema: pa.Schema, field: str) -> str | None:
    """The column a group argument naming `field` reads as text labels: one whose name matches
    ignoring case, when no numeric column does (the engine reads a number first)."""
    matches = [f for f in schema if f.name.casefold() == field.casefold()]
    if not matches or any(not is_label_type(f.type) for f in matches):
        return None
    return matches[0].name


def is_label_type(kind: pa.DataType) -> bool:
    if pa.types.is_dictionary(kind):
        kind = kind.value_type
    return pa.types.is_string(kind) or pa.types.is_large_string(kind)


def label_codes(labels: pa.ChunkedArray | pa.Array) -> np.ndarray:
    """One code per distinct label over the given rows, NaN for a null: the grouping the engine
    gives a text column within one table."""
    if isinstance(labels, pa.ChunkedArray):
        labels = labels.combine_chunks()
    if pa.types.is_dictionary(labels.type):
        labels = pc.cast(labels, labels.type.value_type)
    indices = pc.dictionary_encode(labels).indices
    return pc.cast(indices, pa.float64()).to_numpy(zero_copy_only=False)


# The plain cross-sections; any other stage is a group cross-section, whose dates take their
# instruments in symbol order whatever the input's order.
PLAIN_CROSS_SECTIONS = frozenset(
    {"CSRank", "CSMean", "CSStd", "CSSkew", "CSKurt", "CSMedian", "CSZscore", "CSScale"})


def by_symbol(op: str) -> bool:
    """Whether a stage of `op` takes each date's instruments in symbol order (else in order of
    first appearance)."""
    return op not in PLAIN_CROSS_SECTIONS


def cross_section_by_date(dt: np.ndarray, instrument: np.ndarray, seq: np.ndarray,
                          values: np.ndarray | list[np.ndarray], op: str, target: float,
                          nested: bool) -> np.ndarray:
    """The engine's cross-section over the rows of whole dates. Within a date, rows are taken in
    (instrument, seq) order: for a root or a group cross-section the instrument's rank in
    symbol order, for a nested one its rank in order of first appearance; seq is the input
    order. A group cross-section takes a list of inputs, one per argument."""
    inputs = values if isinstance(values, list) else [values]
    names = ["value"] + [f"value_{k}" for k in range(1, len(inputs))]
    batch = pa.record_batch([pa.array(dt, pa.int64()), pa.array(instrument, pa.int64()),
                             pa.array(seq, pa.int64())]
                            + [pa.array(v, pa.float64()) for v in inputs],
                            names=["dt", "instrument", "seq"] + names)
    out = _vorel_factor._cross_section_by_date(batch, op, target, nested)
    return out.to_numpy(zero_copy_only=False)


def dt_nanos(column: pa.ChunkedArray | pa.Array) -> np.ndarray:
    """The engine's naive nanosecond timestamps as int64."""
    return pc.cast(column, pa.int64()).to_numpy()


def compute_chunked(table: pa.Table, compiled: Plan, fill_na: float | None,
                    chunk_instruments: int) -> pa.Table:
    """A plan's `compute` on a prepared table, `chunk_instruments` instruments per engine call."""
    if table.num_rows == 0:
        return compiled._native.compute_arrow(table, compiled.names, fill_na)
    plan = StagedPlan(compiled)
    # Each chunk is gathered from the table: only the columns the formulas read.
    table = table.select(columns_read(table.column_names, compiled))
    symbols = pc.fill_null(table.column(SYMBOL_COLUMN), "")
    # Instruments by first appearance (the order nested cross-sections visit them) and their
    # ranks in byte order (the order of the result and of root cross-sections).
    seen = pc.unique(symbols)
    first_id = pc.index_in(symbols, value_set=seen).to_numpy(zero_copy_only=False)
    by_bytes = sorted(range(len(seen)), key=lambda i: seen[i].as_py().encode())
    rank_of = np.empty(len(seen), np.int64)
    rank_of[by_bytes] = np.arange(len(seen))
    rank = rank_of[first_id]
    # The result's row layout: instruments in byte order, each in input order.
    layout = np.argsort(rank, kind="stable")
    counts = np.bincount(rank, minlength=len(seen))
    bounds = np.concatenate([[0], np.cumsum(counts)])
    chunk_rows = [(bounds[i], bounds[min(i + chunk_instruments, len(seen))])
                  for i in range(0, len(seen), chunk_instruments)]
    rows = table.num_rows
    seq = np.arange(rows, dtype=np.int64)
    stage_values: dict[str, np.ndarray] = {}
    stage_failed = [False] * len(plan.stages)
    dt: np.ndarray | None = None

    def run_level(level: int) -> tuple[list[str], list[np.ndarray], list[bool]]:
        nonlocal dt
        names_out: list[str] = []
        columns: list[np.ndarray] = []
        failed: list[bool] = []
        dts = [] if dt is None else None
        for lo, hi in chunk_rows:
            part = table.take(layout[lo:hi])
            for column, values in stage_values.items():
                part = part.append_column(column, pa.array(values[lo:hi], pa.float64()))
            result, part_failed = plan.evaluate(part, level)
            if not columns:
                names_out = result.column_names[2:]
                columns = [np.empty(rows, np.float64) for _ in names_out]
                failed = [False] * len(names_out)
            for k in range(len(names_out)):
                columns[k][lo:hi] = result.column(k + 2).to_numpy()
                failed[k] = failed[k] or part_failed[k]
            if dts is not None:
                dts.append(dt_nanos(result.column(0)))
        if dts is not None:
            dt = np.concatenate(dts)
        return names_out, columns, failed

    text_keys = plan.text_keys(table.schema)
    for level in range(plan.levels):
        stages = plan.stages_at(level)
        _, inputs, failed = run_level(level)
        instrument_first = first_id[layout].astype(np.int64)
        at = 0
        for stage in stages:
            count = stage["inputs"]
            values = inputs[at:at + count]
            for k, label in enumerate(text_keys[stage["column"]]):
                if label is not None:
                    values[k] = label_codes(table.column(label).take(layout))
            index = plan.stages.index(stage)
            stage_failed[index] = any(failed[at:at + count])
            at += count
            order = rank[layout] if by_symbol(stage["op"]) else instrument_first
            stage_values[stage["column"]] = cross_section_by_date(
                dt, order, seq, values, stage["op"], stage["target"], nested=True)
        del inputs

    names_out, columns, _ = run_level(plan.levels)
    stage_values.clear()
    for k, (output, bad) in enumerate(zip(plan.outputs, plan.failed_outputs(stage_failed))):
        if bad:
            columns[k][:] = np.nan
        elif output["root_op"] is not None:
            columns[k] = cross_section_by_date(dt, rank[layout], seq, columns[k],
                                               output["root_op"], output["target"], nested=False)
        if fill_na is not None:
            columns[k] = np.where(np.isnan(columns[k]), float(fill_na), columns[k])
    return assemble(dt, rank[layout], [seen[i].as_py() for i in by_bytes], names_out, columns)


def assemble(dt: np.ndarray, rank: np.ndarray, symbols: list[str], names: list[str],
             columns: list[np.ndarray]) -> pa.Table:
    """The result table as a single call shapes it."""
    fields = [pa.field(DATE_COLUMN, pa.timestamp("ns"), nullable=False),
              pa.field(SYMBOL_COLUMN, pa.dictionary(pa.int32(), pa.string()), nullable=False)]
    arrays = [pa.array(dt, pa.int64()).view(pa.timestamp("ns")),
              pa.DictionaryArray.from_arrays(pa.array(rank, pa.int32()),
                                             pa.array(symbols, pa.string()))]
    for name, values in zip(names, columns):
        fields.append(pa.field(name, pa.float64()))
        arrays.append(pa.array(values, pa.float64()))
    return pa.Table.from_arrays(arrays, schema=pa.schema(fields))
