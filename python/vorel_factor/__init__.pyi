import os
from collections.abc import Mapping, Sequence
from typing import Any, Literal, overload

import pyarrow as pa

from . import sample as sample
from . import weights as weights
from ._vorel_factor import VorelFactorError as VorelFactorError
from .analysis import IcAnalysis as IcAnalysis
from .analysis import analyze_ic as analyze_ic
from .plan import Plan as Plan
from .plan import compile as compile
from .udf import register_operator as register_operator
from .screen import screen as screen
from .stream import Stream as Stream
from .stream import StreamBusyError as StreamBusyError
from .stream import StreamFileError as StreamFileError

__all__ = ["compute", "compile", "Plan", "Stream", "StreamBusyError", "StreamFileError",
           "analyze_ic", "IcAnalysis", "get_operators", "read_file",
           "VorelFactorError", "FormulaError", "VorelFactorWarning", "LookaheadWarning",
           "EvaluationWarning", "DataOrderWarning", "sample", "ts_norm", "weights", "screen",
           "register_operator"]

class FormulaError(VorelFactorError):
    formula: str | None
    position: int | None
    suggestions: list[str]
    explanation: str | None
    def __init__(
        self,
        message: str,
        formula: str | None = ...,
        position: int | None = ...,
        suggestions: Sequence[str] = ...,
        explanation: str | None = ...,
    ) -> None: ...
    @classmethod
    def from_message(cls, formula: str, message: str) -> FormulaError: ...

class VorelFactorWarning(UserWarning): ...
class LookaheadWarning(VorelFactorWarning): ...
class EvaluationWarning(VorelFactorWarning): ...
class DataOrderWarning(VorelFactorWarning): ...

_TsNormMethod = str | Mapping[str, Any]

__version__: str

_Data = pa.Table | pa.RecordBatch | str | os.PathLike[str] | Any
_Factors = str | Sequence[str] | Mapping[str, str]

@overload
def compute(
    data: _Data,
    factors: _Factors,
    names: Sequence[str] | None = ...,
    fill_na: float | None = ...,
    output: Literal["pyarrow"] = ...,
    progress: bool = ...,
    *,
    aliases: Mapping[str, str] | None = ...,
    sort: bool = ...,
    allow_lookahead: bool = ...,
    chunk_instruments: int | None = ...,
) -> pa.Table: ...
@overload
def compute(
    data: _Data,
    factors: _Factors,
    names: Sequence[str] | None = ...,
    fill_na: float | None = ...,
    *,
    output: Literal["pandas", "polars"],
    progress: bool = ...,
    aliases: Mapping[str, str] | None = ...,
    sort: bool = ...,
    allow_lookahead: bool = ...,
    chunk_instruments: int | None = ...,
) -> Any: ...
def get_operators(category: str | None = ...) -> list[dict[str, str]]: ...
def read_file(path: str | os.PathLike[str]) -> pa.Table: ...
@overload
def ts_norm(
    data: _Data,
    factor: str,
    methods: _TsNormMethod | Sequence[_TsNormMethod] | Mapping[str, Mapping[str, Any]],
    output: Literal["pyarrow"] = ...,
    *,
    sort: bool = ...,
) -> pa.Table: ...
@overload
def ts_norm(
    data: _Data,
    factor: str,
    methods: _TsNormMethod | Sequence[_TsNormMethod] | Mapping[str, Mapping[str, Any]],
    output: Literal["pandas", "polars"],
    *,
    sort: bool = ...,
) -> Any: ...
