"""`vorel_factor.ts_norm`: normalised trend signals for a table in the shape `compute` accepts."""

from __future__ import annotations

import warnings
from collections.abc import Mapping, Sequence
from typing import Any

import pyarrow as pa
import pyarrow.compute as pc

from . import _vorel_factor
from ._checks import VorelFactorWarning
from ._io import DATE_COLUMN, SYMBOL_COLUMN
from .weights import _batch, _float_column, _load, _output

_Method = str | Mapping[str, Any]

# Each method and the parameters it reads, as `utils.ts_norm` takes them.
METHODS: dict[str, tuple[str, ...]] = {
    "sma": ("n",), "ema": ("n",), "wma": ("n",), "dema": ("n",), "tema": ("n",),
    "trima": ("n",), "kama": ("n",), "mama": ("fastlimit", "slowlimit"), "t3": ("n", "vfactor"),
    "linear_slope": ("n",), "double_sma": ("n", "m"), "triple_sma": ("m1", "m2", "m3"),
    "single_sma_norm": ("n",), "single_ema_norm": ("n",), "single_wma_norm": ("n",),
    "linear_r2_norm": ("n",), "mid_norm": ("n",), "boll_norm": ("n", "k"),
    "boll_reverse_norm": ("n", "k"), "mms_norm": ("timeperiod", "window"),
    "rsi_reverse_norm": ("n", "rsi_upper", "rsi_lower", "rsi_exit"), "tanh_norm": ("n",),
    "rank_norm": ("n",),
}
_TRIPLE_SMA_M3 = 20


def _method_list(methods: _Method | Sequence[_Method] | Mapping[str, Mapping[str, Any]]) -> list:
    if isinstance(methods, str):
        items = [{"method": methods}]
    elif isinstance(methods, Mapping):
        if "method" in methods:
            items = [dict(methods)]
        else:
            items = [{"method": name, "params": dict(params or {})}
                     for name, params in methods.items()]
    else:
        items = [{"method": item} if isinstance(item, str) else dict(item) for item in methods]
    for item in items:
        _check_item(item)
    return items


def _check_item(item: dict) -> None:
    name = item.get("method")
    if isinstance(name, str) and name not in METHODS:
        close = [m for m in METHODS if m == name.lower()]
        hint = f" (did you mean {close[0]!r}?)" if close else ""
        raise ValueError(f"unknown ts_norm method {name!r}{hint}; the methods are: "
                         + ", ".join(METHODS))
    params = item.get("params")
    if isinstance(name, str) and isinstance(params, Mapping):
        known = METHODS[name]
        for key in params:
            if key not in known:
                raise ValueError(
                    f"ts_norm method {name!r} has no parameter {key!r}; it takes "
                    + ", ".join(known))


def _short_for_triple_sma(table: pa.Table, items: list) -> tuple[int, pa.Array | None]:
    """The largest m3 of the triple_sma items and a mask of the rows of instruments with no
    more rows than it (None when every instrument is long enough)."""
    m3 = 0
    for item in items:
        if item.get("method") == "triple_sma":
            value = (item.get("params") or {}).get("m3", _TRIPLE_SMA_M3)
            if isinstance(value, int) and not isinstance(value, bool):
                m3 = max(m3, value)
    if m3 == 0 or table.num_rows == 0:
        return m3, None
    symbols = table.column(SYMBOL_COLUMN).combine_chunks()
    counts = pc.value_counts(symbols)
    short = [c["values"].as_py() for c in counts if c["counts"].as_py() <= m3]
    if not short:
        return m3, None
    return m3, pc.is_in(symbols, value_set=pa.array(short, symbols.type))


def _signal(table: pa.Table, factor: str, items: list) -> pa.Array:
    batch = _batch(table, factor=_float_column(table, factor, float("nan")))
    signal, _ = _vorel_factor.utils.ts_norm(batch, "factor", items)
    return signal


def ts_norm(data: Any, factor: str, methods: Any, output: str = "pyarrow", *,
            sort: bool = False):
    """Per-instrument normalised signal of column `factor`: the mean of the listed methods.

    data: anything `compute` accepts (in any row order), with `dt`, `symbol` and the factor.
    methods: a method name ("sma"), a list of names or {"method": name, "params": {...}} items,
        or a mapping from method name to its params ({"sma": {"n": 10}, "rank_norm": {}}).
        Parameters left out take their defaults; an unknown method or parameter is
        refused. The 23 methods, with their parameters and defaults (docs/ts_norm.md says
        what each computes):

        sma, ema, wma, dema, tema, trima      n=5       sign(x - moving average of x)
        kama                                  n=10
        mama                                  fastlimit=0.5, slowlimit=0.05
        t3                                    n=5, vfactor=0.7
        linear_slope                          n=5       sign of the regression slope
        double_sma                            n=5, m=20 sign(SMA(x, n) - SMA(x, m))
        triple_sma                            m1=5, m2=10, m3=20
        single_sma_norm, single_ema_norm,
        single_wma_norm, linear_r2_norm       n=5
        mid_norm                              n=13
        boll_norm                             n=5, k=0.1
        boll_reverse_norm                     n=20, k=2.0
        mms_norm                              timeperiod=5, window=5
        rsi_reverse_norm                      n=14, rsi_upper=70.0, rsi_lower=30.0,
                                              rsi_exit=50.0
        tanh_norm, rank_norm                  n=5
    output: "pyarrow", "pandas" or "polars".
    sort: accepted as `compute` takes it; the rows are always put in order here.

    Returns `dt`, `symbol` (in the input's type, as `compute` gives it) and `signal` (within
    [-1, 1]), sorted by date then symbol. Missing
    factor values count as NaN: those rows get 0, and the indicators restart after them. An
    instrument with no more rows than triple_sma's m3 gets 0 from that method (as other
    methods give 0 before their warm-up ends), with a VorelFactorWarning naming it.
    """
    items = _method_list(methods)
    table, symbol_type = _load(data, [factor], [DATE_COLUMN, SYMBOL_COLUMN], output)
    m3, short = _short_for_triple_sma(table, items)
    if short is None:
        signal = _signal(table, factor, items)
    else:
        signal = _with_short_instruments(table, factor, items, m3, short)
    out = pa.table({
        DATE_COLUMN: table.column(DATE_COLUMN),
        SYMBOL_COLUMN: table.column(SYMBOL_COLUMN),
        "signal": signal,
    })
    return _output(out, symbol_type, output)


def _with_short_instruments(table, factor, items, m3, short) -> pa.Array:
    # The long instruments as usual; the short ones without triple_sma, whose share of the mean
    # is 0 for them.
    others = [item for item in items if item.get("method") != "triple_sma"]
    names = pc.unique(pc.filter(table.column(SYMBOL_COLUMN), short)).to_pylist()
    shown = ", ".join(repr(n) for n in names[:3]) + (f" and {len(names) - 3} more"
                                                     if len(names) > 3 else "")
    warnings.warn(VorelFactorWarning(
        f"instrument(s) {shown} have no more than m3={m3} rows, too few for triple_sma, which "
        "gives them 0; lower m3 or drop them to silence this"), stacklevel=3)
    long_rows = pc.invert(short)
    if others:
        short_signal = pc.multiply(_signal(table.filter(short), factor, others),
                                   len(others) / len(items))
    else:
        short_signal = pa.nulls(pc.sum(short.cast(pa.int64())).as_py(), pa.float64()).fill_null(0.0)
    out = pa.nulls(table.num_rows, pa.float64()).fill_null(0.0)
    out = pc.replace_with_mask(out, short, short_signal)
    if pc.any(long_rows).as_py():
        out = pc.replace_with_mask(out, long_rows, _signal(table.filter(long_rows), factor, items))
    return out
