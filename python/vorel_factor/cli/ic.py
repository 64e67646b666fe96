"""`vorel-factor ic`: the information-coefficient analysis of factors against a label, printed
as a summary table, optionally with the tear sheet."""

from __future__ import annotations

import argparse
from pathlib import Path

from ._common import (EXIT_OK, InputError, ShownWarnings, add_data_options, add_quiet, add_sort,
                      check_fields, explain_failure, load, say, split_named, typed, unique)


def add_parser(sub) -> None:
    p = sub.add_parser("ic", help="IC analysis of factors against a label",
                       description="Information-coefficient analysis; prints the summary table.")
    add_data_options(p)
    p.add_argument("factors", nargs="+", metavar="NAME=FORMULA", help="factor formulas")
    p.add_argument("--label", default=None,
                   help="the formula to predict (default: next period's return, "
                        "Ref($close, -1) / $close - 1)")
    p.add_argument("--groups", type=int, default=5, help="quantile groups (default 5)")
    p.add_argument("--segment", action="append", default=[], metavar="NAME=START:END",
                   help="a named date range (end exclusive), e.g. 2022=2022-01-01:2023-01-01; "
                        "repeatable")
    p.add_argument("--report", metavar="OUT.html",
                   help="write the IC tear sheet (charts of every factor side by side) as one "
                        "self-contained HTML page; needs matplotlib")
    p.add_argument("--png-dir", metavar="DIR",
                   help="write each factor's charts as PNG files into DIR; needs matplotlib")
    p.add_argument("--allow-lookahead", action="store_true",
                   help="do not warn about factors that read later rows (the label may)")
    add_sort(p)
    add_quiet(p)
    p.set_defaults(run=run)


def run(args: argparse.Namespace) -> int:
    from .. import VorelFactorError, analyze_ic
    from ..analysis import DEFAULT_LABEL
    from ..report import summaries_of

    if args.groups < 2:
        raise InputError(f"--groups must be at least 2, not {args.groups}")
    segments = _segments(args.segment)
    pairs = unique([split_named(f) for f in args.factors])
    label = args.label or DEFAULT_LABEL
    table = load(args)
    check_fields(table, [("label", label)] + pairs)
    try:
        with ShownWarnings():
            results = analyze_ic(table, dict(pairs), label, args.groups, segments,
                                 allow_lookahead=args.allow_lookahead, sort=args.sort)
    except VorelFactorError as e:
        given = typed(args.factors) | ({args.label} if args.label else set())
        raise explain_failure(table, [("label", label)] + pairs, e, given) from None
    except (ValueError, TypeError) as e:
        raise InputError(str(e)) from None
    for name, analysis in results.items():
        formula = analysis.factor
        title = name if name == formula else f"{name} = {formula}"
        print(f"factor {title}\nlabel  {label}\n")
        print(summary_table(summaries_of(analysis), args.groups))
        print()
    if args.report or args.png_dir:
        _write_tearsheet(args, results)
    return EXIT_OK


def _segments(texts: list[str]) -> dict[str, tuple[str | None, str | None]] | None:
    if not texts:
        return None
    out = {}
    for text in texts:
        name, sep, span = text.partition("=")
        start, colon, end = span.partition(":")
        if not sep or not colon or not name.strip():
            raise InputError(f"segment {text!r}: expected NAME=START:END (either end may be empty)")
        out[name.strip()] = (start.strip() or None, end.strip() or None)
    return out


# The pair counts as the tear sheet labels them: every (date, instrument) row, and the rows
# where factor and label are both present.
_SUMMARY_ROWS = [
    ("observation_count", "dates"), ("cross_section_count", "pairs, all rows"),
    ("usable_pair_count", "pairs, usable"), ("ic_mean", "IC mean"), ("ic_ir", "IC IR"),
    ("rank_ic_mean", "rank IC mean"), ("rank_ic_ir", "rank IC IR"),
    ("factor_annual_return", "slope, annual (scale-dep.)"), ("factor_sharpe", "slope Sharpe"),
    ("factor_max_drawdown", "slope max drawdown"), ("long_short_aggregate_return", "long-short return"),
    ("factor_rank_autocorr", "rank autocorr"),
]


def _format_value(value) -> str:
    if value is None:
        return "-"
    if isinstance(value, float):
        return f"{value:.4f}"
    return str(value)


def summary_table(summaries: list[dict], groups: int) -> str:
    """The summary records as a text table: one column per segment, one row per measure."""
    rows = list(_SUMMARY_ROWS) + [(f"qaggret_g{g}", f"group {g} return") for g in range(groups)]
    from ..report import segment_title

    heads = [segment_title(s["segment"]) for s in summaries]
    cells = [[label] + [_format_value(s.get(key)) for s in summaries] for key, label in rows]
    cells.insert(0, ["period"] + [f"{s['start_date']}..{s['end_date']}" for s in summaries])
    header = [""] + heads
    widths = [max(len(r[i]) for r in cells + [header]) for i in range(len(header))]
    line = lambda r: "  ".join(c.ljust(w) if i == 0 else c.rjust(w)
                               for i, (c, w) in enumerate(zip(r, widths)))
    return "\n".join([line(header)] + [line(r) for r in cells])


def _write_tearsheet(args, results) -> None:
    from .. import report

    try:
        if args.png_dir:
            for name, analysis in results.items():
                analysis.plot(args.png_dir, name=name)
            if len(results) > 1:
                path = Path(args.png_dir) / "comparison.png"
                report.comparison_figure(results).savefig(path, dpi=100, facecolor="white")
            say(args, f"wrote the charts of {len(results)} factor(s) to {args.png_dir}")
        if args.report:
            report.write_html(results, args.report)
            say(args, f"wrote the tear sheet to {args.report}")
    except ImportError as e:
        raise InputError(str(e)) from None
    except OSError as e:
        raise InputError(f"cannot write the tear sheet: {e}") from None
