"""`vorel-factor operators`: the operator catalogue, by category or searched."""

from __future__ import annotations

import argparse
import sys

from ._common import EXIT_OK, InputError, add_quiet, say


def add_parser(sub) -> None:
    p = sub.add_parser("operators", help="list the operator catalogue",
                       description="List the operator catalogue.")
    p.add_argument("--category", help="only this category (e.g. cross_section, momentum)")
    p.add_argument("--search", help="only operators whose name, catalogue text or English "
                                    "description contains this text (case-insensitive)")
    add_quiet(p)
    p.set_defaults(run=run)


def run(args: argparse.Namespace) -> int:
    from .. import get_operators
    from .._explain import suggest_operators
    from .._operator_text import description as english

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
    say(args, f"{len(ops)} operator(s)")
    return EXIT_OK
