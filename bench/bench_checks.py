"""What the package's checks around a compute call cost: `vorel_factor.compute` against the
module's `_compute_arrow` on the same prepared table.

The checks: compiling the formulas once more for their facts (compile errors, fields, look-ahead),
the side report of the call (failing formulas, rows out of time order or duplicated), and
turning it into warnings. The table: `panel_gen` (rows by date, then symbol; every instrument's
dates increasing, so no warning fires). Each timing is the median of --repeat runs after a
warm-up.

    python bench/bench_checks.py [--instruments N] [--days N] [--repeat N]
"""

from __future__ import annotations

import argparse
import sys
import warnings
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from bench_io import median_seconds  # noqa: E402
from panel_gen import generate_panel  # noqa: E402

import vorel_factor as vf  # noqa: E402
from vorel_factor import _checks, _vorel_factor  # noqa: E402
from vorel_factor._io import prepare  # noqa: E402

WORKLOADS = {
    "one field": ["$close"],
    "8 factors": ["$close / Ref($close, 5) - 1", "Mean($close, 20) / $close", "Std($close, 20)",
                  "CSRank($volume)", "Corr($close, $volume, 10)", "TSRsi($close, 14)",
                  "($close - $open) / ($high - $low + 1e-12)", "CSZscore(Mean($volume, 5))"],
}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--instruments", type=int, default=2000)
    parser.add_argument("--days", type=int, default=1000)
    parser.add_argument("--repeat", type=int, default=7)
    args = parser.parse_args()
    table = prepare(generate_panel(args.instruments, args.days))
    print(f"panel: {table.num_rows:,} rows, {args.instruments} instruments")
    warnings.simplefilter("error")  # the clean path: any warning is a failure here
    for label, formulas in WORKLOADS.items():
        plain = lambda: _vorel_factor._compute_arrow(table, formulas)
        checked = lambda: vf.compute(table, formulas)
        reported = lambda: _vorel_factor._compute_arrow_aliased(table, formulas, None,
                                                                report={})
        inspect = lambda: _checks.inspect(formulas, None)
        t = {name: median_seconds(fn, args.repeat) for name, fn in
             [("_compute_arrow", plain), ("with report", reported), ("compute", checked),
              ("inspect", inspect)]}
        base = t["_compute_arrow"]
        print(f"{label}: _compute_arrow {base * 1e3:.1f} ms; with the side report "
              f"{t['with report'] * 1e3:.1f} ms; vorel_factor.compute {t['compute'] * 1e3:.1f} ms "
              f"({(t['compute'] / base - 1) * 100:+.1f}%); compiling for the facts "
              f"{t['inspect'] * 1e3:.2f} ms")


if __name__ == "__main__":
    main()
