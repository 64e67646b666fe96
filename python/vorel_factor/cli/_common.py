"""What the commands share: exit codes, the two errors that end a command, formulas from the
command line and from files, the panel to run on, warnings shown as they come, and the options
several commands take."""

from __future__ import annotations

import argparse
import re
import sys
import warnings
from pathlib import Path

EXIT_OK = 0
EXIT_FORMULA = 1
EXIT_USAGE = 2

_NAMED = re.compile(r"^\s*([A-Za-z_]\w*)\s*=(?!=)(.*)$", re.S)


class InputError(Exception):
    """A usage or input problem found after argument parsing (exit code 2)."""


class FormulaError(Exception):
    """A formula that failed, with its explanation ready to print (exit code 1)."""


def say(args, text: str) -> None:
    if not args.quiet:
        print(text, file=sys.stderr)


def split_named(text: str) -> tuple[str, str]:
    """`name=formula` -> (name, formula); a bare formula is named by its own text."""
    m = _NAMED.match(text)
    if m and m.group(2).strip():
        return m.group(1), m.group(2).strip()
    return text.strip(), text.strip()


def read_formula_file(path: str, bare: bool = False) -> list[tuple[str, str]]:
    """'name = formula' per line (# starts a comment); with `bare`, a line may also hold a
    formula alone, named by its own text."""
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
        if bare and (not m or not m.group(2).strip()):
            pairs.append(split_named(line))
            continue
        if not m or not m.group(2).strip():
            raise InputError(f"{path}:{number}: expected 'name = formula', got {line.strip()!r}")
        pairs.append((m.group(1), m.group(2).strip()))
    return pairs


def formulas(args) -> list[tuple[str, str]]:
    pairs = [split_named(f) for f in args.formulas]
    if args.file:
        pairs += read_formula_file(args.file)
    if not pairs:
        raise InputError("give at least one formula (as name=formula arguments or with --file)")
    return unique(pairs)


def unique(pairs: list[tuple[str, str]]) -> list[tuple[str, str]]:
    seen = set()
    for name, _ in pairs:
        if name in seen:
            raise InputError(f"the name {name!r} is given to more than one formula")
        seen.add(name)
    return pairs


def load(args):
    from .. import read_file
    from ..sample import generate_panel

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


def typed(texts: list[str]) -> set[str]:
    """The formulas given on the command line (the shell saw these), without their names."""
    return {split_named(t)[1] for t in texts}


def _with_hint(name: str, formula: str, text: str, typed: set[str] | frozenset[str]) -> str:
    hint = shell_hint(formula) if formula in typed else None
    return f"{name}: {text}" + (f"\n{hint}" if hint else "")


def explain_failure(table, pairs, whole,
                    typed: set[str] | frozenset[str] = frozenset()) -> FormulaError:
    """After a formula error over several formulas, finds the first one that fails on its own
    and explains it (the formula marked where it failed, the nearest operator names)."""
    from .. import FormulaError as Explained
    from .. import VorelFactorError, compute
    from .._explain import explain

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


def check_fields(table, pairs) -> None:
    from .._explain import explain_fields

    for name, formula in pairs:
        problem = explain_fields(formula, table.schema)
        if problem:
            raise FormulaError(f"{name}: {problem}")


class ShownWarnings:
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
        from .._checks import EvaluationWarning

        for w in self._caught:
            message = w.message
            if isinstance(message, EvaluationWarning) and \
                    getattr(message, "failed", None) == getattr(message, "instruments", -1):
                self.all_failed.append(repr(message.column))
            warnings.showwarning(message, w.category, w.filename, w.lineno)
        return False


def positive(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a whole number, got {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, not {value}")
    return value


def add_quiet(p: argparse.ArgumentParser) -> None:
    # Also after the command; SUPPRESS keeps a -q given before it.
    p.add_argument("-q", "--quiet", action="store_true", default=argparse.SUPPRESS,
                   help="print only results (no timings, progress or notes)")


def add_sort(p: argparse.ArgumentParser) -> None:
    p.add_argument("--sort", action="store_true",
                   help="sort the rows by symbol and dt first (formulas read them in input order)")


def add_data_options(p: argparse.ArgumentParser, instruments: int = 300, days: int = 756) -> None:
    source = p.add_mutually_exclusive_group(required=True)
    source.add_argument("-i", "--input", metavar="PATH",
                        help="panel file (.parquet, .feather/.arrow, .csv) with dt, symbol and "
                             "field columns")
    source.add_argument("--sample", action="store_true",
                        help="use the generated sample panel instead of a file")
    add_sample_options(p, instruments, days)


def add_sample_options(p: argparse.ArgumentParser, instruments: int, days: int) -> None:
    p.add_argument("--instruments", type=positive, default=instruments,
                   help=f"sample panel: number of instruments (default {instruments})")
    p.add_argument("--days", type=positive, default=days,
                   help=f"sample panel: number of days (default {days})")
    p.add_argument("--seed", type=int, default=42, help="sample panel: random seed (default 42)")


def add_formula_file(p: argparse.ArgumentParser) -> None:
    p.add_argument("-f", "--file", metavar="PATH",
                   help="a text file with one 'name = formula' per line (# starts a comment)")

