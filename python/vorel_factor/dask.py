"""The same formulas on a Dask cluster, with results identical to a single `vorel_factor.compute`.

    >>> import vorel_factor.dask as vfd
    >>> out = vfd.compute("bars/*.parquet", {"rev": "CSRank(-Delta($close, 5))"})
    >>> out.to_parquet("factors/")           # runs on the cluster, partition by partition

Every step of the engine's staged plan needs either whole instruments or whole dates, so the
frame is shuffled accordingly: on `symbol` for the time-series work of each level (the engine
runs on each partition), on the timestamp for each nested cross-section (then back on `symbol`)
and for the formulas' outermost cross-sections. Rows are kept in their input order within an
instrument by a sequence number (partition, position), which is what a time-series formula reads.

Needs `dask[dataframe,distributed]` (the `vorel_factor[dask]` extra).
"""

from __future__ import annotations

import os
import warnings
from collections.abc import Mapping, Sequence
from typing import Any

import numpy as np
import pandas as pd
import pyarrow as pa

from . import _checks, _formulas_and_names, _zones
from ._checks import VorelFactorWarning
from ._io import DATE_COLUMN, SYMBOL_COLUMN, alias_table, prepare, restore_symbol
from ._staged import StagedPlan, by_symbol, columns_read, cross_section_by_date, dt_nanos
from .plan import Plan

__all__ = ["compute"]

_SEQ = "__vorel_seq"      # (partition << 40) | position: the input order
_DT = "__vorel_dt"        # the engine's naive nanoseconds, what dates are grouped by
_FIRST = "__vorel_first"  # the instrument's first _SEQ: its place in nested cross-sections
_INPUT = "__vorel_input_{}_{}"  # (stage of the level, argument)
_FAILED = "__vorel_failed_{}"
_POSITION_BITS = 40


def compute(
    data: Any,
    factors: str | Sequence[str] | Mapping[str, str] | Plan,
    names: Sequence[str] | None = None,
    fill_na: float | None = None,
    *,
    aliases: Mapping[str, str] | None = None,
    npartitions: int | None = None,
    shuffle_method: str | None = None,
):
    """Computes factor formulas over a Dask DataFrame, lazily.

    data: a dask DataFrame, or a path (or glob, or list of paths) of Parquet files, with a `dt`
        column (timestamps), a `symbol` column (strings) and numeric field columns.
    factors, names, fill_na, aliases: as for `vorel_factor.compute`; `factors` may also be a
        compiled `Plan` (then names and aliases are the plan's). Formulas that read other
        instruments (ChangeInstrument, Mask) are refused.
    npartitions: partitions after each shuffle (default: those of the input).
    shuffle_method: Dask's shuffle method ("p2p", "tasks", "disk"; default: Dask's choice).

    Returns a dask DataFrame with `dt` and `symbol` as the input has them (integer symbols stay
    integers; text comes back as strings) and one float64 column per formula, holding exactly
    the values a single `vorel_factor.compute` over the whole frame gives. Rows come
    partitioned by instrument (by date when a formula has an outermost cross-section), each
    partition in (symbol, input order); the order of the partitions is not that of a single
    call.
    """
    import dask.dataframe as dd

    if isinstance(data, (str, os.PathLike)) or (
            isinstance(data, (list, tuple)) and data and isinstance(data[0], (str, os.PathLike))):
        data = dd.read_parquet(data)
    if not isinstance(data, dd.DataFrame):
        raise TypeError(
            f"data must be a dask DataFrame or a Parquet path, not {type(data).__name__}")
    for required in (DATE_COLUMN, SYMBOL_COLUMN):
        if required not in data.columns:
            raise ValueError(f"input data has no '{required}' column")
    if isinstance(factors, Plan):
        compiled = factors
    else:
        factors, names = _formulas_and_names(factors, names)
        aliases = alias_table(aliases) if aliases is not None else None
        # Formula errors surface here, as a single call raises them, not on a worker.
        compiled = Plan(factors, names, aliases)
    schema = pa.Schema.from_pandas(data._meta, preserve_index=False)
    _checks.check_fields(compiled.formulas, compiled.infos, schema)
    zone = _zones.bucket_zone(schema.field(DATE_COLUMN).type, compiled.formulas, compiled.aliases)
    if zone is not None:
        warnings.warn(
            f"TResample buckets in the Dask mode are those of UTC, not of dt's zone {zone} "
            "(as vorel_factor.compute has them): give dt as naive local times to bucket on the "
            "wall clock", VorelFactorWarning, stacklevel=2)
    plan = StagedPlan(compiled)
    # Only the columns the formulas read are shuffled (and read from Parquet).
    data = data[columns_read(list(data.columns), compiled)]
    # Every task reads the one compiled plan (a worker process compiles it once).
    args = compiled
    parts = npartitions or data.npartitions

    frame = data.map_partitions(_number_rows, meta=_number_rows(data._meta))
    frame = frame.shuffle(on=SYMBOL_COLUMN, npartitions=parts, shuffle_method=shuffle_method)
    failed_flags = []
    # Text group keys are coded per date partition (grouping only compares rows of one date).
    text_keys = plan.text_keys(schema)
    for level in range(plan.levels):
        inputs = frame.map_partitions(_level_inputs, args, level,
                                      meta=_level_inputs(frame._meta, args, level))
        failed_flags += [inputs[_FAILED.format(k)].any() for k in range(len(plan.stages_at(level)))]
        dated = inputs.shuffle(on=_DT, npartitions=parts, shuffle_method=shuffle_method)
        staged = dated.map_partitions(_nested_stages, args, level, text_keys,
                                      meta=_nested_stages(dated._meta, args, level, text_keys))
        frame = staged.shuffle(on=SYMBOL_COLUMN, npartitions=parts,
                               shuffle_method=shuffle_method)
    meta = _outputs(frame._meta, args, fill_na, *[False] * len(failed_flags))
    out = frame.map_partitions(_outputs, args, fill_na, *failed_flags, meta=meta)
    if plan.has_root_cross_sections:
        out = out.shuffle(on=_DT, npartitions=parts, shuffle_method=shuffle_method)
        out = out.map_partitions(_root_cross_sections, args, fill_na,
                                 meta=_root_cross_sections(out._meta, args, fill_na))
    # Symbols are worked on as text; integer codes go back to the input's integers.
    symbol_type = schema.field(SYMBOL_COLUMN).type
    return out.map_partitions(_finish, symbol_type, meta=_finish(out._meta, symbol_type))


def _number_rows(df: pd.DataFrame, partition_info: dict | None = None) -> pd.DataFrame:
    number = partition_info["number"] if partition_info else 0
    df = df.copy()
    # Rows are sorted by symbol to line up with the engine's layout, which orders symbols as
    # text: categorical and integer symbols would sort otherwise.
    if not pd.api.types.is_string_dtype(df[SYMBOL_COLUMN].dtype) or \
            isinstance(df[SYMBOL_COLUMN].dtype, pd.CategoricalDtype):
        df[SYMBOL_COLUMN] = df[SYMBOL_COLUMN].astype(str)
    df[_SEQ] = (np.int64(number) << _POSITION_BITS) + np.arange(len(df), dtype=np.int64)
    return df


def _engine_table(df: pd.DataFrame) -> pa.Table:
    return prepare(pa.Table.from_pandas(df, preserve_index=False))


def _in_engine_order(df: pd.DataFrame) -> pd.DataFrame:
    # The engine lays rows out by symbol bytes, each instrument in its given order: with the rows
    # sorted so first, its result rows line up with ours. (Python and Arrow both order strings
    # by code point, which is UTF-8 byte order.)
    return df.sort_values([SYMBOL_COLUMN, _SEQ], kind="stable").reset_index(drop=True)


def _level_inputs(df: pd.DataFrame, args: Plan, level: int) -> pd.DataFrame:
    """Per instrument: the inputs of the level's stages, with what the date step needs."""
    plan = StagedPlan(args)
    stages = plan.stages_at(level)
    df = _in_engine_order(df)
    columns = sum(stage["inputs"] for stage in stages)
    if len(df):
        result, failed = plan.evaluate(_engine_table(df), level)
        dt = dt_nanos(result.column(0))
        inputs = [result.column(k + 2).to_numpy() for k in range(columns)]
        first = df.groupby(SYMBOL_COLUMN, sort=False, observed=True)[_SEQ].transform("min")
    else:
        dt, first = np.empty(0, np.int64), np.empty(0, np.int64)
        inputs, failed = [np.empty(0)] * columns, [False] * columns
    df[_DT] = dt
    df[_FIRST] = np.asarray(first, np.int64)
    at = 0
    for k, stage in enumerate(stages):
        for a in range(stage["inputs"]):
            df[_INPUT.format(k, a)] = inputs[at + a]
        df[_FAILED.format(k)] = np.full(len(df), any(failed[at:at + stage["inputs"]]), bool)
        at += stage["inputs"]
    return df


def _nested_stages(df: pd.DataFrame, args: Plan, level: int,
                   text_keys: dict[str, list[str | None]]) -> pd.DataFrame:
    """Per date: the level's stages with the nested rules, as columns the formulas read."""
    plan = StagedPlan(args)
    df = df.copy()
    dt, first, seq = (df[c].to_numpy(np.int64) for c in (_DT, _FIRST, _SEQ))
    for k, stage in enumerate(plan.stages_at(level)):
        names = [_INPUT.format(k, a) for a in range(stage["inputs"])]
        values = [df[name].to_numpy(np.float64) for name in names]
        for a, label in enumerate(text_keys[stage["column"]]):
            if label is not None:
                codes = pd.factorize(df[label], use_na_sentinel=True)[0]
                values[a] = np.where(codes < 0, np.nan, codes.astype(np.float64))
        order = first
        if by_symbol(stage["op"]):
            order = pd.factorize(df[SYMBOL_COLUMN].astype(object), sort=True)[0].astype(np.int64)
        df[stage["column"]] = (cross_section_by_date(dt, order, seq, values, stage["op"],
                                                     stage["target"], nested=True)
                               if len(df) else values[0])
        df = df.drop(columns=names + [_FAILED.format(k)])
    return df.drop(columns=[_DT, _FIRST])


def _outputs(df: pd.DataFrame, args: Plan, fill_na: float | None, *failed_flags) -> pd.DataFrame:
    """Per instrument: every formula, a root cross-section's input in its place."""
    plan = StagedPlan(args)
    df = _in_engine_order(df)
    names = [o["name"] for o in plan.outputs]
    if len(df):
        result, _ = plan.evaluate(_engine_table(df), plan.levels)
        dt = dt_nanos(result.column(0))
        columns = [result.column(k + 2).to_numpy() for k in range(len(names))]
    else:
        dt, columns = np.empty(0, np.int64), [np.empty(0) for _ in names]
    out = df[[DATE_COLUMN, SYMBOL_COLUMN, _SEQ]].copy()
    out[_DT] = dt
    failed = plan.failed_outputs(list(failed_flags))
    for k, output in enumerate(plan.outputs):
        values = columns[k].copy()
        if failed[k]:
            values[:] = np.nan
        if fill_na is not None and output["root_op"] is None:
            values[np.isnan(values)] = float(fill_na)
        out[output["name"]] = values
    return out


def _root_cross_sections(df: pd.DataFrame, args: Plan, fill_na: float | None) -> pd.DataFrame:
    """Per date: the formulas' outermost cross-sections with the root rules, then the fill."""
    plan = StagedPlan(args)
    df = df.copy()
    # Within a date the engine takes rows in result order: symbol bytes, then input order.
    # (Sorted factorising orders strings by code point, which is UTF-8 byte order.)
    rank = pd.factorize(df[SYMBOL_COLUMN].astype(object), sort=True)[0].astype(np.int64)
    dt, seq = df[_DT].to_numpy(np.int64), df[_SEQ].to_numpy(np.int64)
    for output in plan.outputs:
        if output["root_op"] is None:
            continue
        column = output["name"]
        values = df[column].to_numpy(np.float64)
        if len(df):
            values = cross_section_by_date(dt, rank, seq, values, output["root_op"],
                                           output["target"], nested=False)
        if fill_na is not None:
            values = np.where(np.isnan(values), float(fill_na), values)
        df[column] = values
    return df


def _finish(df: pd.DataFrame, symbol_type: pa.DataType) -> pd.DataFrame:
    df = _in_engine_order(df).drop(columns=[_SEQ, _DT])
    if pa.types.is_integer(symbol_type):
        keys = pa.table({SYMBOL_COLUMN: pa.array(df[SYMBOL_COLUMN], pa.string())})
        df[SYMBOL_COLUMN] = restore_symbol(keys, symbol_type).column(0).to_pandas()
    return df
