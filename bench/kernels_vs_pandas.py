"""Window kernels against pandas' Series.rolling on the same 10-million-row series, one run.

    python bench/kernels_vs_pandas.py [--build build/bench] [--rows 10000000]

Ours come from the Google Benchmark binary `bench_kernels` (built here if missing, Release, one
core); pandas runs in this process on a series generated the same way (random walk, 0.1% NaN).
Both are medians of several repetitions. Prints a table of milliseconds and pandas/ours ratios.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pandas as pd

ROOT = Path(__file__).resolve().parents[1]

# kernel -> (pandas call on a Rolling object, min_periods matching our partial windows)
PANDAS = {
    "window_sum": (lambda r: r.sum(), 1),
    "window_mean": (lambda r: r.mean(), 1),
    "window_count": (lambda r: r.count(), 0),
    "window_var": (lambda r: r.var(), 2),
    "window_std": (lambda r: r.std(), 2),
    "window_skew": (lambda r: r.skew(), 3),
    "window_kurt": (lambda r: r.kurt(), 4),
    "window_max": (lambda r: r.max(), 1),
    "window_min": (lambda r: r.min(), 1),
    "window_rank": (lambda r: r.rank(pct=True), 1),
    "window_quantile": (lambda r: r.quantile(0.5), 1),
}


def build(build_dir: Path) -> Path:
    exe = build_dir / "bench_kernels"
    if not exe.exists():
        subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build_dir), "-G", "Ninja",
                        "-DCMAKE_BUILD_TYPE=Release", "-DVOREL_BUILD_BENCH=ON",
                        "-DVOREL_BUILD_PYTHON=OFF"], check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", str(build_dir), "--target", "bench_kernels"], check=True)
    return exe


def ours(exe: Path, reps: int) -> dict[tuple[str, int], float]:
    out = subprocess.run(
        ["taskset", "-c", "0", str(exe), "--benchmark_format=json",
         f"--benchmark_repetitions={reps}", "--benchmark_report_aggregates_only=true"],
        check=True, capture_output=True, text=True).stdout
    times = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("aggregate_name") != "median":
            continue
        name, window = b["run_name"].split("/")[:2]
        times[(name.removeprefix("BM_"), int(window))] = b["real_time"]  # ms
    return times


def pandas_times(rows: int, reps: int) -> dict[tuple[str, int], float]:
    rng = np.random.default_rng(1)
    x = 100.0 + np.cumsum(rng.normal(0.0, 0.5, rows))
    x[rng.random(rows) < 0.001] = np.nan
    s = pd.Series(x)
    times = {}
    for name, (call, min_periods) in PANDAS.items():
        for w in (20, 250):
            r = s.rolling(w, min_periods=min_periods)
            samples = []
            for _ in range(reps):
                t = time.perf_counter()
                call(r)
                samples.append((time.perf_counter() - t) * 1000)
            times[(name, w)] = statistics.median(samples)
    return times


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--build", type=Path, default=ROOT / "build" / "bench")
    p.add_argument("--rows", type=int, default=10_000_000)
    p.add_argument("--reps", type=int, default=5)
    args = p.parse_args()
    exe = build(args.build)
    print(f"load average before: {os.getloadavg()}", file=sys.stderr)
    mine = ours(exe, args.reps)
    theirs = pandas_times(args.rows, args.reps)
    print(f"| kernel | window | ours ms | ours Mrows/s | pandas ms | pandas / ours |")
    print("|---|---|---|---|---|---|")
    for (name, w), ms in sorted(mine.items()):
        peer = theirs.get((name, w))
        rate = args.rows / ms / 1000.0
        ratio = f"{peer / ms:.1f}x" if peer else "n/a"
        peer_ms = f"{peer:.0f}" if peer else "-"
        print(f"| {name} | {w} | {ms:.0f} | {rate:.0f} | {peer_ms} | {ratio} |")


if __name__ == "__main__":
    main()
