import datetime
import os
from pathlib import Path
from collections.abc import Mapping, Sequence
from typing import Any, overload

import pyarrow as pa

__all__ = ["DEFAULT_LABEL", "IcAnalysis", "analyze_ic"]

DEFAULT_LABEL: str

_Data = pa.Table | pa.RecordBatch | str | os.PathLike[str] | Any
_Bound = datetime.datetime | datetime.date | str | None
_Segments = Mapping[str, Sequence[_Bound]]

class IcAnalysis:
    factor: str
    label: str
    per_date: pa.Table
    summaries: pa.Table
    rank_autocorr: pa.Table
    def __init__(
        self, factor: str, label: str, raw: dict[str, Any], dates_ns: list[int],
        zone: str | None = ...,
        rank_autocorr: tuple[list[int], list[float]] | None = ...,
    ) -> None: ...
    usable_pairs: list[int] | None
    @property
    def raw(self) -> dict[str, Any]: ...
    @property
    def summary(self) -> dict[str, Any]: ...
    def to_pandas(self) -> Any: ...
    def summaries_to_pandas(self) -> Any: ...
    def plot(
        self, out_dir: str | os.PathLike[str] = ..., *, name: str | None = ..., dpi: int = ...
    ) -> dict[str, Path]: ...
    def figure(self) -> Any: ...
    def to_html(self, path: str | os.PathLike[str], *, title: str | None = ...) -> Path: ...

# A str is also a Sequence[str]: the first overload, which takes it, wins.
@overload
def analyze_ic(  # type: ignore[overload-overlap]
    data: _Data,
    factor: str,
    label: str = ...,
    groups: int = ...,
    segments: _Segments | None = ...,
    *,
    dropna: bool = ...,
    winsor: float = ...,
    ann_factor: float = ...,
    aliases: Mapping[str, str] | None = ...,
    allow_lookahead: bool = ...,
    sort: bool = ...,
) -> IcAnalysis: ...
@overload
def analyze_ic(
    data: _Data,
    factor: Sequence[str] | Mapping[str, str],
    label: str = ...,
    groups: int = ...,
    segments: _Segments | None = ...,
    *,
    dropna: bool = ...,
    winsor: float = ...,
    ann_factor: float = ...,
    aliases: Mapping[str, str] | None = ...,
    allow_lookahead: bool = ...,
    sort: bool = ...,
) -> dict[str, IcAnalysis]: ...
