"""vorel_factor: alpha factors over market panel data, computed by a C++ engine.

    >>> import vorel_factor as vf
    >>> table = vf.sample.generate_panel()
    >>> out = vf.compute(table, ["($close - $open) / $open"], names=["intraday"])
"""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from typing import Any

from . import _checks, _vorel_factor, _zones, weights
from ._checks import (DataOrderWarning, EvaluationWarning, FormulaError, LookaheadWarning,
                      VorelFactorWarning)
from ._io import (alias_table, convert_output, prepare, prepare_keys, read_file, restore_symbol,
                  restore_zone)
from ._ts_norm import ts_norm
from ._vorel_factor import VorelFactorError
from .analysis import IcAnalysis, analyze_ic

__all__ = ["compute", "analyze_ic", "IcAnalysis", "get_operators", "read_file", "VorelFactorError",
           "FormulaError", "VorelFactorWarning", "LookaheadWarning", "EvaluationWarning",
           "DataOrderWarning", "sample", "ts_norm", "weights"]
__version__ = "0.1.0"

_OUTPUTS = ("pyarrow", "pandas", "polars")
# With a progress bar the formulas run in at most this many calls, each re-reading the panel.
_PROGRESS_STEPS = 10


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
    if output not in _OUTPUTS:
        raise ValueError(f"output must be one of {', '.join(map(repr, _OUTPUTS))}, not {output!r}")
    if aliases is not None:
        aliases = alias_table(aliases)
    if chunk_instruments is not None:
        if isinstance(chunk_instruments, bool) or not isinstance(chunk_instruments, int) \
                or chunk_instruments < 1:
            raise ValueError(
                f"chunk_instruments must be a positive integer, not {chunk_instruments!r}")
        if progress:
            raise ValueError("progress cannot be combined with chunk_instruments")
    columns = names if names is not None else factors
    table, symbol_type = prepare_keys(data)
    infos = _checks.inspect(factors, aliases)
    _checks.raise_compile_error(factors, infos)
    _checks.check_fields(factors, infos, table.schema)
    if not allow_lookahead:
        _checks.warn_lookahead(factors, infos, stacklevel=2)
    if sort:
        table = table.sort_by([("symbol", "ascending"), ("dt", "ascending")])
    # The engine works on naive UTC instants; the zone goes back on at the end. Calendar
    # buckets are the zone's: a resampling formula sees its wall clock.
    zone = table.schema.field("dt").type.tz
    clock = _zones.wall_clock(table, factors, aliases)
    if clock is not None:
        table = clock.table
    report: dict = {}
    if chunk_instruments is not None:
        from ._staged import compute_chunked

        result = compute_chunked(table, factors, names, fill_na, aliases, chunk_instruments)
    elif progress:
        result = _compute_with_progress(table, factors, names, fill_na, aliases, report)
    else:
        result = _compute_arrow(table, factors, names, fill_na, aliases, report)
    if clock is not None:
        result = clock.restore(result)
    # Times in the report are already wall times when the engine saw the wall clock.
    _checks.warn_report(report, columns, zone if clock is None else None, stacklevel=2)
    return convert_output(restore_symbol(restore_zone(result, zone), symbol_type), output)


def _formulas_and_names(factors, names) -> tuple[list[str], list[str] | None]:
    """The formulas as a list and their result names (checked), from any accepted form."""
    if isinstance(factors, str):
        factors = [factors]
    elif isinstance(factors, Mapping):
        if names is not None:
            raise ValueError("give names either as the keys of `factors` or as `names`, not both")
        names = list(factors.keys())
        factors = list(factors.values())
    else:
        factors = list(factors)
    if names is not None:
        names = [names] if isinstance(names, str) else list(names)
        if len(names) != len(factors):
            raise ValueError(f"{len(names)} names given for {len(factors)} factors")
    _check_result_names(names if names is not None else factors)
    return factors, names


def _compute_arrow(table, factors, names, fill_na, aliases, report):
    return _vorel_factor._compute_arrow_aliased(table, factors, aliases, names, fill_na,
                                                report=report)


def _compute_with_progress(table, factors, names, fill_na, aliases, report):
    try:
        from tqdm.auto import tqdm
    except ImportError:
        from ._extras import missing

        raise missing("tqdm", "progress=True") from None
    size = max(1, -(-len(factors) // _PROGRESS_STEPS))
    result = None
    with tqdm(total=len(factors), desc="vorel_factor", unit="formula") as bar:
        for start in range(0, max(len(factors), 1), size):
            part_report: dict = {}
            part = _compute_arrow(
                table, factors[start:start + size],
                None if names is None else names[start:start + size], fill_na, aliases,
                part_report)
            report.setdefault("failures", []).extend(
                (start + k, failed, message) for k, failed, message in part_report["failures"])
            for key in ("instruments", "unordered", "duplicate"):
                report.setdefault(key, part_report[key])
            if result is None:
                result = part
            else:
                for i in range(2, part.num_columns):
                    result = result.append_column(part.field(i), part.column(i))
            bar.update(part.num_columns - 2)
    return result


def _check_result_names(names: Sequence[str]) -> None:
    # Result columns sit beside `dt` and `symbol`, and names reach Arrow as C strings, where a
    # NUL would cut them short.
    seen: set[str] = set()
    for name in names:
        if not isinstance(name, str):
            raise TypeError(f"result names must be strings, not {type(name).__name__}")
        if "\0" in name:
            raise ValueError(f"result name {name!r} contains a NUL character")
        if name in ("dt", "symbol"):
            raise ValueError(
                f"result name {name!r} is taken by the key column of the same name; choose another"
            )
        if name in seen:
            raise ValueError(
                f"result name {name!r} is given more than once; every result needs its own name"
                " (pass `names` to compute the same formula twice)"
            )
        seen.add(name)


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
