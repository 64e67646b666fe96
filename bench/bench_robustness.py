"""Costs that once grew out of proportion: a cross-section inside a formula over many one-row
instruments (was quadratic in instruments), nested instrument switches (doubled per level),
the fixed cost of a call (which now runs on a compute thread of its own), and how soon Ctrl-C
ends a long call in each of its phases (reading the table, a nested cross-section, the analysis).

    python3 bench/bench_robustness.py [--skip-interrupts]
"""

from __future__ import annotations

import signal
import statistics
import sys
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


def interrupt_latency(call, delay: float) -> tuple[float, bool]:
    """Seconds from a Ctrl-C (SIGALRM raising KeyboardInterrupt) `delay` s into `call` to the
    exception reaching the caller; and whether it did (False: the call finished first)."""
    previous = signal.signal(signal.SIGALRM, signal.default_int_handler)
    try:
        signal.setitimer(signal.ITIMER_REAL, delay)
        start = time.perf_counter()
        try:
            call()
        except KeyboardInterrupt:
            return time.perf_counter() - start - delay, True
        return time.perf_counter() - start - delay, False
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


def interrupts() -> None:
    # 2,000 instruments x 2,500 dates with 22 fields: the intake alone takes a while.
    n, rows = 2_000, 2_500
    rng = np.random.default_rng(1)
    columns = {"dt": pa.array(np.tile(np.arange(rows, dtype=np.int64) * 86400, n), pa.timestamp("s")),
               "symbol": np.repeat([f"s{i:05d}" for i in range(n)], rows),
               "close": 100 + rng.standard_normal(n * rows).cumsum() * 0.01,
               "volume": rng.random(n * rows)}
    for f in range(20):
        columns[f"f{f}"] = rng.random(n * rows)
    table = pa.table(columns)
    nested = [f"-Mean($close, {k}) / $close + CSRank($volume)" for k in (2, 3, 5, 8, 13, 21)]
    label = "Ref($close, -1) / $close - 1"
    cases = [
        ("compute, reading the table", lambda: m._compute_arrow(table, ["$close"]), 0.05),
        ("compute, nested cross-sections", lambda: m._compute_arrow(table, nested), 1.5),
        ("analyze_ic, reading the table", lambda: m._analyze_ic_arrow(table, nested[0], label), 0.05),
        ("analyze_ic, nested cross-section", lambda: m._analyze_ic_arrow(table, nested[0], label), 1.5),
    ]
    for name, call, delay in cases:
        whole = timed(call, reps=1)
        late, interrupted = interrupt_latency(call, delay)
        outcome = f"interrupt surfaced {late * 1e3:.0f} ms after the signal" if interrupted else \
            "the call finished before the signal"
        print(f"Ctrl-C {delay:.2f} s into {name} (whole call {whole:.2f} s): {outcome}")


if __name__ == "__main__":
    main()
    if "--skip-interrupts" not in sys.argv:
        interrupts()
