"""Costs that once grew out of proportion: a cross-section inside a formula over many one-row
instruments (was quadratic in instruments), nested instrument switches (doubled per level),
and the fixed cost of a call (which now runs on a compute thread of its own).

    python3 bench/bench_robustness.py
"""

from __future__ import annotations

import statistics
import time

import numpy as np
import pyarrow as pa

import vorel_factor._vorel_factor as m


def timed(fn, reps: int = 3) -> float:
    runs = []
    for _ in range(reps):
        start = time.perf_counter()
        fn()
        runs.append(time.perf_counter() - start)
    return statistics.median(runs)


def main() -> None:
    n = 100_000
    rng = np.random.default_rng(0)
    wide = pa.table({"dt": pa.array(np.zeros(n, dtype=np.int64), pa.timestamp("s")),
                     "symbol": [f"s{i:06d}" for i in range(n)], "close": rng.random(n)})
    root = timed(lambda: m._compute_arrow(wide, ["CSRank($close)"]))
    nested = timed(lambda: m._compute_arrow(wide, ["CSRank($close) + 0"]))
    print(f"{n:,} one-row instruments: CSRank at the root {root * 1e3:.0f} ms, "
          f"inside a formula {nested * 1e3:.0f} ms")

    small = pa.table({"dt": pa.array(np.tile(np.arange(250), 3), pa.timestamp("s")),
                      "symbol": np.repeat(["a", "b", "c"], 250), "close": rng.random(750)})
    for levels in (20, 28, 200):
        formula = "x = $close\n" + "x = Mask(x, 'a') + x\n" * levels + "x"
        print(f"{levels} nested Mask levels: {timed(lambda: m._compute_arrow(small, [formula])) * 1e3:.1f} ms")

    tiny = pa.table({"dt": pa.array([1, 2], pa.timestamp("s")), "symbol": ["a", "a"],
                     "close": [1.0, 2.0]})
    per_call = timed(lambda: [m._compute_arrow(tiny, ["$close"]) for _ in range(500)]) / 500
    print(f"fixed cost of a call: {per_call * 1e6:.0f} us")


if __name__ == "__main__":
    main()
