"""vorel_factor: alpha factors over market panel data, computed by a C++ engine.

    >>> import vorel_factor as vf
    >>> table = vf.sample.generate_panel()
    >>> out = vf.compute(table, ["($close - $open) / $open"], names=["intraday"])
"""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from typing import Any

from . import _checks, _vorel_factor, weights
from ._checks import (DataOrderWarning, EvaluationWarning, FormulaError, LookaheadWarning,
                      VorelFactorWarning)
from ._io import alias_table as _alias_table
from ._io import prepare_keys as _prepare_keys
from ._io import read_file
from ._ts_norm import ts_norm
from ._vorel_factor import VorelFactorError
from .analysis import IcAnalysis, analyze_ic
from .plan import Plan, compile
from .stream import Stream, StreamBusyError, StreamFileError
from .plan import _check_options
from .plan import formulas_and_names as _formulas_and_names
from .screen import screen
from .udf import register_operator

__all__ = ["compute", "compile", "Plan", "Stream", "StreamBusyError", "StreamFileError",
           "analyze_ic", "IcAnalysis", "get_operators", "read_file",
           "VorelFactorError", "FormulaError", "VorelFactorWarning", "LookaheadWarning",
           "EvaluationWarning", "DataOrderWarning", "sample", "ts_norm", "weights", "screen",
           "register_operator"]
__version__ = "0.1.0"


def compute(
    data: Any,
    factors: str | Sequence[str] | Mapping[str, str],
    names: Sequence[str] | None = None,
    fill_na: float | None = None,
    output: str = "pyarrow",
    progress: bool = False,
    *,
    aliases: Mapping[str, str] | None = None,
    sort: bool = False,
    allow_lookahead: bool = False,
    chunk_instruments: int | None = None,
):
    """Computes factor formulas over a panel.

    data: a pyarrow.Table or RecordBatch, any object with the Arrow PyCapsule stream interface
        (a polars or pandas DataFrame, a pyarrow RecordBatchReader, a DuckDB relation, a nanoarrow
        stream), or a path to a Parquet, Feather or CSV file, with a `dt` column (timestamps,
        dates or date strings), a `symbol` column (strings; categorical or dictionary columns
        are decoded) and numeric field columns read as `$name`.
    factors: one formula, a list of formulas, or a mapping from column name to formula.
    names: the output column names, one per formula (default: the formula texts).
    fill_na: a value that replaces every missing result.
    output: "pyarrow" for a pyarrow.Table, "pandas" for a pandas DataFrame, "polars" for a
        polars DataFrame (sharing the table's buffers).
    progress: show a progress bar (needs tqdm) over the formulas, computed in up to ten calls
        that each re-read the panel.
    aliases: formula templates, signature to body, expanded in every formula before it is
        compiled: {"Dev(x, n)": "x / Mean(x, n) - 1"} makes `Dev($close, 20)` usable. An expanded
        body is parenthesised, as each argument is. Template names ignore case and any dotted
        prefix; templates may call each other (not recursively).
    chunk_instruments: compute the panel this many instruments at a time, so that the engine
        holds one chunk's copy of the data instead of the whole panel's; the result is the same,
        bit for bit. Formulas with ChangeInstrument or Mask are refused in this mode.
    sort: sort the rows by symbol and dt first. Formulas read each instrument's rows in input
        order; rows out of time order or two rows at one date give a DataOrderWarning.
    allow_lookahead: do not warn (LookaheadWarning) about formulas that read later rows, such
        as `Ref($close, -1)` or TResample.

    A formula that does not compile, or reads a field that no numeric column provides, raises
    FormulaError (a VorelFactorError) showing where it failed and the nearest names. A formula
    that fails for some instruments leaves their rows NaN, with an EvaluationWarning giving
    the first error and the number of instruments.

    Returns `dt` (timestamp[ns], in the input's time zone when it has one), `symbol` (of the
    input's type: integer codes stay integers, text is a plain string column) and one
    float64 column per formula, instruments in symbol order, each instrument's rows in input
    order.
    """
    factors, names = _formulas_and_names(factors, names)
    _check_options(output, progress, chunk_instruments)
    if aliases is not None:
        aliases = _alias_table(aliases)
    table, symbol_type = _prepare_keys(data)
    plan = Plan(factors, names, aliases)
    return plan._run(table, symbol_type, fill_na, output, progress, sort, allow_lookahead,
                     chunk_instruments, stacklevel=3)


def get_operators(category: str | None = None) -> list[dict[str, str]]:
    """The operator catalogue: one dict (name, type, category, desc) per operator, optionally
    only those of one category (e.g. "cross_section", "momentum"); an unknown category raises
    ValueError naming the categories."""
    found = _vorel_factor.get_operators(category)
    if category is not None and not found:
        everything = _vorel_factor.get_operators(None)
        categories = sorted({op["category"] for op in everything})
        types = sorted({op["type"] for op in everything})
        hint = (f" ({category!r} is an operator type, the 'type' of each entry)"
                if category in types else "")
        raise ValueError(f"unknown category {category!r}{hint}; the categories are: "
                         + ", ".join(categories))
    return found


def __getattr__(name: str):
    # `sample` and `demo` need numpy: loaded on first use only.
    if name in ("sample", "demo"):
        import importlib

        return importlib.import_module(f".{name}", __name__)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
