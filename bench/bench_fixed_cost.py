"""The fixed cost of a call: `$close` alone against `Table.to_pandas()`, and cross-sections
against polars' `rank().over("dt")`.

The table: N instruments x D days, `dt`, `symbol` and twelve float64 fields (the panel's five
and seven more), ordered by symbol then dt (what `sort=True` gives) or by dt then symbol (a
daily file). Each figure is the median of --repeat runs in this process, so ratios compare
like with like under the same load.

    python bench/bench_fixed_cost.py [--sizes 500000,2500000,...] [--repeat N] [--order both]
"""

from __future__ import annotations

import argparse
import os
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import numpy as np  # noqa: E402
import pyarrow as pa  # noqa: E402
from bench_io import median_seconds  # noqa: E402
from panel_gen import generate_panel  # noqa: E402

from vorel_factor import _vorel_factor  # noqa: E402

EXTRA = ("vwap", "amount", "turnover", "f1", "f2", "f3", "f4")


def twelve_fields(instruments: int, days: int) -> pa.Table:
    table = generate_panel(instruments, days)
    rng = np.random.default_rng(1)
    for name in EXTRA:
        table = table.append_column(name, pa.array(rng.random(table.num_rows)))
    return table.combine_chunks()


def shape_for(rows: int) -> tuple[int, int]:
    # Keep the 2,000 x 2,500 aspect (0.8 instruments per day).
    days = max(10, int(round((rows / 0.8) ** 0.5)))
    return max(2, int(round(rows / days))), days


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="500000,2500000,5000000")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--order", choices=("symbol", "date", "both"), default="both")
    parser.add_argument("--no-polars", action="store_true")
    args = parser.parse_args()
    print(f"load average at start: {os.getloadavg()}")
    orders = ("symbol", "date") if args.order == "both" else (args.order,)
    header = (f"{'rows':>11} {'order':>7} {'$close':>9} {'to_pandas':>10} {'ratio':>6}"
              f" {'root CSRank':>12} {'nested':>9} {'polars':>9} {'root/pl':>8} {'nest/pl':>8}")
    print(header)
    for size in (int(s) for s in args.sizes.split(",")):
        instruments, days = shape_for(size)
        base = twelve_fields(instruments, days)
        for order in orders:
            keys = [("symbol", "ascending"), ("dt", "ascending")]
            table = base.sort_by(keys if order == "symbol" else keys[::-1]).combine_chunks()
            close = median_seconds(lambda: _vorel_factor._compute_arrow(table, ["$close"]),
                                   args.repeat)
            peer = median_seconds(lambda: table.to_pandas(), args.repeat)
            root = median_seconds(lambda: _vorel_factor._compute_arrow(table, ["CSRank($close)"]),
                                  args.repeat)
            nested = median_seconds(
                lambda: _vorel_factor._compute_arrow(table, ["CSRank($close) + 0"]), args.repeat)
            line = (f"{table.num_rows:>11,} {order:>7} {close * 1e3:>7.0f}ms {peer * 1e3:>8.0f}ms"
                    f" {close / peer:>6.2f} {root * 1e3:>10.0f}ms {nested * 1e3:>7.0f}ms")
            if not args.no_polars:
                import polars as pl

                frame = pl.from_arrow(table.select(["dt", "symbol", "close"]))
                polars = median_seconds(
                    lambda: frame.select(pl.col("close").rank().over("dt")), args.repeat)
                line += f" {polars * 1e3:>7.0f}ms {polars / root:>7.2f}x {polars / nested:>7.2f}x"
            print(line, flush=True)
            del table
    print(f"load average at end: {os.getloadavg()}")


if __name__ == "__main__":
    main()
