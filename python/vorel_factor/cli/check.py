"""`vorel-factor check`: formulas compiled without computing them, with the fields each reads,
its history and look-ahead, or its error."""

from __future__ import annotations

import argparse
import json

from ._common import (EXIT_FORMULA, EXIT_OK, add_formula_file, add_quiet, add_sample_options,
                      formulas, load, say, shell_hint, typed)


def add_parser(sub) -> None:
    p = sub.add_parser(
        "check", help="compile formulas and report their fields, history and look-ahead",
        description="Compile formulas without computing them and report, per formula, the "
                    "fields it reads, its lookback and lookahead (rows before and after the "
                    "current one its value depends on), its warm-up rows (leading rows of "
                    "each instrument without full history), whether it looks ahead, or its "
                    "error. With a panel (-i or --sample) the fields are checked against its "
                    "columns. Exit code 1 when any formula has an error.")
    p.add_argument("formulas", nargs="*", metavar="NAME=FORMULA", help="formulas to check")
    add_formula_file(p)
    source = p.add_mutually_exclusive_group()
    source.add_argument("-i", "--input", metavar="PATH",
                        help="check the fields against this panel file's columns")
    source.add_argument("--sample", action="store_true",
                        help="check the fields against the generated sample panel's columns")
    add_sample_options(p, 20, 5)
    p.add_argument("--json", action="store_true", help="print the report as JSON")
    add_quiet(p)
    p.set_defaults(run=run)


def run(args: argparse.Namespace) -> int:
    from .._checks import inspect

    pairs = formulas(args)
    schema = load(args).schema if (args.input or args.sample) else None
    infos = inspect([f for _, f in pairs], None)
    given = typed(args.formulas)
    checked = [_check_one(name, formula, info, schema, formula in given)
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
    say(args, f"{len(checked)} formula(s): {failed} with errors, {ahead} looking ahead")
    return EXIT_FORMULA if failed else EXIT_OK


def _check_one(name: str, formula: str, info: dict, schema, typed: bool = False) -> dict:
    from .._checks import FormulaError as Explained
    from .._checks import check_fields, lookahead_reason
    from .._explain import explain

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


def _warmup_text(rows: int) -> str:
    # Values start at row 0 (windows use what exists), so say what the figure is, not a gap.
    if rows == 0:
        return "full history from the first row"
    return f"first {rows} row(s) of each instrument on a shorter history (partial windows or NaN)"
