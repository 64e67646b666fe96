"""ts_norm and the TSNorm operators on a 2,000 × 2,500 panel, on every core.

    python3 bench/bench_ts_norm.py [--instruments N] [--days N] [--reps N]

1. `utils.ts_norm` with five methods over the record batch (rows by date, then symbol): wall
   time, rows per second, and the per-method times it reports (summed over instruments and
   workers, so they add up to about cores × wall time);
2. the same five methods as `TSNorm*` formulas through `vorel_factor.compute` on the same panel
   as a table, and a call that only returns `$close` (the fixed cost of a compute call).

The share of a method's time spent in the indicator library comes from the C++ benchmark
`bench_ts_norm` (build with -DVOREL_BUILD_BENCH=ON), which times each method next to the
indicator calls it makes.
"""

from __future__ import annotations

import argparse
import os
import statistics
import time

import numpy as np
import pyarrow as pa

import vorel_factor as vf
from vorel_factor import _vorel_factor

METHODS = [
    {"method": "sma"},
    {"method": "ema"},
    {"method": "kama"},
    {"method": "boll_reverse_norm"},
    {"method": "rsi_reverse_norm"},
]
FORMULAS = {
    "sma": "TSNormSma($close)",
    "ema": "TSNormEma($close)",
    "kama": "TSNormKama($close)",
    "boll_reverse": "TSNormBollReverse($close)",
    "rsi_reverse": "TSNormRsiReverse($close)",
}


def panel(instruments: int, days: int) -> tuple[pa.RecordBatch, pa.Table]:
    rng = np.random.default_rng(7)
    close = 100.0 + rng.normal(size=(days, instruments)).cumsum(axis=0)
    dt = np.repeat(np.arange(days, dtype=np.int64) * 86_400_000_000_000, instruments)
    names = pa.array([f"S{i:05d}" for i in range(instruments)])
    symbol = names.take(pa.array(np.tile(np.arange(instruments), days)))
    batch = pa.RecordBatch.from_arrays(
        [pa.array(dt), symbol, pa.array(close.reshape(-1))], names=["dt", "symbol", "close"])
    table = pa.table({"dt": pa.array(dt).cast(pa.timestamp("ns")), "symbol": symbol,
                      "close": batch.column(2)})
    return batch, table


def timed(fn, reps: int) -> tuple[float, float, object]:
    """Median wall time and median CPU time of the whole process (all threads) per call."""
    fn()  # warm-up: pool threads, page faults
    walls, cpus, result = [], [], None
    for _ in range(reps):
        start, cpu = time.perf_counter(), time.process_time()
        result = fn()
        walls.append(time.perf_counter() - start)
        cpus.append(time.process_time() - cpu)
    return statistics.median(walls), statistics.median(cpus), result


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--instruments", type=int, default=2000)
    parser.add_argument("--days", type=int, default=2500)
    parser.add_argument("--reps", type=int, default=5)
    args = parser.parse_args()
    batch, table = panel(args.instruments, args.days)
    rows = batch.num_rows
    print(f"panel: {args.instruments} instruments x {args.days} rows = {rows:,} rows, "
          f"{os.cpu_count()} cores")

    wall, cpu, (_, timings) = timed(
        lambda: _vorel_factor.utils.ts_norm(batch, "close", METHODS), args.reps)
    print(f"\nutils.ts_norm, five methods: {wall * 1e3:.0f} ms wall, {cpu * 1e3:.0f} ms CPU "
          f"(medians of {args.reps}); {rows / wall / 1e6:.1f} M rows/s, "
          f"{rows / cpu / 1e6:.1f} M rows per CPU-second")
    total = sum(s for _, s in timings)
    for name, seconds in timings:
        print(f"  {name:<18} {seconds * 1e3:8.0f} ms summed over workers ({seconds / total:5.1%})")

    wall_c, cpu_c, _ = timed(lambda: vf.compute(table, FORMULAS), args.reps)
    base, base_cpu, _ = timed(lambda: vf.compute(table, {"close": "$close"}), args.reps)
    print(f"\ncompute, the five TSNorm formulas: {wall_c * 1e3:.0f} ms wall, {cpu_c * 1e3:.0f} ms "
          f"CPU; {rows / wall_c / 1e6:.1f} M rows/s, {rows / cpu_c / 1e6:.1f} M rows per "
          f"CPU-second; a $close-only call takes {base * 1e3:.0f} ms wall, {base_cpu * 1e3:.0f} ms CPU")


if __name__ == "__main__":
    main()
