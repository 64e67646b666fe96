"""`vorel_factor.ts_norm`: normalised trend signals for a table in the shape `compute` accepts."""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from typing import Any

import pyarrow as pa

from . import _vorel_factor
from ._io import DATE_COLUMN, SYMBOL_COLUMN, convert_output
from .weights import _batch, _float_column, _load

_Method = str | Mapping[str, Any]


def _method_list(methods: _Method | Sequence[_Method] | Mapping[str, Mapping[str, Any]]) -> list:
    if isinstance(methods, str):
        return [{"method": methods}]
    if isinstance(methods, Mapping):
        if "method" in methods:
            return [dict(methods)]
        return [{"method": name, "params": dict(params or {})} for name, params in methods.items()]
    out = []
    for item in methods:
        out.append({"method": item} if isinstance(item, str) else dict(item))
    return out


def ts_norm(data: Any, factor: str, methods: Any, output: str = "pyarrow"):
    """Per-instrument normalised signal of column `factor`: the mean of the listed methods.

    data: anything `compute` accepts (in any row order), with `dt`, `symbol` and the factor.
    methods: a method name ("sma"), a list of names or {"method": name, "params": {...}} items,
        or a mapping from method name to its params ({"sma": {"n": 10}, "rank_norm": {}}).
        Parameters left out take their defaults. The 23 methods, with their parameters and
        defaults (docs/ts_norm.md says what each computes):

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

    Returns `dt`, `symbol` and `signal` (within [-1, 1]), sorted by date then symbol. Missing
    factor values count as NaN: those rows get 0, and the indicators restart after them.
    """
    items = _method_list(methods)
    table = _load(data, [factor], [DATE_COLUMN, SYMBOL_COLUMN], output)
    batch = _batch(table, factor=_float_column(table, factor, float("nan")))
    signal, _ = _vorel_factor.utils.ts_norm(batch, "factor", items)
    out = pa.table({
        DATE_COLUMN: table.column(DATE_COLUMN),
        SYMBOL_COLUMN: table.column(SYMBOL_COLUMN),
        "signal": signal,
    })
    return convert_output(out, output)
