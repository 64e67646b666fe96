"""IC analysis for the notebook: `analyze_ic` over the same kinds of data as `compute`.

    >>> import vorel_factor as vf
    >>> result = vf.analyze_ic(vf.sample.generate_panel(), "-Mean($close, 5) / $close")
    >>> result.summary["ic_mean"], result.to_pandas().head()
"""

from __future__ import annotations

import datetime as _dt
import math
import operator
from collections.abc import Mapping, Sequence
from typing import Any

import numpy as np
import pyarrow as pa

from . import _vorel_factor
from ._extras import require
from ._io import alias_table, prepare, restore_zone
from ._zones import wall_clock

__all__ = ["DEFAULT_LABEL", "IcAnalysis", "analyze_ic"]

#: The next period's return: the label `analyze_ic` uses unless told otherwise.
DEFAULT_LABEL = "Ref($close, -1) / $close - 1"

_EPOCH = _dt.datetime(1970, 1, 1)
_NS_MIN, _NS_MAX = -(2**63), 2**63 - 1
_TOTAL = "total_summary"
_DEFAULT_GROUPS = 5


class IcAnalysis:
    """The IC analysis of one factor against a label.

    per_date: a pyarrow.Table with one row per date-time (`dt` as timestamp[ns]): ic, rank_ic,
        cross_section_count, benchmark, the mean label of each factor group (qret_g0 = lowest
        factor values) and q_long_short (top minus bottom group).
    summaries: a pyarrow.Table with one row per segment, "total_summary" (the whole period) first.
    rank_autocorr: a pyarrow.Table (dt, rank_autocorr): the rank correlation of the factor
        between each date and the date before it, over the instruments present at both; the
        summaries' factor_rank_autocorr is its mean over a segment.
    raw: the result dict, laid out as `_vorel_factor._analyze_ic_arrow` returns it (built from
        the tables above when first read).
    """

    def __init__(self, factor: str, label: str, raw: dict[str, Any], dates_ns: list[int],
                 zone: str | None = None,
                 rank_autocorr: tuple[list[int], list[float]] | None = None):
        self.factor = factor
        self.label = label
        self._raw: dict[str, Any] | None = raw
        self._summary_records: list[dict[str, Any]] = raw["summaries"]
        self._engine_dt: pa.Array | None = None
        # Typed even when no date has a value (an empty list alone has no type).
        atomic = {key: None if key == "dt" else pa.array(
                      values, pa.int64() if key == "cross_section_count" else pa.float64())
                  for key, values in raw["atomic"].items()}
        atomic["dt"] = _timestamps(dates_ns)
        self.per_date = restore_zone(pa.table(atomic), zone)
        self.summaries = pa.Table.from_pylist(raw["summaries"])
        link_dates, links = rank_autocorr if rank_autocorr is not None else ([], [])
        # Per summary, the pairs whose factor and label are both present (set by analyze_ic).
        self.usable_pairs: list[int] | None = None
        self.rank_autocorr = restore_zone(pa.table({
            "dt": _timestamps(link_dates), "rank_autocorr": pa.array(links, pa.float64())}), zone)

    @classmethod
    def _from_arrow(cls, factor: str, label: str, summaries: list[dict[str, Any]],
                    per_date: pa.Table, engine_dt: pa.Array, rank_autocorr: pa.Table,
                    usable_pairs: list[int] | None) -> IcAnalysis:
        """From the engine's columns as they came (per_date and rank_autocorr already dated as
        the input's instants); `engine_dt` are the dates the engine saw, which `raw` shows."""
        self = cls.__new__(cls)
        self.factor, self.label = factor, label
        self._raw = None
        self._summary_records = summaries
        self._engine_dt = engine_dt
        self.per_date = per_date
        self.summaries = pa.Table.from_pylist(summaries)
        self.rank_autocorr = rank_autocorr
        self.usable_pairs = usable_pairs
        return self

    @property
    def raw(self) -> dict[str, Any]:
        """The result dict, laid out as `_vorel_factor._analyze_ic_arrow` returns it."""
        if self._raw is None:
            atomic: dict[str, Any] = {"dt": _date_texts(self._engine_dt)}
            for name in self.per_date.column_names[1:]:  # no nulls: numpy's lists are faster
                atomic[name] = self.per_date.column(name).to_numpy().tolist()
            self._raw = {"atomic": atomic, "summaries": self._summary_records}
        return self._raw

    @property
    def summary(self) -> dict[str, Any]:
        """The whole period's summary record."""
        return self._summary_records[0]

    def to_pandas(self):
        """The per-date table as a pandas DataFrame indexed by `dt`."""
        require("pandas", "to_pandas()")
        return self.per_date.to_pandas().set_index("dt")

    def summaries_to_pandas(self):
        """The summaries as a pandas DataFrame indexed by segment name."""
        require("pandas", "summaries_to_pandas()")
        return self.summaries.to_pandas().set_index("segment")

    def plot(self, out_dir: Any = ".", *, name: str | None = None, dpi: int = 100):
        """Writes the tear sheet's charts as PNG files into out_dir (needs matplotlib): cumulative
        IC and rank IC, the IC histogram, mean label per group, cumulative group and long-short
        returns, rank autocorrelation, the summary table, and all of them on one page. Files are
        named `{name}_{chart}.png` (name defaults to "factor"). Returns chart name -> path."""
        from .report import save_pngs
        return save_pngs(self, out_dir, name=name, dpi=dpi)

    def figure(self):
        """The whole tear sheet as one matplotlib Figure (needs matplotlib), e.g. for a notebook."""
        from .report import tearsheet_figure
        return tearsheet_figure(self)

    def to_html(self, path: Any, *, title: str | None = None):
        """Writes the tear sheet as one self-contained HTML page (needs matplotlib)."""
        from .report import write_html
        return write_html(self, path, title=title)

    def __repr__(self) -> str:
        s = self.summary
        return (f"IcAnalysis(factor={self.factor!r}, dates={s['observation_count']}, "
                f"ic_mean={s['ic_mean']:.4g}, rank_ic_mean={s['rank_ic_mean']:.4g}, "
                f"ic_ir={s['ic_ir']:.4g})")


def _usable_per_summary(dates_ns: pa.Array, usable: pa.Array,
                        bounds: list[tuple[str, int | None, int | None]]) -> list[int]:
    """Pairs with both factor and label present, per summary (the whole period, then each
    segment), beside cross_section_count, which counts every pair."""
    dates, counts = dates_ns.to_numpy(), usable.to_numpy()
    out = [int(counts.sum())]
    for _, start, end in bounds:
        inside = np.ones(dates.size, dtype=bool)
        if start is not None:
            inside &= dates >= start
        if end is not None:
            inside &= dates < end
        out.append(int(counts[inside].sum()))
    return out


def _timestamps(nanos: list[int]) -> pa.Array:
    return pa.array(nanos, pa.int64()).cast(pa.timestamp("ns"))


def _date_texts(dates: pa.Array) -> list[str]:
    """The engine's dates as "%Y-%m-%d" (the time of day dropped), as its result dict shows them."""
    days = dates.cast(pa.int64()).to_numpy().astype("datetime64[ns]").astype("datetime64[D]")
    return np.datetime_as_string(days, unit="D").tolist()


def _to_nanos(bound: Any, segment: str) -> int | None:
    """A segment bound as nanoseconds since the epoch (naive wall time); None stays open."""
    if bound is None:
        return None
    if _is_nat(bound):
        raise ValueError(
            f"segment {segment!r}: NaT is not a date; give None for an open end")
    value = bound
    if isinstance(value, str):
        text = value.strip()
        try:
            value = _dt.datetime.fromisoformat(text)
        except ValueError:
            raise ValueError(
                f"segment {segment!r}: cannot read {bound!r} as a date; give a datetime, a date "
                "or an ISO text such as '2020-01-31' or '2020-01-31 09:30:00'"
            ) from None
    elif hasattr(value, "to_pydatetime"):  # pandas.Timestamp
        value = value.to_pydatetime()
    elif type(value).__module__ == "numpy" and hasattr(value, "astype"):  # numpy.datetime64
        try:
            value = value.astype("datetime64[us]").item()
        except (OverflowError, ValueError):
            raise ValueError(f"segment {segment!r}: cannot read {bound!r} as a date") from None
        if isinstance(value, int):  # beyond what datetime holds: as far as the engine's range
            return _NS_MIN if value < 0 else _NS_MAX
    if isinstance(value, _dt.datetime):
        if value.tzinfo is not None:  # the engine reads times as UTC wall clocks
            value = value.astimezone(_dt.timezone.utc).replace(tzinfo=None)
        delta = value - _EPOCH
        return _clamp((delta.days * 86_400 + delta.seconds) * 1_000_000_000
                      + delta.microseconds * 1000)
    if isinstance(value, _dt.date):
        return _clamp((value - _EPOCH.date()).days * 86_400 * 1_000_000_000)
    raise TypeError(
        f"segment {segment!r}: a bound must be a datetime, a date, an ISO text or None, "
        f"not {type(bound).__name__}"
    )


def _clamp(ns: int) -> int:
    # Timestamps hold 1677..2262: a bound outside that lies before or after every row.
    return min(max(ns, _NS_MIN), _NS_MAX)


def _is_nat(value: Any) -> bool:
    if type(value).__name__ == "NaTType":
        return True
    if type(value).__module__ == "numpy" and getattr(value, "dtype", None) is not None:
        try:
            return bool(np.isnat(value))
        except TypeError:
            return False
    return False


def _segments(segments: Mapping[str, Any] | None) -> list[tuple[str, int | None, int | None]]:
    if segments is None:
        return []
    if not isinstance(segments, Mapping):
        raise TypeError("segments must map each name to a (start, end) pair")
    out = []
    for name, bounds in segments.items():
        if not isinstance(name, str):
            raise TypeError(f"segment names must be str, not {type(name).__name__}")
        if isinstance(bounds, (str, bytes)) or not isinstance(bounds, Sequence):
            raise TypeError(f"segment {name!r}: give a (start, end) pair, either end None")
        if len(bounds) > 2:
            raise ValueError(f"segment {name!r}: give a (start, end) pair, not {len(bounds)} items")
        if name == _TOTAL:
            raise ValueError(
                f"segment name {_TOTAL!r} is the whole period's summary; give the segment "
                "another name")
        start = bounds[0] if len(bounds) > 0 else None
        end = bounds[1] if len(bounds) > 1 else None
        lo, hi = _to_nanos(start, name), _to_nanos(end, name)
        if lo is not None and hi is not None and hi < lo:
            raise ValueError(
                f"segment {name!r}: its end {end!r} comes before its start {start!r}; give "
                "(start, end) with the end last (the end is exclusive)")
        out.append((name, lo, hi))
    return out


def _engine_text(formula: str) -> str:
    # The analysis reads a bare column name as that field.
    return formula if "$" in formula or "(" in formula else "$" + formula


def _check_formulas(formulas, label, aliases, schema, allow_lookahead):
    """The label and the factors compiled once into one plan: compile errors and unknown fields
    up front (the label first, as the engine compiles); look-ahead warnings for the factors
    only."""
    from . import _checks
    from .plan import Plan

    texts = [_engine_text(f) for f in [label, *formulas]]
    plan = Plan(texts, None, aliases)
    _checks.check_fields(texts, plan.infos, schema)
    if not allow_lookahead:
        _checks.warn_lookahead(texts[1:], plan.infos[1:], stacklevel=3)
    return plan


def _whole_number(value: Any) -> int | None:
    """An integer given as any integral type (numpy's included), else None; bools are not."""
    if isinstance(value, bool):
        return None
    try:
        return operator.index(value)
    except TypeError:
        return None


def _check_groups(groups: int, table: pa.Table) -> None:
    # Groups beyond the instruments stay empty on every date, and each costs a column and a
    # pass; the default is kept for small panels.
    import pyarrow.compute as pc

    if groups <= _DEFAULT_GROUPS:
        return
    instruments = pc.count_distinct(table.column("symbol")).as_py()
    if groups > instruments:
        raise ValueError(
            f"groups={groups} is more than the {instruments} instrument(s) of the data: each "
            f"quantile group needs an instrument on a date, so give at most "
            f"{max(instruments, _DEFAULT_GROUPS)} groups")


def analyze_ic(
    data: Any,
    factor: str | Sequence[str] | Mapping[str, str],
    label: str = DEFAULT_LABEL,
    groups: int = 5,
    segments: Mapping[str, Any] | None = None,
    *,
    dropna: bool = False,
    winsor: float = 0.0,
    ann_factor: float = 252.0,
    aliases: Mapping[str, str] | None = None,
    allow_lookahead: bool = False,
    sort: bool = False,
) -> IcAnalysis | dict[str, IcAnalysis]:
    """Information-coefficient analysis of factor formulas against a label formula.

    data: what `compute` accepts (pyarrow Table or RecordBatch, pandas or polars DataFrame, a
        Parquet / Feather / CSV path) with `dt`, `symbol` and numeric field columns.
    factor: one formula, a list of formulas, or a mapping from name to formula. Several factors
        share one reading of the data and one computation of the label.
    label: the formula the factor should predict; by default the next period's return.
    groups: number of factor quantile groups, at least 2; more than 5 only up to the number
        of instruments (a group needs an instrument on each date).
    segments: named date ranges, name -> (start, end), each a datetime, a date, an ISO text or
        None for an open end; the end is exclusive. Naive bounds are read as UTC, like the
        engine reads the data's `dt`; zone-aware ones are converted. When `dt` carries a zone,
        TResample buckets follow its wall clock, as in `compute`; dates stay the input's
        instants.
    dropna: keep only rows where both factor and label are present.
    winsor: fraction of each tail of the factor clipped per date, 0 <= winsor < 0.5.
    ann_factor: periods per year, for annualised figures.
    aliases: formula templates, signature to body, expanded in the factors and the label, as
        `compute` does.
    allow_lookahead: do not warn (LookaheadWarning) about factors that read later rows; the
        label is meant to look ahead and is never warned about.
    sort: sort the rows by symbol and dt first. Formulas read each instrument's rows in input
        order; rows out of time order or two rows at one date give a DataOrderWarning.

    Formula errors and fields that no column provides raise FormulaError, as in `compute`.

    Returns an `IcAnalysis` for one formula, or a dict of them keyed by formula (or by the
    mapping's names).
    """
    if isinstance(factor, str):
        names, formulas, single = [factor], [factor], True
    elif isinstance(factor, Mapping):
        names, formulas, single = list(factor.keys()), list(factor.values()), False
    else:
        formulas = list(factor)
        names, single = formulas, False
    if not formulas:
        raise ValueError("give at least one factor formula")
    for f in formulas:
        if not isinstance(f, str):
            raise TypeError(f"factor formulas must be str, not {type(f).__name__}")
    if not isinstance(label, str):
        raise TypeError(f"label must be a formula (str), not {type(label).__name__}")
    groups = _whole_number(groups)
    if groups is None or groups < 2:
        raise ValueError(f"groups must be an integer of at least 2, not {groups!r}")
    if not isinstance(ann_factor, (int, float)) or isinstance(ann_factor, bool) or \
            not math.isfinite(ann_factor) or ann_factor <= 0:
        raise ValueError(f"ann_factor must be a finite number above 0, not {ann_factor!r}")
    if not isinstance(winsor, (int, float)) or isinstance(winsor, bool) or \
            not 0 <= winsor < 0.5:
        raise ValueError(f"winsor must be at least 0 and below 0.5, not {winsor!r}")
    bounds = _segments(segments)
    if aliases is not None:
        aliases = alias_table(aliases)

    table = prepare(data)
    plan = _check_formulas(formulas, label, aliases, table.schema, allow_lookahead)
    _check_groups(groups, table)
    if sort:
        table = table.sort_by([("symbol", "ascending"), ("dt", "ascending")])
    else:
        from . import _checks

        _checks.warn_order(table, stacklevel=2)
    zone = table.schema.field("dt").type.tz  # the engine reads naive UTC instants
    # As in compute: when a formula resamples, the engine sees the zone's wall clock, and
    # dates and segment bounds are carried between the two.
    clock = wall_clock(table, formulas + [label], aliases, stacklevel=3)
    engine_bounds = bounds
    if clock is not None:
        table = clock.table
        engine_bounds = [(n, clock.wall_ns(start), clock.wall_ns(end)) for n, start, end in bounds]
    results = plan._native.analyze_ic_batch_arrow(
        table, formulas, label, bool(dropna), float(ann_factor), float(winsor), groups,
        engine_bounds)
    analyses = {}
    for name, f, (summaries, per_date, links) in zip(names, formulas, results):
        per_date, links = pa.Table.from_batches([per_date]), pa.Table.from_batches([links])
        engine_dt = per_date.column("dt").combine_chunks()
        usable = per_date.column("usable_pairs").combine_chunks()
        per_date = per_date.drop_columns(["usable_pairs"])
        dates = engine_dt.cast(pa.int64())
        if clock is not None:
            dates = clock.instants_ns(dates)
            per_date = _redate(per_date, dates)
            links = _redate(links, clock.instants_ns(links.column("dt").combine_chunks()))
        analyses[name] = IcAnalysis._from_arrow(
            f, label, summaries, restore_zone(per_date, zone), engine_dt,
            restore_zone(links, zone), _usable_per_summary(dates, usable, bounds))
    return analyses[names[0]] if single else analyses


def _redate(table: pa.Table, nanos: pa.Array) -> pa.Table:
    """The table with `dt` replaced by these nanoseconds (naive)."""
    return table.set_column(0, pa.field("dt", pa.timestamp("ns")), nanos.cast(pa.timestamp("ns")))
