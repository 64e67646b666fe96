"""The `vorel-factor` command line (also `python -m vorel_factor`).

    vorel-factor compute --sample "ret5=$close / Ref($close, 5) - 1" -o factors.parquet
    vorel-factor compute -i panel.parquet --file factors.txt -o factors.csv
    vorel-factor ic --sample "-Mean($close, 5) / $close" --groups 5
    vorel-factor operators --category cross_section --search rank
    vorel-factor check "fwd=Ref($close, -1)" --file factors.txt
    vorel-factor screen -i panel.parquet --file candidates.txt --top 20
    vorel-factor demo

Exit codes: 0 success, 1 a formula failed to compile or evaluate (for `check`: any formula
has an error), 2 a usage or input error (bad arguments, a missing or unreadable file, an
unknown output format).

One module per command: its `add_parser(sub)` declares the command's arguments and sets
`run`, the function that carries it out and returns the exit code. `COMMANDS` lists them in
the order the help shows them.
"""

from __future__ import annotations

import argparse
import os
import sys
import warnings

from .._extras import MissingDependency
from . import check, compute, demo, ic, operators, screen
from ._common import (EXIT_FORMULA, EXIT_OK, EXIT_USAGE, FormulaError, InputError, shell_hint)
from ._common import read_formula_file as _read_formula_file
from .ic import summary_table

__all__ = ["main", "run", "build_parser", "shell_hint", "summary_table", "EXIT_OK",
           "EXIT_FORMULA", "EXIT_USAGE", "InputError", "FormulaError"]

COMMANDS = [compute, ic, screen, operators, check, demo]


def _version() -> str:
    from .. import __version__

    return __version__


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="vorel-factor", description="Alpha factors over market panel data.",
        epilog="exit codes: 0 ok, 1 formula error, 2 usage or input error",
        formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("-q", "--quiet", action="store_true",
                        help="print only results (no timings, progress or notes)")
    parser.add_argument("--version", action="version", version=f"%(prog)s {_version()}")
    sub = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    for command in COMMANDS:
        command.add_parser(sub)
    # Before the command or after it (SUPPRESS keeps one given before).
    parser.add_argument("--operators", action="append", metavar="PY", help=_OPERATORS_HELP)
    for command in sub.choices.values():
        command.add_argument("--operators", action="append", metavar="PY",
                             default=argparse.SUPPRESS, help=_OPERATORS_HELP)
    return parser


_OPERATORS_HELP = ("a Python file that registers operators of your own "
                   "(vorel_factor.register_operator) before the command runs; repeatable")


def _load_operators(paths) -> None:
    from ..udf import load_operators

    for path in paths or ():
        if not os.path.isfile(path):
            raise InputError(f"operators file not found: {path}")
        try:
            load_operators(path)
        except (ImportError, ValueError, TypeError) as e:
            raise InputError(f"{path}: {e}") from None


# The package's keywords as this command's flags, for the texts of its warnings.
_FLAGS = [("Pass sort=True", "Pass --sort"), ("pass sort=True", "pass --sort"),
          ("Pass allow_lookahead=True", "Pass --allow-lookahead"),
          ("pass allow_lookahead=True", "pass --allow-lookahead")]


def _warnings_for_people(previous):
    # The package's warnings are for the person at the terminal, not a source location.
    from .. import VorelFactorWarning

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
        _load_operators(args.operators)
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
