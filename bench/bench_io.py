"""Intake and export cost of `_compute_arrow` against pyarrow's own `Table.to_pandas()`.

The table: 5,000 instruments x 1,000 days (5,000,000 rows), `dt`, `symbol` and five float64
fields, ordered by date then symbol. Three timings, each the median of --repeat runs:

- intake+export: `_compute_arrow(table, [])`: import through the C stream, grouping by
  instrument, the per-instrument panels, the session layout and the export of `dt`/`symbol`;
- five fields: `_compute_arrow` with the formulas `$open` ... `$volume`, so every field also
  goes through evaluation and comes back as a result column;
- peer: `table.to_pandas()` on the same table;
- one pass: every buffer of the table copied once (numpy), the cost of touching the data once.

    python bench/bench_io.py [--instruments N] [--days N] [--repeat N]
"""

from __future__ import annotations

import argparse
import statistics
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import numpy as np  # noqa: E402
from panel_gen import FIELDS, generate_panel  # noqa: E402

from vorel_factor import _vorel_factor  # noqa: E402


def median_seconds(fn, repeat: int) -> float:
    fn()  # warm-up: first-use costs (worker pool, imports) are not what we measure
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def copy_every_buffer(table) -> int:
    """Reads and writes each buffer of the table once; returns the bytes copied."""
    copied = 0
    for column in table.columns:
        for chunk in column.chunks:
            for buffer in chunk.buffers():
                if buffer is not None:
                    copied += np.frombuffer(buffer, dtype=np.uint8).copy().nbytes
    return copied


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--instruments", type=int, default=5000)
    parser.add_argument("--days", type=int, default=1000)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()

    table = generate_panel(args.instruments, args.days).combine_chunks()
    print(f"table: {table.num_rows:,} rows, columns {table.column_names}, "
          f"{table.nbytes / 2**20:.0f} MiB")

    fields = [f"${name}" for name in FIELDS]
    rows = [
        ("intake+export (no formulas)", lambda: _vorel_factor._compute_arrow(table, [])),
        ("five fields as formulas", lambda: _vorel_factor._compute_arrow(table, fields)),
        ("one pass: copy every buffer once", lambda: copy_every_buffer(table)),
        ("peer: pyarrow Table.to_pandas()", lambda: table.to_pandas()),
    ]
    results = [(name, median_seconds(fn, args.repeat)) for name, fn in rows]
    peer, one_pass = results[-1][1], results[-2][1]
    print(f"{'':<40}{'median':>10}{'vs to_pandas':>14}{'vs one pass':>13}")
    for name, seconds in results:
        print(f"{name:<40}{seconds * 1000:>8.0f} ms{seconds / peer:>13.2f}x"
              f"{seconds / one_pass:>12.2f}x")


if __name__ == "__main__":
    main()
