"""The IC tear sheet: the charts of `analyze_ic` results as PNG files and as one self-contained
HTML page (images embedded as data URIs, no scripts or outside resources), several factors side
by side. Needs matplotlib (`pip install 'vorel_factor[plot]'`); it draws with the Agg backend
and never opens a window.

    >>> import vorel_factor as vf
    >>> from vorel_factor import report
    >>> ic = vf.analyze_ic(vf.sample.generate_panel(), {"mom120": "$close / Ref($close, 120) - 1",
    ...                                                 "rev5": "-($close / Ref($close, 5) - 1)"})
    >>> report.write_html(ic, "tearsheet.html")
    >>> ic["mom120"].plot("charts", name="mom120")   # charts/mom120_ic.png, ...
"""

from __future__ import annotations

import base64
import html
import io
import math
import re
from collections.abc import Mapping, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Protocol, runtime_checkable

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc

from ._extras import missing

__all__ = ["IcResult", "CHARTS", "chart_figure", "save_pngs", "tearsheet_figure",
           "comparison_figure", "render_html", "write_html"]

#: The charts of one factor, in page order: file suffix -> title.
CHARTS = {
    "ic": "Cumulative IC and rank IC",
    "ic_hist": "IC distribution",
    "quantile_returns": "Mean label by factor group",
    "cumulative_returns": "Cumulative group returns and long-short",
    "rank_autocorr": "Factor rank autocorrelation",
    "summary": "Summary",
}



@runtime_checkable
class IcResult(Protocol):
    """What the tear sheet reads of one factor's IC analysis; `analyze_ic`'s IcAnalysis is one.

    per_date: one row per date (dt, ic, rank_ic, qret_g0.., q_long_short); rank_autocorr: (dt,
    rank_autocorr); raw["summaries"]: the summary records, the whole period first;
    usable_pairs: per summary, the pairs with factor and label present, or None."""

    factor: str
    label: str
    per_date: pa.Table
    rank_autocorr: pa.Table
    raw: dict[str, Any]
    usable_pairs: list[int] | None


_CHART_SIZE = (6.4, 3.6)  # inches; at dpi 100 a 640 x 360 PNG
# Labels say what each figure counts (docs/ic.md defines them): all pairs, and the usable ones
# (factor and label both present); the "slope" figures are regression slopes of the label
# on the factor, which change with the factor's scale.
_SUMMARY_ROWS = [
    ("start_date", "from"), ("end_date", "to"), ("observation_count", "dates"),
    ("cross_section_count", "pairs, all rows"), ("usable_pair_count", "pairs, usable"),
    ("ic_mean", "IC mean"), ("ic_ir", "IC IR"), ("rank_ic_mean", "rank IC mean"),
    ("rank_ic_ir", "rank IC IR"), ("factor_annual_return", "slope, annual (scale-dep.)"),
    ("factor_sharpe", "slope Sharpe"), ("factor_max_drawdown", "slope max drawdown (scale-dep.)"),
    ("long_annual_return", "long annual return"), ("long_sharpe", "long Sharpe"),
    ("long_short_aggregate_return", "long-short total"),
    ("long_short_max_drawdown", "long-short max drawdown"),
    ("monotonicity_5", "monotonicity (5)"), ("monotonicity_10", "monotonicity (10)"),
    ("factor_rank_autocorr", "rank autocorrelation"),
]
_WHOLE_PERIOD = "total_summary"  # the engine's name of the whole period's summary
_LONG_SHORT_COLOUR = "#111111"
_IC_COLOUR, _RANK_IC_COLOUR = "#1f77b4", "#ff7f0e"
_ROLLING = 20  # links in the rank autocorrelation's moving average


def _matplotlib():
    """(Figure, FigureCanvasAgg, matplotlib.dates), or a clear ImportError."""
    try:
        import matplotlib.dates as mdates
        from matplotlib.backends.backend_agg import FigureCanvasAgg
        from matplotlib.figure import Figure
    except ImportError:
        raise missing("matplotlib", "the IC tear sheet") from None
    return Figure, FigureCanvasAgg, mdates


def _new_figure(size=_CHART_SIZE, **kwargs):
    Figure, FigureCanvasAgg, _ = _matplotlib()
    fig = Figure(figsize=size, **kwargs)
    FigureCanvasAgg(fig)  # draws off screen, whatever backend pyplot would pick
    return fig


# ------------------------------------------------------------------ series from the result


@dataclass
class _Series:
    dt: np.ndarray  # datetime64[ns], wall time
    ic: np.ndarray
    rank_ic: np.ndarray
    groups: list[np.ndarray]  # qret_g0 .. qret_g{G-1}
    long_short: np.ndarray
    link_dt: np.ndarray
    autocorr: np.ndarray


def _wall_times(column: pa.ChunkedArray) -> np.ndarray:
    if column.type.tz is not None:  # plot the data's own wall clock, not UTC
        column = pc.local_timestamp(column)
    return column.cast(pa.timestamp("ns")).to_numpy().astype("datetime64[ns]")


def _floats(table: pa.Table, name: str) -> np.ndarray:
    return table.column(name).to_numpy().astype(np.float64)


def _series(analysis: IcResult) -> _Series:
    t = analysis.per_date
    names = [n for n in t.column_names if re.fullmatch(r"qret_g\d+", n)]
    names.sort(key=lambda n: int(n[6:]))
    links = analysis.rank_autocorr
    return _Series(_wall_times(t.column("dt")), _floats(t, "ic"), _floats(t, "rank_ic"),
                   [_floats(t, n) for n in names], _floats(t, "q_long_short"),
                   _wall_times(links.column("dt")), _floats(links, "rank_autocorr"))


def cumulative(values: np.ndarray) -> np.ndarray:
    """Running sum that skips NaN (a missing date adds nothing), as the summaries' sums do;
    NaN before the first value, so a warm-up is a gap rather than a flat line at 0."""
    out = np.cumsum(np.where(np.isnan(values), 0.0, values))
    present = np.flatnonzero(~np.isnan(values))
    out[:present[0] if present.size else out.size] = np.nan
    return out


def summaries_of(analysis: IcResult) -> list[dict[str, Any]]:
    """The summary records, each with its usable pair count when the analysis has them."""
    # An IcAnalysis keeps them apart from `raw`, whose per-date lists it builds when first read.
    summaries = getattr(analysis, "_summary_records", None)
    if summaries is None:
        summaries = analysis.raw["summaries"]
    usable = analysis.usable_pairs
    if not usable:
        return summaries
    return [dict(s, usable_pair_count=u) for s, u in zip(summaries, usable)]


def segment_title(name: str) -> str:
    """A summary's segment as people read it: the whole period's by that name."""
    return "whole period" if name == _WHOLE_PERIOD else name


def _nanmean(values: np.ndarray) -> float:
    kept = values[~np.isnan(values)]
    return float(kept.mean()) if kept.size else math.nan


def _moving_mean(values: np.ndarray, window: int) -> np.ndarray:
    """Mean of the non-NaN values among the last `window` (fewer at the start)."""
    present = ~np.isnan(values)
    sums = np.concatenate([[0.0], np.cumsum(np.where(present, values, 0.0))])
    counts = np.concatenate([[0], np.cumsum(present)])
    hi = np.arange(1, values.size + 1)
    lo = np.maximum(hi - window, 0)
    n = counts[hi] - counts[lo]
    return np.where(n > 0, (sums[hi] - sums[lo]) / np.maximum(n, 1), np.nan)


def _plain(text: str) -> str:
    """Text shown as written: `$close` is a field, not mathematics."""
    return text.replace("$", r"\$")


def _fmt(value: Any) -> str:
    if value is None:
        return "-"
    if isinstance(value, float):
        if math.isnan(value):
            return "NaN"
        return f"{value:,.4f}" if abs(value) < 1e6 else f"{value:.4g}"
    if isinstance(value, int):
        return f"{value:,}"
    return str(value)


def _summary_cells(summary: Mapping[str, Any]) -> list[str]:
    cells = []
    for key, _ in _SUMMARY_ROWS:
        value = summary.get(key)
        cells.append(_fmt(value) if value != "" else "(empty)")
    return cells


def _row_labels() -> list[str]:
    return [label or key for key, label in _SUMMARY_ROWS]


# ------------------------------------------------------------------ charts


def _no_data(ax, what: str = "no dates with two or more pairs") -> bool:
    ax.text(0.5, 0.5, what, ha="center", va="center", transform=ax.transAxes, color="#888888")
    ax.set_xticks([])
    ax.set_yticks([])
    return True


def _legend(ax, **kwargs) -> None:
    # Beside the axes, never over the lines.
    ax.legend(fontsize=kwargs.pop("fontsize", 8), frameon=False, loc="upper left",
              bbox_to_anchor=(1.01, 1.0), borderaxespad=0.0, **kwargs)


def _date_axis(ax, s: "_Series | None" = None) -> None:
    """Concise dates; with the series, the span of all its dates, so every date chart of one
    factor lines up (the rank autocorrelation starts a date later than the others)."""
    _, _, mdates = _matplotlib()
    if s is not None and s.dt.size > 1:
        ax.set_xlim(s.dt[0], s.dt[-1])
    locator = mdates.AutoDateLocator(minticks=3, maxticks=7)
    ax.xaxis.set_major_locator(locator)
    ax.xaxis.set_major_formatter(mdates.ConciseDateFormatter(locator))


def _style(ax, title: str) -> None:
    ax.set_title(title, fontsize=10, loc="left")
    ax.grid(True, color="#e5e5e5", linewidth=0.6)
    ax.set_axisbelow(True)
    ax.tick_params(labelsize=8)
    for side in ("top", "right"):
        ax.spines[side].set_visible(False)


def _draw_ic(ax, s: _Series, summary) -> None:
    _style(ax, CHARTS["ic"])
    if not s.dt.size:
        _no_data(ax)
        return
    ax.plot(s.dt, cumulative(s.ic), color=_IC_COLOUR, linewidth=1.2,
            label=f"IC (mean {_fmt(summary['ic_mean'])})")
    ax.plot(s.dt, cumulative(s.rank_ic), color=_RANK_IC_COLOUR, linewidth=1.2,
            label=f"rank IC (mean {_fmt(summary['rank_ic_mean'])})")
    ax.axhline(0, color="#999999", linewidth=0.8)
    ax.set_ylabel("cumulative sum", fontsize=8)
    _legend(ax)
    _date_axis(ax, s)


def _draw_ic_hist(ax, s: _Series, summary) -> None:
    _style(ax, CHARTS["ic_hist"])
    ic, rank_ic = s.ic[~np.isnan(s.ic)], s.rank_ic[~np.isnan(s.rank_ic)]
    if not ic.size and not rank_ic.size:
        _no_data(ax, "no finite IC")
        return
    both = np.concatenate([ic, rank_ic])
    bins = np.linspace(both.min(), both.max(), max(10, min(50, both.size // 8)) + 1) \
        if both.max() > both.min() else 10
    ax.hist(ic, bins=bins, color=_IC_COLOUR, alpha=0.55, label="IC")
    ax.hist(rank_ic, bins=bins, color=_RANK_IC_COLOUR, alpha=0.45, label="rank IC")
    for value, colour in ((summary["ic_mean"], _IC_COLOUR), (summary["rank_ic_mean"],
                                                               _RANK_IC_COLOUR)):
        if math.isfinite(value):
            ax.axvline(value, color=colour, linestyle="--", linewidth=1.2)
    ax.axvline(0, color="#999999", linewidth=0.8)
    text = (f"IC mean {_fmt(summary['ic_mean'])}  IR {_fmt(summary['ic_ir'])}\n"
            f"rank IC mean {_fmt(summary['rank_ic_mean'])}  IR {_fmt(summary['rank_ic_ir'])}")
    ax.text(0.98, 0.97, text, transform=ax.transAxes, ha="right", va="top", fontsize=8,
            bbox={"facecolor": "white", "edgecolor": "#cccccc", "boxstyle": "round"})
    ax.set_ylabel("dates", fontsize=8)
    _legend(ax)


# Lowest factor values red, highest blue, through orange, grey and light blue: neighbouring
# groups differ in hue and in lightness.
_GROUP_PALETTE = ["#b2182b", "#ef8a62", "#8c8c8c", "#67a9cf", "#2166ac"]


def _group_colours(count: int):
    if count == len(_GROUP_PALETTE):
        return list(_GROUP_PALETTE)
    from matplotlib.colors import LinearSegmentedColormap

    cmap = LinearSegmentedColormap.from_list("groups", _GROUP_PALETTE)
    return [cmap(g / max(count - 1, 1)) for g in range(count)]


def _draw_quantile_returns(ax, s: _Series, summary) -> None:
    _style(ax, CHARTS["quantile_returns"])
    means = np.array([_nanmean(g) for g in s.groups]) * 1e4
    if not s.dt.size or np.isnan(means).all():
        _no_data(ax)
        return
    positions = np.arange(len(means))
    ax.bar(positions, np.nan_to_num(means), color=_group_colours(len(means)),
           edgecolor="#555555", linewidth=0.5)
    ax.axhline(0, color="#999999", linewidth=0.8)
    ax.set_xticks(positions, [f"g{g}" for g in positions])
    ax.set_ylabel("mean label (bp)", fontsize=8)
    spread = _nanmean(s.long_short) * 1e4
    ax.set_xlabel(f"factor group (g0 = lowest factor values); long-short mean {spread:.2f} bp",
                  fontsize=8)


def _draw_cumulative_returns(ax, s: _Series, summary) -> None:
    _style(ax, CHARTS["cumulative_returns"])
    if not s.dt.size:
        _no_data(ax)
        return
    for g, (values, colour) in enumerate(zip(s.groups, _group_colours(len(s.groups)))):
        ax.plot(s.dt, cumulative(values), color=colour, linewidth=1.0, label=f"g{g}")
    ax.plot(s.dt, cumulative(s.long_short), color=_LONG_SHORT_COLOUR, linewidth=1.8,
            label="long-short")
    ax.axhline(0, color="#999999", linewidth=0.8)
    ax.set_ylabel("cumulative label (sum)", fontsize=8)
    _legend(ax, fontsize=7)
    _date_axis(ax, s)


def _draw_rank_autocorr(ax, s: _Series, summary) -> None:
    _style(ax, CHARTS["rank_autocorr"])
    if not s.link_dt.size or np.isnan(s.autocorr).all():
        _no_data(ax, "no rank correlation between consecutive dates")
        return
    ax.plot(s.link_dt, s.autocorr, color="#bbbbbb", linewidth=0.6, label="date to date")
    ax.plot(s.link_dt, _moving_mean(s.autocorr, _ROLLING), color="#2a9d8f", linewidth=1.4,
            label=f"{_ROLLING}-date mean")
    mean = summary["factor_rank_autocorr"]
    if math.isfinite(mean):
        ax.axhline(mean, color="#264653", linestyle="--", linewidth=1.0,
                   label=f"mean {_fmt(mean)}")
    ax.set_ylabel("rank correlation\nwith previous date", fontsize=8)
    _legend(ax)
    _date_axis(ax, s)


def _draw_summary(ax, summaries: Sequence[Mapping[str, Any]]) -> None:
    ax.axis("off")
    ax.set_title(CHARTS["summary"], fontsize=10, loc="left")
    # The labels are a column of their own, as wide as the longest, so none is cut off.
    labels = _row_labels()
    columns = [[_plain(c) for c in _summary_cells(x)] for x in summaries]
    heads = [""] + [_plain(segment_title(x["segment"])) for x in summaries]
    rows = [[label, *cells] for label, *cells in zip(labels, *columns)]
    # Widths from the longest text of each column; bold labels are about a fifth wider.
    chars = [1.25 * max(len(r[0]) for r in rows) + 1]
    chars += [1.1 * max([len(h) for h in heads[1:]] + [len(c) for c in col]) + 1
              for col in columns]
    total = sum(chars)
    table = ax.table(cellText=rows, colLabels=heads, colWidths=[c / total for c in chars],
                     loc="upper left", cellLoc="right", bbox=[0.0, 0.0, 1.0, 0.95])
    table.auto_set_font_size(False)
    table.set_fontsize(7.5)
    for (row, col), cell in table.get_celld().items():
        cell.set_edgecolor("#dddddd")
        if row == 0 or col == 0:
            cell.set_text_props(weight="bold")
            cell.set_facecolor("#f3f3f3")
        if col == 0:
            cell.set_text_props(ha="left")


_DRAW = {
    "ic": _draw_ic,
    "ic_hist": _draw_ic_hist,
    "quantile_returns": _draw_quantile_returns,
    "cumulative_returns": _draw_cumulative_returns,
    "rank_autocorr": _draw_rank_autocorr,
}


def _summary_size(summaries) -> tuple[float, float]:
    return (max(_CHART_SIZE[0], 3.4 + 1.4 * len(summaries)), 0.2 * len(_SUMMARY_ROWS) + 0.9)


def chart_figure(analysis: IcResult, chart: str):
    """One chart of one factor as a matplotlib Figure; chart is a key of CHARTS."""
    if chart not in CHARTS:
        raise ValueError(f"unknown chart {chart!r}; the charts are: {', '.join(CHARTS)}")
    summaries = summaries_of(analysis)
    if chart == "summary":
        fig = _new_figure(_summary_size(summaries))
        _draw_summary(fig.add_subplot(), summaries)
        return fig
    fig = _new_figure(layout="constrained")
    _DRAW[chart](fig.add_subplot(), _series(analysis), summaries[0])
    return fig


def _title(analysis: IcResult, name: str | None) -> str:
    head = analysis.factor if not name or name == analysis.factor else \
        f"{name} = {analysis.factor}"
    return _plain(f"{head}    (label: {analysis.label})")


def tearsheet_figure(analysis: IcResult, name: str | None = None):
    """Every chart of one factor on one page, as a matplotlib Figure."""
    fig = _new_figure((13.0, 11.5), layout="constrained")
    fig.suptitle(_title(analysis, name), fontsize=11, x=0.01, ha="left")
    grid = fig.add_gridspec(3, 2)
    s, summaries = _series(analysis), summaries_of(analysis)
    for i, chart in enumerate(_DRAW):
        _DRAW[chart](fig.add_subplot(grid[i // 2, i % 2]), s, summaries[0])
    _draw_summary(fig.add_subplot(grid[2, 1]), summaries[:3])
    return fig


def comparison_figure(analyses: Mapping[str, IcResult]):
    """Cumulative rank IC and cumulative long-short of several factors on shared axes."""
    fig = _new_figure((12.8, 3.8), layout="constrained")
    left, right = fig.subplots(1, 2)
    _style(left, "Cumulative rank IC")
    _style(right, "Cumulative long-short")
    for name, analysis in analyses.items():
        s = _series(analysis)
        left.plot(s.dt, cumulative(s.rank_ic), linewidth=1.2, label=_plain(name))
        right.plot(s.dt, cumulative(s.long_short), linewidth=1.2, label=_plain(name))
    for ax in (left, right):
        ax.axhline(0, color="#999999", linewidth=0.8)
        _legend(ax)
        _date_axis(ax)
    return fig


# ------------------------------------------------------------------ files


def _file_stem(name: str) -> str:
    stem = re.sub(r"[^A-Za-z0-9_.-]+", "_", name).strip("._")
    return stem or "factor"


def _png_bytes(fig, dpi: int) -> bytes:
    buffer = io.BytesIO()
    fig.savefig(buffer, format="png", dpi=dpi, facecolor="white")
    return buffer.getvalue()


def save_pngs(analysis: IcResult, out_dir: Any = ".", *, name: str | None = None,
              dpi: int = 100) -> dict[str, Path]:
    """Writes each chart of CHARTS and the whole page ("tearsheet") as `{name}_{chart}.png`
    into out_dir (created when missing). Returns chart name -> path."""
    _matplotlib()
    directory = Path(out_dir)
    directory.mkdir(parents=True, exist_ok=True)
    stem = _file_stem(name or "factor")
    figures = {chart: chart_figure(analysis, chart) for chart in CHARTS}
    figures["tearsheet"] = tearsheet_figure(analysis, name)
    written = {}
    for chart, fig in figures.items():
        path = directory / f"{stem}_{chart}.png"
        path.write_bytes(_png_bytes(fig, dpi))
        written[chart] = path
    return written


def _named(analyses) -> dict[str, IcResult]:
    if isinstance(analyses, IcResult):
        return {analyses.factor: analyses}
    if isinstance(analyses, Mapping):
        named = dict(analyses)
    else:
        named = {a.factor: a for a in analyses}
    if not named:
        raise ValueError("give at least one IC analysis")
    for a in named.values():
        if not isinstance(a, IcResult):
            raise TypeError(f"expected IcAnalysis results of analyze_ic, not {type(a).__name__}")
    return named


def _img(fig, dpi: int, alt: str) -> str:
    # Twice the pixels of the shown size, so the charts stay sharp on high-density screens
    # and when zoomed.
    data = base64.b64encode(_png_bytes(fig, 2 * dpi)).decode("ascii")
    width = round(fig.get_figwidth() * dpi)
    return (f'<img alt="{html.escape(alt)}" style="max-width: {width}px" '
            f'src="data:image/png;base64,{data}">')


_CSS = """
body { font-family: -apple-system, "Segoe UI", "DejaVu Sans", Arial, sans-serif; margin: 24px;
       color: #222; background: #fff; }
h1 { font-size: 20px; margin: 0 0 4px; } h2 { font-size: 16px; margin: 28px 0 8px; }
.meta { color: #555; font-size: 13px; }
code { background: #f4f4f4; padding: 1px 4px; border-radius: 3px; }
table.summary { border-collapse: collapse; font-size: 12px; }
table.summary th, table.summary td { border: 1px solid #ddd; padding: 3px 8px; }
table.summary td { text-align: right; font-variant-numeric: tabular-nums; }
table.summary th { background: #f3f3f3; text-align: left; }
.grid { display: grid; gap: 12px 20px; align-items: start; }
.grid .head { font-weight: bold; font-size: 14px; }
.grid .head code { font-weight: normal; font-size: 12px; }
img { width: 100%; height: auto; display: block; }
"""


def render_html(analyses, *, title: str | None = None, dpi: int = 100) -> str:
    """The tear sheet of one or more factors as one HTML page (a str): the summary of every
    factor and segment, a comparison of the factors, then each chart with the factors side by
    side. `analyses` is an IcAnalysis, a dict name -> IcAnalysis (what analyze_ic returns for
    several factors) or a list of them."""
    _matplotlib()
    named = _named(analyses)
    label = next(iter(named.values())).label
    esc = html.escape
    out = ["<!DOCTYPE html>", '<html lang="en"><head><meta charset="utf-8">',
           f"<title>{esc(title or 'IC tear sheet')}</title><style>{_CSS}</style></head><body>",
           f"<h1>{esc(title or 'IC tear sheet')}</h1>",
           f'<p class="meta">label <code>{esc(label)}</code> &middot; {len(named)} factor(s)</p>']

    out.append("<h2>Summary</h2><table class=\"summary\"><tr><th></th>")
    columns = [(n, s) for n, a in named.items() for s in summaries_of(a)]
    for n, s in columns:
        out.append(f"<th>{esc(n)}<br>{esc(segment_title(s['segment']))}</th>")
    out.append("</tr>")
    cells = [_summary_cells(s) for _, s in columns]
    for i, row_label in enumerate(_row_labels()):
        out.append(f"<tr><th>{esc(row_label)}</th>"
                   + "".join(f"<td>{esc(c[i])}</td>" for c in cells) + "</tr>")
    out.append("</table>")

    if len(named) > 1:
        out.append("<h2>Comparison</h2>")
        out.append(_img(comparison_figure(named), dpi, "comparison of the factors"))

    out.append("<h2>Charts</h2>")
    out.append(f'<div class="grid" style="grid-template-columns: '
               f'repeat({len(named)}, minmax(360px, 1fr))">')
    for n, a in named.items():
        formula = "" if n == a.factor else f"<br><code>{esc(a.factor)}</code>"
        out.append(f'<div class="head">{esc(n)}{formula}</div>')
    for chart, chart_title in CHARTS.items():
        if chart == "summary":
            continue  # the table above
        for n, a in named.items():
            out.append(f"<div>{_img(chart_figure(a, chart), dpi, f'{n}: {chart_title}')}</div>")
    out.append("</div></body></html>")
    return "\n".join(out)


def write_html(analyses, path: Any, *, title: str | None = None, dpi: int = 100) -> Path:
    """Writes render_html(analyses) to path; returns the path."""
    page = render_html(analyses, title=title, dpi=dpi)
    target = Path(path)
    target.write_text(page, encoding="utf-8")
    return target
