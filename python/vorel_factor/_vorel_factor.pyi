from collections.abc import Mapping, Sequence
from types import ModuleType
from typing import Any

import pyarrow as pa

class VorelFactorError(RuntimeError): ...

def _compute_arrow(
    table: pa.Table,
    factors: Sequence[str],
    factor_names: Sequence[str] | None = None,
    fill_na_value: float | None = None,
    output: str = "pyarrow",
) -> pa.Table | Any: ...
def _analyze_ic_arrow(
    table: pa.Table,
    factor: str,
    label: str,
    dropna: bool = False,
    ann_factor: float = 252.0,
    by_date: bool = True,
    workers: int = 0,
    winsor: float = 0.0,
    cs_zscore: bool = False,
    norm: str = "none",
    norm_q: float = 0.05,
    groups: int = 5,
    segments: Mapping[str, Sequence[str | None]] | None = None,
) -> dict[str, Any]: ...
def _compute_arrow_aliased(
    table: pa.Table,
    factors: Sequence[str],
    aliases: Mapping[str, str] | None,
    factor_names: Sequence[str] | None = None,
    fill_na_value: float | None = None,
    output: str = "pyarrow",
    report: dict[str, Any] | None = None,
) -> pa.Table | Any: ...
def _inspect_formulas(
    factors: Sequence[str], aliases: Mapping[str, str] | None = None
) -> list[dict[str, Any]]: ...
def _plan_stages(
    factors: Sequence[str],
    factor_names: Sequence[str] | None = None,
    aliases: Mapping[str, str] | None = None,
) -> dict[str, Any]: ...
def _evaluate_stage_arrow(
    table: pa.Table,
    factors: Sequence[str],
    level: int,
    factor_names: Sequence[str] | None = None,
    aliases: Mapping[str, str] | None = None,
) -> tuple[pa.Table, list[bool]]: ...
def _cross_section_by_date(
    batch: pa.RecordBatch, op: str, target: float = 1.0, nested: bool = False
) -> pa.Array: ...
def _register_user_operator(
    name: str,
    kind: str,
    series: int,
    params: Sequence[str],
    defaults: Sequence[float | None],
    address: int,
    description: str,
) -> None: ...
def _unregister_user_operator(name: str) -> bool: ...
def get_operators(category: str | None = None) -> list[dict[str, str]]: ...
def _operator_parameters() -> dict[str, list[tuple[str, str, int | float | None]]]: ...

class _Utils(ModuleType):
    @staticmethod
    def ts_norm(
        batch: Any, factor: str, methods: list[dict[str, Any]]
    ) -> tuple[pa.Array, list[tuple[str, float]]]: ...
    @staticmethod
    def cs_sorting_weights(
        batch: Any, factor: str, top_pct: float, bottom_pct: float, weighting_method: str
    ) -> pa.Array: ...
    @staticmethod
    def event_driven_weights(
        batch: Any, factor: str, price_column: str, timeout_bars: int, stoploss_bp: float
    ) -> pa.Array: ...
    @staticmethod
    def direct_exposure_weights(
        batch: Any,
        factor: str,
        normalize_method: str,
        leverage: float,
        risk_neutral: bool,
        max_weight: float,
        min_weight: float,
    ) -> pa.Array: ...

utils: _Utils

def _analyze_ic_batch_arrow(
    table: pa.Table,
    factors: Sequence[str],
    label: str,
    dropna: bool = False,
    ann_factor: float = 252.0,
    winsor: float = 0.0,
    groups: int = 5,
    segments: Sequence[tuple[str, int | None, int | None]] | None = None,
    aliases: Mapping[str, str] | None = None,
) -> list[tuple[list[dict[str, Any]], pa.RecordBatch, pa.RecordBatch]]: ...
