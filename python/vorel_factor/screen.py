"""Screening a population of candidate formulas in one call: `vorel_factor.screen`.

    >>> import vorel_factor as vf
    >>> panel = vf.sample.generate_panel()
    >>> table = vf.screen(panel, ["-Delta($close, 5)", "Mean($volume, 10) / $volume", "Bad("])
    >>> table.column("rank_ic_ir"), table.column("error")

The label, the date layout and the panel's intake are made once; the candidates are ordered so
that those reading the same sub-expressions run together, then evaluated a batch at a time (a
sub-expression written in several candidates of a batch is computed once per instrument, and
kept for later batches that read it while the memory budget allows) and each batch is analysed
in one walk of the dates, so memory stays within the input, the label, one batch of candidate
columns and the kept sub-expressions whatever the number of candidates.
"""

from __future__ import annotations

import math
import warnings
from collections.abc import Mapping, Sequence
from typing import Any

import pyarrow as pa

from . import _checks, _vorel_factor
from ._io import OUTPUTS, alias_table, check_output, convert_output, prepare
from ._zones import wall_clock
from .analysis import DEFAULT_LABEL, _check_groups, _engine_text, _whole_number

__all__ = ["screen", "SCREEN_FIGURES"]

#: The whole-period figures of `analyze_ic` that `screen` reports, in column order.
SCREEN_FIGURES = (
    "ic_mean", "ic_ir", "rank_ic_mean", "rank_ic_ir", "factor_annual_return", "factor_sharpe",
    "factor_annual_volatility", "factor_downside_volatility", "factor_max_drawdown",
    "long_max_drawdown", "long_short_max_drawdown", "long_annual_return", "long_sharpe",
    "benchmark_aggregate_return", "factor_aggregate_return", "long_short_aggregate_return",
    "excess_aggregate_return", "factor_rank_autocorr", "monotonicity_5", "monotonicity_8",
    "monotonicity_10",
)
# The package's output types, and "arrow" for a pyarrow.Table.
_OUTPUTS = ("arrow", *OUTPUTS)
# Candidate columns held at once when no memory_limit is given.
_DEFAULT_MEMORY = 512 * 2**20
_MAX_BATCH = 64


def _candidates(formulas) -> tuple[list[str], list[str]]:
    if isinstance(formulas, str):
        formulas = [formulas]
    if isinstance(formulas, Mapping):
        names, texts = list(formulas.keys()), list(formulas.values())
    else:
        texts = list(formulas)
        names = texts
    for f in texts:
        if not isinstance(f, str):
            raise TypeError(f"candidate formulas must be str, not {type(f).__name__}")
    for n in names:
        if not isinstance(n, str):
            raise TypeError(f"candidate names must be str, not {type(n).__name__}")
    return [str(n) for n in names], texts


def _checked(texts: list[str], aliases, schema) -> list[str | None]:
    """Per candidate, why it cannot run (what analyze_ic would raise for it alone), or None."""
    engine = [_engine_text(t) for t in texts]
    infos = _checks.inspect(engine, aliases)
    errors: list[str | None] = []
    for text, info in zip(engine, infos):
        try:
            _checks.raise_compile_error([text], [info])
            _checks.check_fields([text], [info], schema)
        except _checks.VorelFactorError as error:
            errors.append(str(error))
        else:
            errors.append(None)
    looking = [t for t, i, e in zip(texts, infos, errors)
               if e is None and _checks.lookahead_reason(i)]
    if looking:
        shown = ", ".join(repr(t) for t in looking[:3])
        more = f" and {len(looking) - 3} more" if len(looking) > 3 else ""
        warnings.warn(_checks.LookaheadWarning(
            f"{len(looking)} candidate(s) read later rows ({shown}{more}): their figures use "
            "data not known at the time"), stacklevel=4)
    return errors


def _memory_split(memory_limit, rows: int) -> tuple[int, int]:
    """Candidates per batch (half the budget, at least one) and bytes for the sub-expressions
    kept between batches (a quarter); the rest is left for the engine's own per-row buffers."""
    if memory_limit is None:
        memory_limit = _DEFAULT_MEMORY
    elif isinstance(memory_limit, bool) or not isinstance(memory_limit, (int, float)) or \
            not memory_limit > 0:
        raise ValueError(f"memory_limit must be a number of bytes above 0, not {memory_limit!r}")
    # A candidate holds its column; what its evaluation needs beyond it is per instrument.
    per_candidate = 8 * max(rows, 1)
    batch = max(1, min(_MAX_BATCH, int(memory_limit // 2 // per_candidate)))
    return batch, max(0, int(memory_limit) // 4)


def _rank_corr(a, b) -> float:
    """Pearson correlation of two rank IC series over the dates where both have a value."""
    import numpy as np

    both = ~(np.isnan(a) | np.isnan(b))
    if both.sum() < 3:
        return math.nan
    x, y = a[both] - a[both].mean(), b[both] - b[both].mean()
    den = math.sqrt(float((x * x).sum()) * float((y * y).sum()))
    return float((x * y).sum()) / den if den > 0 else math.nan


def select(scores: Sequence[float], series, top: int | None,
           max_correlation: float | None) -> list[int]:
    """The candidates kept, best first: ranked by |score| (NaN last, never kept), each taken
    when the absolute correlation of its per-date rank IC series with every candidate already
    taken is below max_correlation (pairs with fewer than three common dates count as
    uncorrelated), until `top` are taken."""
    order = sorted((i for i, s in enumerate(scores) if not math.isnan(s)),
                   key=lambda i: -abs(scores[i]))
    chosen: list[int] = []
    for i in order:
        if top is not None and len(chosen) >= top:
            break
        if max_correlation is not None:
            corrs = (_rank_corr(series[i], series[j]) for j in chosen)
            if any(not math.isnan(c) and abs(c) >= max_correlation for c in corrs):
                continue
        chosen.append(i)
    return chosen


def screen(
    data: Any,
    formulas: Sequence[str] | Mapping[str, str],
    label: str | None = None,
    groups: int = 5,
    dropna: bool = False,
    winsor: float | None = None,
    top: int | None = None,
    max_correlation: float | None = None,
    memory_limit: int | None = None,
    progress: bool = False,
    output: str = "arrow",
    *,
    by: str = "rank_ic_ir",
    aliases: Mapping[str, str] | None = None,
    ann_factor: float = 252.0,
    sort: bool = False,
):
    """Screens many candidate formulas against one label in one pass over the data.

    data: what `compute` accepts, with `dt`, `symbol` and numeric field columns.
    formulas: a list of formulas, or a mapping from name to formula.
    label: the formula the candidates should predict; None for `analyze_ic`'s default, the next
        period's return.
    groups, dropna, winsor (None for no clipping), ann_factor, aliases, sort: as for
        `analyze_ic`.
    top: keep only the `top` best candidates by `by`, ranked by absolute value (a factor that
        predicts with the wrong sign is as useful turned round).
    max_correlation: with or without `top`, keep a candidate only when the absolute
        correlation of its per-date rank IC series with each candidate kept before it is below
        this bound (greedy, best first). The series are compared, not the factors: two
        candidates are redundant when they succeed and fail on the same dates.
    memory_limit: bytes for candidate columns held at once (default 512 MiB): half for the
        batch of candidates evaluated together (at least one), a quarter for sub-expressions
        that later batches read again, kept until then (those read again soonest first).
    progress: show a progress bar (needs tqdm) over the candidates.
    output: "arrow" (a pyarrow.Table), "pandas" or "polars".

    Returns one row per candidate (only those kept, best first, when `top` or
    `max_correlation` is given): name, formula, coverage (share of rows with a value),
    observation_count (dates with at least two pairs), the whole-period figures of
    `analyze_ic` (SCREEN_FIGURES), equal bit for bit to what `analyze_ic` gives for the
    candidate alone, and error: None, or why the candidate failed (it does not compile, reads a
    field the data lacks...); one bad candidate never stops the call. A label that does not
    compile raises FormulaError. Ctrl-C stops the call with KeyboardInterrupt.
    """
    names, texts = _candidates(formulas)
    if label is None:
        label = DEFAULT_LABEL
    if not isinstance(label, str):
        raise TypeError(f"label must be a formula (str), not {type(label).__name__}")
    groups = _whole_number(groups)
    if groups is None or groups < 2:
        raise ValueError(f"groups must be an integer of at least 2, not {groups!r}")
    if winsor is None:
        winsor = 0.0
    if not isinstance(winsor, (int, float)) or isinstance(winsor, bool) or not 0 <= winsor < 0.5:
        raise ValueError(f"winsor must be at least 0 and below 0.5, not {winsor!r}")
    if not isinstance(ann_factor, (int, float)) or isinstance(ann_factor, bool) or \
            not math.isfinite(ann_factor) or ann_factor <= 0:
        raise ValueError(f"ann_factor must be a finite number above 0, not {ann_factor!r}")
    if top is not None and (_whole_number(top) is None or top < 1):
        raise ValueError(f"top must be a positive integer, not {top!r}")
    if max_correlation is not None and (
            isinstance(max_correlation, bool) or not isinstance(max_correlation, (int, float))
            or not 0 < max_correlation <= 1):
        raise ValueError(
            f"max_correlation must be a number above 0 and at most 1, not {max_correlation!r}")
    if by not in SCREEN_FIGURES:
        raise ValueError(f"by must name one of the figures ({', '.join(SCREEN_FIGURES)}), "
                         f"not {by!r}")
    check_output(output, _OUTPUTS)
    if aliases is not None:
        aliases = alias_table(aliases)

    table = prepare(data)
    from .plan import Plan

    # The label must run: its problems are the call's.
    label_plan = Plan([_engine_text(label)], None, aliases)
    _checks.check_fields(label_plan.formulas, label_plan.infos, table.schema)
    _check_groups(groups, table)
    errors = _checked(texts, aliases, table.schema)
    batch, cache_bytes = _memory_split(memory_limit, table.num_rows)
    if sort:
        table = table.sort_by([("symbol", "ascending"), ("dt", "ascending")])
    else:
        _checks.warn_order(table, stacklevel=2)
    runnable = [i for i, e in enumerate(errors) if e is None]
    clock = wall_clock(table, [texts[i] for i in runnable] + [label], aliases, stacklevel=3)
    if clock is not None:
        table = clock.table

    keep_series = max_correlation is not None
    bar = _progress_bar(len(texts)) if progress else None
    try:
        done_before = len(texts) - len(runnable)
        if bar is not None:
            bar.update(done_before)
        update = None if bar is None else (lambda done: bar.update(done_before + done - bar.n))
        raw = _vorel_factor._screen_arrow(
            table, label, [texts[i] for i in runnable], bool(dropna), float(ann_factor),
            float(winsor), groups, aliases, batch, keep_series, update, cache_bytes)
    finally:
        if bar is not None:
            bar.close()

    columns = _assemble(names, texts, errors, runnable, raw)
    result = pa.table(columns)
    if top is not None or max_correlation is not None:
        series = _series(raw, len(runnable), errors, runnable) if keep_series else None
        scores = [math.nan if v is None else v for v in result.column(by).to_pylist()]
        chosen = select(scores, series, top, max_correlation)
        result = result.take(pa.array(chosen, pa.int64()))
    return convert_output(result, "pyarrow" if output == "arrow" else output)


def _progress_bar(total: int):
    try:
        from tqdm.auto import tqdm
    except ImportError:
        from ._extras import missing

        raise missing("tqdm", "progress=True") from None
    return tqdm(total=total, desc="screen", unit="formula")


def _assemble(names, texts, errors, runnable, raw) -> dict[str, pa.Array]:
    import numpy as np

    n = len(texts)
    figures = raw["figures"]
    error = list(errors)
    for k, i in enumerate(runnable):
        error[i] = raw["error"][k]
    columns = {"name": pa.array(names, pa.string()), "formula": pa.array(texts, pa.string())}
    for name in ("coverage", "observation_count", *SCREEN_FIGURES):
        column = figures.column(name)
        if len(runnable) < n:
            # Candidates refused before the engine ran: NaN, and no dates observed.
            spread = np.zeros(n, np.int64) if name == "observation_count" else \
                np.full(n, math.nan)
            spread[runnable] = column.to_numpy()
            column = pa.array(spread)
        columns[name] = column
    columns["error"] = pa.array(error, pa.string())
    return columns


def _series(raw, count: int, errors, runnable):
    """Per candidate, its rank IC per date as a numpy array (all NaN for a failed one)."""
    import numpy as np

    dates = raw["dates"].num_rows
    kept = raw["rank_ic"].to_numpy().reshape(count, dates)
    empty = np.full(dates, np.nan)
    at = {i: k for k, i in enumerate(runnable)}
    return [kept[at[i]] if i in at else empty for i in range(len(errors))]
