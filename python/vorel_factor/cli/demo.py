"""`vorel-factor demo`: well-known factors over the sample panel."""

from __future__ import annotations

import argparse

from ._common import EXIT_OK, add_quiet, add_sample_options


def add_parser(sub) -> None:
    p = sub.add_parser("demo", help="compute well-known factors over the sample panel",
                       description="Compute well-known factors over the sample panel.")
    add_sample_options(p, 300, 756)
    add_quiet(p)
    p.set_defaults(run=run)


def run(args: argparse.Namespace) -> int:
    from ..demo import main as demo_main

    demo_main(["--instruments", str(args.instruments), "--days", str(args.days),
               "--seed", str(args.seed)])
    return EXIT_OK
