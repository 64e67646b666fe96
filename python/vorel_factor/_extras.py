"""Optional dependencies: import one, or say which extra installs it.

The wheel depends on pyarrow and numpy only; pandas, polars, matplotlib and tqdm are extras, so
a path that needs one of them fails with the pip command that adds it rather than a bare
"No module named ..." from deep inside the package.
"""

from __future__ import annotations

import importlib
from types import ModuleType

# module -> the extra of this package that brings it
_EXTRAS = {"pandas": "pandas", "polars": "polars", "matplotlib": "plot", "tqdm": "progress",
           "dask": "dask"}


class MissingDependency(ImportError):
    """An optional dependency is not installed; the message names the extra to install."""


def missing(module: str, purpose: str) -> MissingDependency:
    extra = _EXTRAS.get(module.split(".")[0], module)
    return MissingDependency(
        f"{purpose} needs {module.split('.')[0]}, which is not installed: "
        f"pip install 'vorel_factor[{extra}]' (or pip install {module.split('.')[0]})",
        name=module)


def require(module: str, purpose: str) -> ModuleType:
    """`module`, imported; or MissingDependency naming the extra when it is not installed."""
    try:
        return importlib.import_module(module)
    except ImportError:
        raise missing(module, purpose) from None
