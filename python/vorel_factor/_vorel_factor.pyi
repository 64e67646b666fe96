from collections.abc import Sequence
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
def get_operators(category: str | None = None) -> list[dict[str, str]]: ...

utils: ModuleType
