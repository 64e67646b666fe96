"""`vorel-factor compute`: factor formulas over a panel, written to a file or previewed."""

from __future__ import annotations

import argparse
import sys
import time

from ._common import (EXIT_FORMULA, EXIT_OK, InputError, ShownWarnings, add_data_options,
                      add_formula_file, add_quiet, add_sort, explain_failure, formulas, load,
                      say, typed)


def add_parser(sub) -> None:
    p = sub.add_parser("compute", help="compute factor formulas over a panel",
                       description="Compute factor formulas over a panel.")
    add_data_options(p)
    p.add_argument("formulas", nargs="*", metavar="NAME=FORMULA",
                   help="a formula, optionally named: ret5='$close / Ref($close, 5) - 1'")
    add_formula_file(p)
    p.add_argument("-o", "--output", metavar="PATH",
                   help="write the result to .parquet, .csv or .feather (default: print the "
                        "first rows)")
    p.add_argument("--fill-na", type=float, default=None, metavar="VALUE",
                   help="replace missing results by VALUE")
    add_sort(p)
    p.add_argument("--allow-lookahead", action="store_true",
                   help="do not warn about formulas that read later rows")
    add_quiet(p)
    p.set_defaults(run=run)


def run(args: argparse.Namespace) -> int:
    from .. import VorelFactorError, compute
    from .._io import file_format
    from .._preview import preview

    pairs = formulas(args)
    if args.output and file_format(args.output) is None:
        raise InputError(f"cannot tell the output format of '{args.output}' from its suffix: "
                         "use .parquet, .csv or .feather")
    t0 = time.perf_counter()
    table = load(args)
    t1 = time.perf_counter()
    names = [n for n, _ in pairs]
    # A bar only when someone watches; it splits the work into a few calls.
    progress = not args.quiet and sys.stderr.isatty() and len(pairs) > 1 and _has_tqdm()

    try:
        with ShownWarnings() as seen:
            result = compute(table, [f for _, f in pairs], names=names, fill_na=args.fill_na,
                             progress=progress, sort=args.sort,
                             allow_lookahead=args.allow_lookahead)
    except VorelFactorError as e:
        raise explain_failure(table, pairs, e, typed(args.formulas)) from None
    except (ValueError, TypeError) as e:  # the table itself is unusable (columns, types)
        raise InputError(str(e)) from None
    t2 = time.perf_counter()
    say(args, f"panel of {table.num_rows:,} rows loaded in {t1 - t0:.2f} s; computed {len(pairs)} "
              f"formula(s) in {t2 - t1:.2f} s")
    if args.output:
        _write(result, args.output)
        say(args, f"wrote {result.num_rows:,} rows x {result.num_columns} columns to {args.output}")
    else:
        print(preview(result, 10))
    if seen.all_failed:
        print(f"vorel-factor: formula error: {', '.join(seen.all_failed)} failed for every "
              "instrument (see the warning above)", file=sys.stderr)
        return EXIT_FORMULA
    return EXIT_OK


def _write(table, path: str) -> None:
    from .._io import write_file

    try:
        write_file(table, path)  # its suffix was checked before the work began
    except OSError as e:
        raise InputError(f"cannot write '{path}': {e.strerror or e}") from None


def _has_tqdm() -> bool:
    try:
        import tqdm  # noqa: F401
    except ImportError:
        return False
    return True
