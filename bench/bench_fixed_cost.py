"""The fixed cost of a call: `$close` alone against `Table.to_pandas()`, and cross-sections
against polars' `rank().over("dt")`.

The table: N instruments x D days, `dt`, `symbol` and twelve float64 fields (the panel's five
and seven more), ordered by symbol then dt (what `sort=True` gives) or by dt then symbol (a
daily file). Each figure is the median of --repeat runs in this process, so ratios compare
like with like under the same load.

    python bench/bench_fixed_cost.py [--sizes 500000,2500000,...] [--repeat N] [--order both]

Two builds of the module side by side (a change to intake or the gathered path, against the
module before it): each installed package folder (the one holding `vorel_factor/`) runs in
processes of its own pinned to one CPU, the builds alternating round after round, and each
reports the CPU seconds of its calls; the table is written once to the temporary folder.

    python bench/bench_fixed_cost.py --compare before=/tmp/a,after=/tmp/b --sizes 5000000 \
        --order date --formulas '$close + $open + $high' --rounds 3 --repeat 5
"""

from __future__ import annotations

import argparse
import os
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import numpy as np  # noqa: E402
import pyarrow as pa  # noqa: E402
from panel_gen import generate_panel  # noqa: E402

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


def ordered(table: pa.Table, order: str) -> pa.Table:
    keys = [("symbol", "ascending"), ("dt", "ascending")]
    return table.sort_by(keys if order == "symbol" else keys[::-1]).combine_chunks()


def stored_table(size: int, order: str) -> Path:
    import tempfile

    import pyarrow.ipc as ipc

    path = Path(tempfile.gettempdir()) / f"vf_fixed_cost_{size}_{order}.arrow"
    if not path.exists():
        table = ordered(twelve_fields(*shape_for(size)), order)
        with pa.OSFile(str(path) + ".part", "wb") as f, ipc.new_file(f, table.schema) as w:
            w.write_table(table)
        os.replace(str(path) + ".part", path)
    return path


def child(args) -> None:
    """One build's calls in this process, pinned to one CPU: CPU seconds as JSON."""
    import json
    import time

    import pyarrow.ipc as ipc

    os.sched_setaffinity(0, {args.cpu})
    sys.path.insert(0, args.child)
    from vorel_factor import _vorel_factor

    assert _vorel_factor.__file__.startswith(args.child), _vorel_factor.__file__

    with open(stored_table(int(args.sizes), args.order), "rb") as f:
        table = ipc.open_file(f).read_all()
    formulas = args.formulas.split(";")
    _vorel_factor._compute_arrow(table, formulas)
    cpu = []
    for _ in range(args.repeat):
        start = time.process_time()
        _vorel_factor._compute_arrow(table, formulas)
        cpu.append(time.process_time() - start)
    print(json.dumps(cpu))


def compare(args) -> None:
    import json
    import statistics
    import subprocess

    builds = [item.split("=", 1) for item in args.compare.split(",")]
    orders = ("symbol", "date") if args.order == "both" else (args.order,)
    print(f"{args.formulas!r}, one core (CPU {args.cpu}), CPU ms: minimum / median of "
          f"{args.rounds} x {args.repeat} calls; load average at start: {os.getloadavg()}")
    for size in (int(s) for s in args.sizes.split(",")):
        for order in orders:
            stored_table(size, order)
            cpu = {name: [] for name, _ in builds}
            for r in range(args.rounds):
                for name, folder in (builds if r % 2 == 0 else builds[::-1]):
                    out = subprocess.run(
                        [sys.executable, __file__, "--child", folder, "--sizes", str(size),
                         "--order", order, "--formulas", args.formulas, "--repeat",
                         str(args.repeat), "--cpu", str(args.cpu)],
                        capture_output=True, text=True, check=True)
                    cpu[name] += json.loads(out.stdout.strip().splitlines()[-1])
            first = statistics.median(cpu[builds[0][0]])
            line = " ".join(f"{name} {min(t) * 1e3:.1f} / {statistics.median(t) * 1e3:.1f} "
                            f"({statistics.median(t) / first:.3f})" for name, t in cpu.items())
            print(f"{size:>11,} {order:>7}: {line}", flush=True)
    print(f"load average at end: {os.getloadavg()}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="500000,2500000,5000000")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--order", choices=("symbol", "date", "both"), default="both")
    parser.add_argument("--no-polars", action="store_true")
    parser.add_argument("--compare", help="NAME=FOLDER,NAME=FOLDER: builds side by side")
    parser.add_argument("--formulas", default="$close", help="with --compare; ';' between")
    parser.add_argument("--rounds", type=int, default=3, help="with --compare")
    parser.add_argument("--cpu", type=int, default=0, help="with --compare: the CPU to pin to")
    parser.add_argument("--child", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args)
        return
    if args.compare:
        compare(args)
        return
    from bench_io import median_seconds  # imports the module

    from vorel_factor import _vorel_factor

    print(f"load average at start: {os.getloadavg()}")
    orders = ("symbol", "date") if args.order == "both" else (args.order,)
    header = (f"{'rows':>11} {'order':>7} {'$close':>9} {'to_pandas':>10} {'ratio':>6}"
              f" {'root CSRank':>12} {'nested':>9} {'polars':>9} {'root/pl':>8} {'nest/pl':>8}")
    print(header)
    for size in (int(s) for s in args.sizes.split(",")):
        instruments, days = shape_for(size)
        base = twelve_fields(instruments, days)
        for order in orders:
            table = ordered(base, order)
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
