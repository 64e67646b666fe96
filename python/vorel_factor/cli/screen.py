"""`vorel-factor screen`: many candidate formulas scored against a label in one pass, the
best printed (or all written to a file)."""

from __future__ import annotations

import argparse
import sys
import time

from ._common import (EXIT_FORMULA, EXIT_OK, FormulaError, InputError, ShownWarnings, add_data_options,
                      add_quiet, add_sort, check_fields, load, positive, read_formula_file,
                      say, split_named, unique)

# What the terminal shows of each candidate.
_SHOWN = ["name", "coverage", "ic_mean", "ic_ir", "rank_ic_mean", "rank_ic_ir",
          "long_short_aggregate_return", "factor_rank_autocorr", "error"]


def add_parser(sub) -> None:
    p = sub.add_parser(
        "screen", help="score many candidate formulas against a label in one pass",
        description="Screen candidate formulas: each one's whole-period IC figures (as the ic "
                    "command computes them) in one pass over the panel; a candidate that fails "
                    "gets its error and the others go on.")
    add_data_options(p)
    p.add_argument("formulas", nargs="*", metavar="[NAME=]FORMULA", help="candidate formulas")
    p.add_argument("-f", "--file", metavar="PATH",
                   help="a text file with one candidate per line, 'name = formula' or the "
                        "formula alone (# starts a comment)")
    p.add_argument("--label", default=None,
                   help="the formula to predict (default: next period's return, "
                        "Ref($close, -1) / $close - 1)")
    p.add_argument("--groups", type=int, default=5, help="quantile groups (default 5)")
    p.add_argument("--dropna", action="store_true",
                   help="keep only rows where both candidate and label are present")
    p.add_argument("--winsor", type=float, default=None, metavar="Q",
                   help="clip this fraction of each tail of a candidate per date")
    p.add_argument("--top", type=positive, default=None, metavar="K",
                   help="keep the K best candidates (by the absolute value of --by)")
    p.add_argument("--by", default="rank_ic_ir", metavar="FIGURE",
                   help="the figure candidates are ranked by (default rank_ic_ir)")
    p.add_argument("--max-correlation", type=float, default=None, metavar="RHO",
                   help="skip a candidate whose per-date rank IC series correlates with one "
                        "already kept at RHO or more (absolute value)")
    p.add_argument("--memory-limit", type=positive, default=None, metavar="MB",
                   help="megabytes of candidate columns held at once (default 512)")
    p.add_argument("-o", "--output", metavar="PATH",
                   help="write every row to .parquet, .csv or .feather (default: print them)")
    add_sort(p)
    add_quiet(p)
    p.set_defaults(run=run)


def run(args: argparse.Namespace) -> int:
    import pyarrow as pa

    from .. import VorelFactorError, screen
    from .._io import file_format
    from .._preview import preview
    from ..analysis import DEFAULT_LABEL
    from .compute import _has_tqdm, _write

    pairs = [split_named(f) for f in args.formulas]
    if args.file:
        pairs += read_formula_file(args.file, bare=True)
    if not pairs:
        raise InputError("give at least one candidate (as arguments or with --file)")
    pairs = unique(pairs)
    if args.output and file_format(args.output) is None:
        raise InputError(f"cannot tell the output format of '{args.output}' from its suffix: "
                         "use .parquet, .csv or .feather")
    label = args.label or DEFAULT_LABEL
    t0 = time.perf_counter()
    table = load(args)
    check_fields(table, [("label", label)])
    progress = not args.quiet and sys.stderr.isatty() and len(pairs) > 1 and _has_tqdm()
    memory = None if args.memory_limit is None else args.memory_limit * 2**20
    t1 = time.perf_counter()
    try:
        with ShownWarnings():
            result = screen(table, dict(pairs), label, args.groups, args.dropna, args.winsor,
                            args.top, args.max_correlation, memory, progress, by=args.by,
                            sort=args.sort)
    except VorelFactorError as e:
        raise FormulaError(f"label: {e}") from None
    except (ValueError, TypeError) as e:
        raise InputError(str(e)) from None
    t2 = time.perf_counter()
    say(args, f"screened {len(pairs)} candidate(s) over {table.num_rows:,} rows in "
              f"{t2 - t1:.2f} s ({(t2 - t1) / len(pairs) * 1000:.1f} ms each; loading "
              f"{t1 - t0:.2f} s)")
    if args.output:
        _write(result, args.output)
        say(args, f"wrote {result.num_rows} rows to {args.output}")
    else:
        # A compile error's first line names it; the rest points at the place.
        shown = result.select(_SHOWN).set_column(
            len(_SHOWN) - 1, "error",
            pa.array([e if e is None else e.splitlines()[0]
                      for e in result.column("error").to_pylist()], pa.string()))
        print(preview(shown, result.num_rows))
    if result.column("error").null_count == 0:
        print("vorel-factor: formula error: no candidate could be scored (see the errors above)",
              file=sys.stderr)
        return EXIT_FORMULA
    return EXIT_OK
