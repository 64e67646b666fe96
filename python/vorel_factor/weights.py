"""Portfolio weights from factor values, for tables in the shape `compute` accepts and returns.

Each builder takes a table (or anything `compute` takes) with `dt`, `symbol` and the factor
column, in any row order, and returns `dt`, `symbol` (in the input's type, as `compute` gives it)
and `weight`, sorted by date then symbol:

    >>> out = vf.compute(panel, {"mom": "Ref($close, 1) / Ref($close, 21) - 1"})
    >>> w = vf.weights.sorting(out, "mom", top_pct=0.2, bottom_pct=0.2)

- `sorting`: per date, a long bucket of the largest values and a short bucket of the smallest,
  weighted equally (each side ±0.5) or by rank (each side ±1);
- `direct_exposure`: per date, weights proportional to the z-scored, ranked or min-max scaled
  factor, optionally market neutral, with gross exposure equal to the leverage;
- `event_driven`: per instrument, entry signals (-1, 0, +1) held for `timeout_bars` rows,
  renewed, flipped or stopped out by `stoploss_bp` basis points against the entry price.

Missing factor values get weight 0 (for `event_driven`, a missing signal means no signal).
The builders put the rows in order themselves; two rows of one instrument at one date give a
DataOrderWarning. `sort=True` is accepted, as `compute` takes it, and changes nothing.
"""

from __future__ import annotations

import math
import operator
from typing import Any

import pyarrow as pa
import pyarrow.compute as pc

from . import _checks, _vorel_factor
from ._io import (DATE_COLUMN, SYMBOL_COLUMN, check_output, convert_output, prepare_keys,
                  restore_symbol)

__all__ = ["sorting", "event_driven", "direct_exposure"]

# Gross exposure above this is no portfolio; far above it the scaling overflows.
_MAX_LEVERAGE = 1e12


def _load(data: Any, columns: list[str], order: list[str],
          output: str) -> tuple[pa.Table, pa.DataType]:
    """The key and value columns in `order`, and the input's symbol type (for `_output`)."""
    check_output(output)
    table, symbol_type = prepare_keys(data)
    for name in columns:
        if name in (DATE_COLUMN, SYMBOL_COLUMN):
            raise ValueError(
                f"'{name}' is a key column, not a value column: name the column that holds "
                "the factor (or price) values")
        if not isinstance(name, str):
            raise TypeError(f"column names must be str, not {type(name).__name__}")
        if name not in table.column_names:
            raise ValueError(
                f"input data has no '{name}' column (columns: {', '.join(table.column_names)})"
            )
    for key in (DATE_COLUMN, SYMBOL_COLUMN):
        missing = table.column(key).null_count
        if missing:
            row = pc.index(pc.is_null(table.column(key)), True).as_py()
            raise ValueError(
                f"column '{key}' has {missing} missing value(s), the first at row {row}: a row "
                "needs a date and an instrument; drop or fill those rows first")
    table = table.select([DATE_COLUMN, SYMBOL_COLUMN, *dict.fromkeys(columns)])
    if pa.types.is_large_string(table.schema.field(SYMBOL_COLUMN).type):
        i = table.schema.get_field_index(SYMBOL_COLUMN)
        table = table.set_column(i, SYMBOL_COLUMN, table.column(i).cast(pa.string()))
    table = table.sort_by([(name, "ascending") for name in order])
    _checks.warn_duplicates(table, stacklevel=3)
    return table, symbol_type


def _index(value: Any) -> int | None:
    try:
        return operator.index(value)
    except TypeError:
        return None


def _check_method(method: Any, valid: tuple[str, ...]) -> None:
    # In the caller's words: the module's own message names its internal argument.
    if method not in valid:
        raise ValueError(f"method must be {' or '.join(map(repr, valid))}, not {method!r}")


def _float_column(table: pa.Table, name: str, missing: float) -> pa.Array:
    column = table.column(name)
    t = column.type
    if not (pa.types.is_integer(t) or pa.types.is_floating(t) or pa.types.is_boolean(t)):
        raise TypeError(f"column '{name}' must be numeric, not {t}")
    values = pc.fill_null(column.cast(pa.float64()), missing).combine_chunks()
    if missing == 0.0:
        values = pc.if_else(pc.is_nan(values), 0.0, values)
    return values


def _batch(table: pa.Table, **columns: pa.Array) -> pa.RecordBatch:
    dt = table.column(DATE_COLUMN).combine_chunks()
    if pa.types.is_timestamp(dt.type) and dt.type.tz is not None:
        dt = dt.cast(pa.timestamp(dt.type.unit))
    arrays = {
        "dt": dt.cast(pa.int64()),
        "symbol": table.column(SYMBOL_COLUMN).combine_chunks(),
        **columns,
    }
    return pa.RecordBatch.from_arrays(list(arrays.values()), names=list(arrays.keys()))


def _output(out: pa.Table, symbol_type: pa.DataType, output: str):
    # Symbols in the input's type, so that the result joins back onto the input.
    return convert_output(restore_symbol(out, symbol_type), output)


def _result(table: pa.Table, symbol_type: pa.DataType, weights: pa.Array, output: str):
    out = pa.table(
        {
            DATE_COLUMN: table.column(DATE_COLUMN),
            SYMBOL_COLUMN: table.column(SYMBOL_COLUMN),
            "weight": weights,
        }
    )
    return _output(out, symbol_type, output)


def sorting(
    data: Any,
    factor: str,
    top_pct: float = 0.2,
    bottom_pct: float = 0.2,
    method: str = "equal",
    output: str = "pyarrow",
    *,
    sort: bool = False,
):
    """Long the top `top_pct` and short the bottom `bottom_pct` of each date by `factor`.

    method: "equal" (each side sums to ±0.5) or "rank_weighted" (each side sums to ±1, more
    weight to the more extreme values). Bucket sizes are rounded down, so a date with too few
    names for a bucket has no position on that side.
    """
    _check_method(method, ("equal", "rank_weighted"))
    table, symbol_type = _load(data, [factor], [DATE_COLUMN, SYMBOL_COLUMN], output)
    batch = _batch(table, factor=_float_column(table, factor, float("nan")))
    weights = _vorel_factor.utils.cs_sorting_weights(batch, "factor", top_pct, bottom_pct, method)
    return _result(table, symbol_type, weights, output)


def direct_exposure(
    data: Any,
    factor: str,
    method: str = "zscore",
    leverage: float = 1.0,
    risk_neutral: bool = False,
    max_weight: float = 1.0,
    min_weight: float = 0.0,
    output: str = "pyarrow",
    *,
    sort: bool = False,
):
    """Weights proportional to `factor` on each date, with absolute weights summing to `leverage`.

    method: "zscore", "rank" or "minmax" normalisation of each date's values. risk_neutral
    removes the mean first; positions below `min_weight` (before scaling) are dropped, and each
    weight is finally clipped to ±`max_weight` (without rescaling).
    """
    _check_method(method, ("zscore", "rank", "minmax"))
    if isinstance(leverage, (int, float)) and not isinstance(leverage, bool) and \
            not (math.isfinite(leverage) and abs(leverage) <= _MAX_LEVERAGE):
        raise ValueError(
            f"leverage must be a finite number of at most {_MAX_LEVERAGE:g} (the gross "
            f"exposure, 1 for fully invested), not {leverage!r}")
    table, symbol_type = _load(data, [factor], [DATE_COLUMN, SYMBOL_COLUMN], output)
    batch = _batch(table, factor=_float_column(table, factor, float("nan")))
    weights = _vorel_factor.utils.direct_exposure_weights(
        batch, "factor", method, leverage, bool(risk_neutral), max_weight, min_weight
    )
    return _result(table, symbol_type, weights, output)


def event_driven(
    data: Any,
    signal: str,
    price: str = "close",
    timeout_bars: int = 20,
    stoploss_bp: float = 500.0,
    output: str = "pyarrow",
    *,
    sort: bool = False,
):
    """Positions (-1, 0, +1) per instrument from entry signals in column `signal`.

    A signal of +1 or -1 opens a position held for at most `timeout_bars` further rows; a new
    signal in the same direction renews it, the opposite one flips it, and a move of more than
    `stoploss_bp` basis points against the entry price (column `price`) closes it.
    """
    bars = None if isinstance(timeout_bars, bool) else _index(timeout_bars)
    if bars is None or bars < 1:
        raise ValueError(
            f"timeout_bars must be a whole number of rows of at least 1 (how long a position "
            f"is held), not {timeout_bars!r}")
    if isinstance(stoploss_bp, (int, float)) and not isinstance(stoploss_bp, bool) and \
            not stoploss_bp >= 0:
        raise ValueError(
            f"stoploss_bp must be at least 0 (the loss in basis points of the entry price that "
            f"closes a position; a large value for no stop), not {stoploss_bp!r}")
    table, symbol_type = _load(data, [signal, price], [SYMBOL_COLUMN, DATE_COLUMN], output)
    batch = _batch(
        table,
        signal=_float_column(table, signal, 0.0),
        price=_float_column(table, price, float("nan")),
    )
    weights = _vorel_factor.utils.event_driven_weights(
        batch, "signal", "price", bars, stoploss_bp
    )
    # Back to date-major order, like the other builders.
    out = pa.table(
        {
            DATE_COLUMN: table.column(DATE_COLUMN),
            SYMBOL_COLUMN: table.column(SYMBOL_COLUMN),
            "weight": weights,
        }
    ).sort_by([(DATE_COLUMN, "ascending"), (SYMBOL_COLUMN, "ascending")])
    return _output(out, symbol_type, output)
