"""The `vorel-factor` command line (also `python -m vorel_factor`).

    vorel-factor compute --sample "ret5=$close / Ref($close, 5) - 1" -o factors.parquet
    vorel-factor compute -i panel.parquet --file factors.txt -o factors.csv
    vorel-factor ic --sample "-Mean($close, 5) / $close" --groups 5
    vorel-factor operators --category cross_section --search rank
    vorel-factor check "fwd=Ref($close, -1)" --file factors.txt
    vorel-factor demo

Exit codes: 0 success, 1 a formula failed to compile or evaluate (for `check`: any formula
has an error), 2 a usage or input error (bad arguments, a missing or unreadable file, an
unknown output format).
"""

from __future__ import annotations

import argparse
import json
import os
import re
import sys
import time
import warnings
from pathlib import Path

from ._extras import MissingDependency

EXIT_OK = 0
EXIT_FORMULA = 1
EXIT_USAGE = 2

_NAMED = re.compile(r"^\s*([A-Za-z_]\w*)\s*=(?!=)(.*)$", re.S)
_WRITERS = {
    ".parquet": "parquet", ".pq": "parquet",
    ".csv": "csv",
    ".feather": "feather", ".arrow": "feather", ".ipc": "feather",
}


class InputError(Exception):
    """A usage or input problem found after argument parsing (exit code 2)."""


class FormulaError(Exception):
    """A formula that failed, with its explanation ready to print (exit code 1)."""


def _say(args, text: str) -> None:
    if not args.quiet:
        print(text, file=sys.stderr)


def _split_named(text: str) -> tuple[str, str]:
    """`name=formula` -> (name, formula); a bare formula is named by its own text."""
    m = _NAMED.match(text)
    if m and m.group(2).strip():
        return m.group(1), m.group(2).strip()
    return text.strip(), text.strip()


def _read_formula_file(path: str) -> list[tuple[str, str]]:
    try:
        lines = Path(path).read_text(encoding="utf-8").splitlines()
    except OSError as e:
        raise InputError(f"cannot read formula file '{path}': {e.strerror or e}") from None
    except UnicodeDecodeError as e:
        raise InputError(
            f"cannot read formula file '{path}': it is not UTF-8 text (byte "
            f"0x{e.object[e.start]:02x} at offset {e.start}); save it as UTF-8") from None
    pairs = []
    for number, line in enumerate(lines, 1):
        if not line.strip() or line.lstrip().startswith("#"):
            continue
        m = _NAMED.match(line)
        if not m or not m.group(2).strip():
            raise InputError(f"{path}:{number}: expected 'name = formula', got {line.strip()!r}")
        pairs.append((m.group(1), m.group(2).strip()))
    return pairs


def _formulas(args) -> list[tuple[str, str]]:
    pairs = [_split_named(f) for f in args.formulas]
    if args.file:
        pairs += _read_formula_file(args.file)
    if not pairs:
        raise InputError("give at least one formula (as name=formula arguments or with --file)")
    return _unique(pairs)


def _unique(pairs: list[tuple[str, str]]) -> list[tuple[str, str]]:
    seen = set()
    for name, _ in pairs:
        if name in seen:
            raise InputError(f"the name {name!r} is given to more than one formula")
        seen.add(name)
    return pairs


def _load(args):
    from . import read_file
    from .sample import generate_panel

    if args.sample:
        return generate_panel(args.instruments, args.days, seed=args.seed)
    try:
        return read_file(args.input)
    except (OSError, ValueError) as e:
        raise InputError(str(e)) from None


# What a formula looks like after the shell expanded `$close` inside double quotes to nothing.
_EMPTIED = re.compile(r"\(\s*,|,\s*,|,\s*\)|\(\s*\)|^\s*[-+*/]|[-+*/]\s*$|[(,]\s*[-*/]"
                      r"|[-+*/]\s*[-*/]|[-+*/]\s*\)")


def shell_hint(formula: str) -> str | None:
    """A hint about shell quoting for a failing formula that reads no field and has a gap
    where one would be: `"Mean($close, 5)"` in double quotes reaches us as `Mean(, 5)`."""
    if "$" in formula or not _EMPTIED.search(formula):
        return None
    return ("hint: the formula reads no $field; if you wrote one inside double quotes, the "
            "shell replaced it (with nothing). Quote formulas with single quotes: "
            "'Mean($close, 5)'")


def _typed(texts: list[str]) -> set[str]:
    """The formulas given on the command line (the shell saw these), without their names."""
    return {_split_named(t)[1] for t in texts}


def _with_hint(name: str, formula: str, text: str, typed: set[str]) -> str:
    hint = shell_hint(formula) if formula in typed else None
    return f"{name}: {text}" + (f"\n{hint}" if hint else "")


def _explain_failure(table, pairs, whole, typed: set[str] = frozenset()) -> FormulaError:
    """After a formula error over several formulas, finds the first one that fails on its own
    and explains it (the formula marked where it failed, the nearest operator names)."""
    from . import FormulaError as Explained
    from . import VorelFactorError, compute
    from ._explain import explain

    if isinstance(whole, Explained) and whole.formula is not None:
        for name, formula in pairs:
            if formula == whole.formula:
                return FormulaError(_with_hint(name, formula, str(whole), typed))

    for name, formula in pairs:
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                compute(table, [formula])
        except VorelFactorError as e:
            return FormulaError(_with_hint(name, formula, explain(formula, e), typed))
    return FormulaError(str(whole))


def _check_fields(table, pairs) -> None:
    from ._explain import explain_fields

    for name, formula in pairs:
        problem = explain_fields(formula, table.schema)
        if problem:
            raise FormulaError(f"{name}: {problem}")


def _write(table, path: str) -> None:
    kind = _WRITERS.get(Path(path).suffix.lower())
    if kind is None:
        raise InputError(f"cannot tell the output format of '{path}' from its suffix: "
                         "use .parquet, .csv or .feather")
    try:
        if kind == "parquet":
            import pyarrow.parquet as pq
            pq.write_table(table, path)
        elif kind == "csv":
            import pyarrow.csv as csv
            csv.write_csv(table, path)
        else:
            import pyarrow.feather as feather
            feather.write_feather(table, path)
    except OSError as e:
        raise InputError(f"cannot write '{path}': {e.strerror or e}") from None


def _preview(table, rows: int = 10) -> str:
    from ._preview import preview

    return preview(table, rows)


def _cmd_compute(args) -> int:
    from . import VorelFactorError, compute

    pairs = _formulas(args)
    if args.output and Path(args.output).suffix.lower() not in _WRITERS:
        raise InputError(f"cannot tell the output format of '{args.output}' from its suffix: "
                         "use .parquet, .csv or .feather")
    t0 = time.perf_counter()
    table = _load(args)
    t1 = time.perf_counter()
    names = [n for n, _ in pairs]
    # A bar only when someone watches; it splits the work into a few calls.
    progress = not args.quiet and sys.stderr.isatty() and len(pairs) > 1 and _has_tqdm()

    try:
        with _Warnings() as seen:
            result = compute(table, [f for _, f in pairs], names=names, fill_na=args.fill_na,
                             progress=progress, sort=args.sort,
                             allow_lookahead=args.allow_lookahead)
    except VorelFactorError as e:
        raise _explain_failure(table, pairs, e, _typed(args.formulas)) from None
    except (ValueError, TypeError) as e:  # the table itself is unusable (columns, types)
        raise InputError(str(e)) from None
    t2 = time.perf_counter()
    _say(args, f"panel of {table.num_rows:,} rows loaded in {t1 - t0:.2f} s; computed {len(pairs)} "
               f"formula(s) in {t2 - t1:.2f} s")
    if args.output:
        _write(result, args.output)
        _say(args, f"wrote {result.num_rows:,} rows x {result.num_columns} columns to {args.output}")
    else:
        print(_preview(result))
    if seen.all_failed:
        print(f"vorel-factor: formula error: {', '.join(seen.all_failed)} failed for every "
              "instrument (see the warning above)", file=sys.stderr)
        return EXIT_FORMULA
    return EXIT_OK


class _Warnings:
    """Shows the package's warnings as they come, and notes the formulas that failed for every
    instrument (their results are all NaN: the command then exits 1)."""

    def __enter__(self):
        self.all_failed: list[str] = []
        self._catch = warnings.catch_warnings(record=True)
        self._caught = self._catch.__enter__()
        warnings.simplefilter("always")
        return self

    def __exit__(self, *exc):
        self._catch.__exit__(*exc)
        from ._checks import EvaluationWarning

        for w in self._caught:
            message = w.message
            if isinstance(message, EvaluationWarning) and \
                    getattr(message, "failed", None) == getattr(message, "instruments", -1):
                self.all_failed.append(repr(message.column))
            warnings.showwarning(message, w.category, w.filename, w.lineno)
        return False


def _has_tqdm() -> bool:
    try:
        import tqdm  # noqa: F401
    except ImportError:
        return False
    return True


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
    from .report import segment_title

    heads = [segment_title(s["segment"]) for s in summaries]
    cells = [[label] + [_format_value(s.get(key)) for s in summaries] for key, label in rows]
    cells.insert(0, ["period"] + [f"{s['start_date']}..{s['end_date']}" for s in summaries])
    header = [""] + heads
    widths = [max(len(r[i]) for r in cells + [header]) for i in range(len(header))]
    line = lambda r: "  ".join(c.ljust(w) if i == 0 else c.rjust(w)
                               for i, (c, w) in enumerate(zip(r, widths)))
    return "\n".join([line(header)] + [line(r) for r in cells])


def _cmd_ic(args) -> int:
    from . import VorelFactorError, analyze_ic
    from .analysis import DEFAULT_LABEL
    from .report import summaries_of

    if args.groups < 2:
        raise InputError(f"--groups must be at least 2, not {args.groups}")
    segments = _segments(args.segment)
    pairs = _unique([_split_named(f) for f in args.factors])
    label = args.label or DEFAULT_LABEL
    table = _load(args)
    _check_fields(table, [("label", label)] + pairs)
    try:
        with _Warnings():
            results = analyze_ic(table, dict(pairs), label, args.groups, segments,
                                 allow_lookahead=args.allow_lookahead, sort=args.sort)
    except VorelFactorError as e:
        typed = _typed(args.factors) | ({args.label} if args.label else set())
        raise _explain_failure(table, [("label", label)] + pairs, e, typed) from None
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


def _write_tearsheet(args, results) -> None:
    from . import report

    try:
        if args.png_dir:
            for name, analysis in results.items():
                analysis.plot(args.png_dir, name=name)
            if len(results) > 1:
                path = Path(args.png_dir) / "comparison.png"
                report.comparison_figure(results).savefig(path, dpi=100, facecolor="white")
            _say(args, f"wrote the charts of {len(results)} factor(s) to {args.png_dir}")
        if args.report:
            report.write_html(results, args.report)
            _say(args, f"wrote the tear sheet to {args.report}")
    except ImportError as e:
        raise InputError(str(e)) from None
    except OSError as e:
        raise InputError(f"cannot write the tear sheet: {e}") from None


def _check_one(name: str, formula: str, info: dict, schema, typed: bool = False) -> dict:
    from ._checks import FormulaError as Explained
    from ._checks import check_fields, lookahead_reason
    from ._explain import explain

    out = {"name": name, "formula": formula}
    if info["error"] is not None or info.get("call_problem"):
        error = info["error"] if info["error"] is not None else info["call_problem"]
        out.update(error=error, explanation=explain(formula, error))
        if typed and info["error"] is not None:
            hint = shell_hint(formula)
            if hint:
                out["explanation"] += "\n" + hint
        return out
    lookback, lookahead = info["lookback"], info["lookahead"]
    out.update(fields=[f.strip().lstrip("$").strip() for f in info["required_fields"]],
               lookback=lookback, lookahead=lookahead, warmup_rows=max(lookback, 0),
               lookahead_reason=lookahead_reason(info), error=None)
    if schema is not None:
        try:
            check_fields([formula], [info], schema)
        except Explained as e:
            out.update(error=e.args[0], explanation=str(e))
    return out


def _cmd_check(args) -> int:
    from ._checks import inspect

    pairs = _formulas(args)
    schema = _load(args).schema if (args.input or args.sample) else None
    infos = inspect([f for _, f in pairs], None)
    typed = _typed(args.formulas)
    checked = [_check_one(name, formula, info, schema, formula in typed)
               for (name, formula), info in zip(pairs, infos)]
    if args.json:
        print(json.dumps([{k: v for k, v in c.items() if k != "explanation"} for c in checked],
                         ensure_ascii=False, indent=2))
    else:
        for c in checked:
            title = c["name"] if c["name"] == c["formula"] else f"{c['name']} = {c['formula']}"
            print(title)
            if c["error"] is not None:
                print("  error: " + c["explanation"].replace("\n", "\n  "))
                continue
            fields = ", ".join(c["fields"]) or "none"
            print(f"  fields: {fields}; lookback {c['lookback']}, lookahead {c['lookahead']}; "
                  + _warmup_text(c["warmup_rows"]))
            if c["lookahead_reason"]:
                print(f"  look-ahead: {c['lookahead_reason']}")
    failed = sum(c["error"] is not None for c in checked)
    ahead = sum(c.get("lookahead_reason") is not None for c in checked)
    _say(args, f"{len(checked)} formula(s): {failed} with errors, {ahead} looking ahead")
    return EXIT_FORMULA if failed else EXIT_OK


def _version() -> str:
    from . import __version__

    return __version__


def _warmup_text(rows: int) -> str:
    # Values start at row 0 (windows use what exists), so say what the figure is, not a gap.
    if rows == 0:
        return "full history from the first row"
    return f"first {rows} row(s) of each instrument on a shorter history (partial windows or NaN)"


def _cmd_operators(args) -> int:
    from . import get_operators
    from ._explain import suggest_operators
    from ._operator_text import description as english

    everything = get_operators()
    categories = sorted({op["category"] for op in everything})
    if args.category and args.category not in categories:
        raise InputError(f"unknown category {args.category!r}; the categories are: "
                         + ", ".join(categories))
    ops = get_operators(args.category) if args.category else everything
    if args.search:  # the name, the catalogue text or the English description
        needle = args.search.lower()
        ops = [op for op in ops if needle in op["name"].lower() or needle in op["desc"].lower()
               or needle in english(op["name"]).lower()]
    ops = sorted(ops, key=lambda op: (op["category"], op["name"]))
    if not ops:
        close = suggest_operators(args.search) if args.search else []
        hint = f"; did you mean {' or '.join(close)}?" if close else ""
        print(f"no operator matches{hint}", file=sys.stderr)
        return EXIT_OK
    width = max(len(op["name"]) for op in ops)
    cat_width = max(len(op["category"]) for op in ops)
    for op in ops:
        text = english(op["name"]) or op["desc"]
        print(f"{op['name']:<{width}}  {op['category']:<{cat_width}}  {text}")
    _say(args, f"{len(ops)} operator(s)")
    return EXIT_OK


def _cmd_demo(args) -> int:
    from .demo import main as demo_main

    demo_main(["--instruments", str(args.instruments), "--days", str(args.days),
               "--seed", str(args.seed)])
    return EXIT_OK


def _positive(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a whole number, got {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, not {value}")
    return value


def _add_quiet(p: argparse.ArgumentParser) -> None:
    # Also after the command; SUPPRESS keeps a -q given before it.
    p.add_argument("-q", "--quiet", action="store_true", default=argparse.SUPPRESS,
                   help="print only results (no timings, progress or notes)")


def _add_data_options(p: argparse.ArgumentParser, instruments: int = 300, days: int = 756) -> None:
    source = p.add_mutually_exclusive_group(required=True)
    source.add_argument("-i", "--input", metavar="PATH",
                        help="panel file (.parquet, .feather/.arrow, .csv) with dt, symbol and "
                             "field columns")
    source.add_argument("--sample", action="store_true",
                        help="use the generated sample panel instead of a file")
    _add_sample_options(p, instruments, days)


def _add_sample_options(p: argparse.ArgumentParser, instruments: int, days: int) -> None:
    p.add_argument("--instruments", type=_positive, default=instruments,
                   help=f"sample panel: number of instruments (default {instruments})")
    p.add_argument("--days", type=_positive, default=days,
                   help=f"sample panel: number of days (default {days})")
    p.add_argument("--seed", type=int, default=42, help="sample panel: random seed (default 42)")


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="vorel-factor", description="Alpha factors over market panel data.",
        epilog="exit codes: 0 ok, 1 formula error, 2 usage or input error",
        formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("-q", "--quiet", action="store_true",
                        help="print only results (no timings, progress or notes)")
    parser.add_argument("--version", action="version", version=f"%(prog)s {_version()}")
    sub = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    p = sub.add_parser("compute", help="compute factor formulas over a panel",
                       description="Compute factor formulas over a panel.")
    _add_data_options(p)
    p.add_argument("formulas", nargs="*", metavar="NAME=FORMULA",
                   help="a formula, optionally named: ret5='$close / Ref($close, 5) - 1'")
    p.add_argument("-f", "--file", metavar="PATH",
                   help="a text file with one 'name = formula' per line (# starts a comment)")
    p.add_argument("-o", "--output", metavar="PATH",
                   help="write the result to .parquet, .csv or .feather (default: print the "
                        "first rows)")
    p.add_argument("--fill-na", type=float, default=None, metavar="VALUE",
                   help="replace missing results by VALUE")
    p.add_argument("--sort", action="store_true",
                   help="sort the rows by symbol and dt first (formulas read them in input order)")
    p.add_argument("--allow-lookahead", action="store_true",
                   help="do not warn about formulas that read later rows")
    _add_quiet(p)
    p.set_defaults(run=_cmd_compute)

    p = sub.add_parser("ic", help="IC analysis of factors against a label",
                       description="Information-coefficient analysis; prints the summary table.")
    _add_data_options(p)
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
    p.add_argument("--sort", action="store_true",
                   help="sort the rows by symbol and dt first (formulas read them in input order)")
    _add_quiet(p)
    p.set_defaults(run=_cmd_ic)

    p = sub.add_parser("operators", help="list the operator catalogue",
                       description="List the operator catalogue.")
    p.add_argument("--category", help="only this category (e.g. cross_section, momentum)")
    p.add_argument("--search", help="only operators whose name, catalogue text or English "
                                    "description contains this text (case-insensitive)")
    _add_quiet(p)
    p.set_defaults(run=_cmd_operators)

    p = sub.add_parser(
        "check", help="compile formulas and report their fields, history and look-ahead",
        description="Compile formulas without computing them and report, per formula, the "
                    "fields it reads, its lookback and lookahead (rows before and after the "
                    "current one its value depends on), its warm-up rows (leading rows of "
                    "each instrument without full history), whether it looks ahead, or its "
                    "error. With a panel (-i or --sample) the fields are checked against its "
                    "columns. Exit code 1 when any formula has an error.")
    p.add_argument("formulas", nargs="*", metavar="NAME=FORMULA", help="formulas to check")
    p.add_argument("-f", "--file", metavar="PATH",
                   help="a text file with one 'name = formula' per line (# starts a comment)")
    source = p.add_mutually_exclusive_group()
    source.add_argument("-i", "--input", metavar="PATH",
                        help="check the fields against this panel file's columns")
    source.add_argument("--sample", action="store_true",
                        help="check the fields against the generated sample panel's columns")
    _add_sample_options(p, 20, 5)
    p.add_argument("--json", action="store_true", help="print the report as JSON")
    _add_quiet(p)
    p.set_defaults(run=_cmd_check)

    p = sub.add_parser("demo", help="compute well-known factors over the sample panel",
                       description="Compute well-known factors over the sample panel.")
    _add_sample_options(p, 300, 756)
    _add_quiet(p)
    p.set_defaults(run=_cmd_demo)
    return parser


# The package's keywords as this command's flags, for the texts of its warnings.
_FLAGS = [("Pass sort=True", "Pass --sort"), ("pass sort=True", "pass --sort"),
          ("Pass allow_lookahead=True", "Pass --allow-lookahead"),
          ("pass allow_lookahead=True", "pass --allow-lookahead")]


def _warnings_for_people(previous):
    # The package's warnings are for the person at the terminal, not a source location.
    from . import VorelFactorWarning

    def show(message, category, filename, lineno, file=None, line=None):
        if issubclass(category, VorelFactorWarning):
            text = str(message)
            for keyword, flag in _FLAGS:
                text = text.replace(keyword, flag)
            print(f"vorel-factor: warning: {text}", file=sys.stderr)
        else:
            previous(message, category, filename, lineno, file, line)

    return show


def main(argv: list[str] | None = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)  # exits with 2 on a usage error
    previous = warnings.showwarning
    warnings.showwarning = _warnings_for_people(previous)
    try:
        return args.run(args)
    except InputError as e:
        print(f"vorel-factor: error: {e}", file=sys.stderr)
        return EXIT_USAGE
    except FormulaError as e:
        print(f"vorel-factor: formula error: {e}", file=sys.stderr)
        return EXIT_FORMULA
    except MissingDependency as e:
        print(f"vorel-factor: error: {e}", file=sys.stderr)
        return EXIT_USAGE
    finally:
        warnings.showwarning = previous


def run() -> None:
    """The console-script entry point."""
    try:
        code = main()
        sys.stdout.flush()
    except BrokenPipeError:
        # The reader stopped early (`vorel-factor operators | head`): nothing to report, and
        # the interpreter's own flush at exit must not fail on the closed pipe again.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        code = 1
    sys.exit(code)


if __name__ == "__main__":
    run()
