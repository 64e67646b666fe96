from typing import Any, Literal, overload

import pyarrow as pa

__all__ = ["sorting", "event_driven", "direct_exposure"]

@overload
def sorting(
    data: Any,
    factor: str,
    top_pct: float = ...,
    bottom_pct: float = ...,
    method: Literal["equal", "rank_weighted"] = ...,
    output: Literal["pyarrow"] = ...,
    *,
    sort: bool = ...,
) -> pa.Table: ...
@overload
def sorting(
    data: Any,
    factor: str,
    top_pct: float = ...,
    bottom_pct: float = ...,
    method: Literal["equal", "rank_weighted"] = ...,
    *,
    output: Literal["pandas", "polars"],
    sort: bool = ...,
) -> Any: ...
@overload
def direct_exposure(
    data: Any,
    factor: str,
    method: Literal["zscore", "rank", "minmax"] = ...,
    leverage: float = ...,
    risk_neutral: bool = ...,
    max_weight: float = ...,
    min_weight: float = ...,
    output: Literal["pyarrow"] = ...,
    *,
    sort: bool = ...,
) -> pa.Table: ...
@overload
def direct_exposure(
    data: Any,
    factor: str,
    method: Literal["zscore", "rank", "minmax"] = ...,
    leverage: float = ...,
    risk_neutral: bool = ...,
    max_weight: float = ...,
    min_weight: float = ...,
    *,
    output: Literal["pandas", "polars"],
    sort: bool = ...,
) -> Any: ...
@overload
def event_driven(
    data: Any,
    signal: str,
    price: str = ...,
    timeout_bars: int = ...,
    stoploss_bp: float = ...,
    output: Literal["pyarrow"] = ...,
    *,
    sort: bool = ...,
) -> pa.Table: ...
@overload
def event_driven(
    data: Any,
    signal: str,
    price: str = ...,
    timeout_bars: int = ...,
    stoploss_bp: float = ...,
    *,
    output: Literal["pandas", "polars"],
    sort: bool = ...,
) -> Any: ...
