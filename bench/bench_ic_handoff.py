"""What `analyze_ic` costs beyond the analysis: handing each factor's per-date results (IC, rank
IC, counts, group returns, long-short, rank autocorrelation) from the engine to the package and
building the `IcAnalysis` tables.

Two shapes of the synthetic panel (`bench/panel_gen.py`), the same factors and groups:

1. the whole call: 2,000 instruments x 2,500 days by default;
2. the handoff alone: as many instruments as groups (at least 3) x the same days. The per-date results have the same size
   (they grow with dates, factors and groups, not with instruments) while the engine's work
   almost vanishes, so differences between two builds here are the handoff's.

Per shape, medians of --repeat calls (after a warm-up), wall and CPU summed over the process's
threads: `analyze_ic` as a whole, the engine's batch call inside it (the analysis and the
export of its results), and the package's side after that call. Then, in one more call under
tracemalloc, the peak of Python-object memory allocated during the call and what the results
keep, beside the bytes of their Arrow tables (allocated outside Python's allocator). Prints one
JSON object: run it under two installed builds and compare.

    python bench/bench_ic_handoff.py [--instruments N --days N --factors K --groups G --repeat R]
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import sys
import time
import tracemalloc
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from panel_gen import generate_panel  # noqa: E402

import vorel_factor as vf  # noqa: E402
from vorel_factor import analysis as _analysis  # noqa: E402

FORMULAS = [
    "Mean($close, 5) / $close - 1", "-($close / Ref($close, 20) - 1)", "Std($close, 20) / $close",
    "CSRank($volume)", "Corr($close, $volume, 10)", "($high - $low) / $close",
    "Mean($volume, 5) / Mean($volume, 20)", "$close / Max($high, 60) - 1",
]


class _Timed:
    """Stands in for the compiled plan: times its batch call, passes everything else on."""

    spent: list[tuple[float, float]] = []

    def __init__(self, native):
        self._native = native

    def analyze_ic_batch_arrow(self, *args):
        c0, t0 = time.process_time(), time.perf_counter()
        out = self._native.analyze_ic_batch_arrow(*args)
        _Timed.spent.append((time.perf_counter() - t0, time.process_time() - c0))
        return out

    def __getattr__(self, name):
        return getattr(self._native, name)


def _install_timer():
    check = _analysis._check_formulas

    def timed_check(*args, **kwargs):
        plan = check(*args, **kwargs)
        plan._native = _Timed(plan._native)
        return plan

    _analysis._check_formulas = timed_check


def _call(table, factors, groups):
    _Timed.spent.clear()
    c0, t0 = time.process_time(), time.perf_counter()
    result = vf.analyze_ic(table, factors, groups=groups)
    total = (time.perf_counter() - t0, time.process_time() - c0)
    return result, total, _Timed.spent[0]


def measure(instruments: int, days: int, factors: dict, groups: int, repeat: int) -> dict:
    table = generate_panel(instruments, days)
    _call(table, factors, groups)
    totals, engine = [], []
    for _ in range(repeat):
        _, total, native = _call(table, factors, groups)
        totals.append(total)
        engine.append(native)
    after = [(t[0] - n[0], t[1] - n[1]) for t, n in zip(totals, engine)]

    tracemalloc.start()
    result, _, _ = _call(table, factors, groups)
    kept, peak = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    arrow_bytes = sum(a.per_date.nbytes + a.rank_autocorr.nbytes + a.summaries.nbytes
                      for a in result.values())
    t0 = time.perf_counter()
    for a in result.values():
        a.raw  # noqa: B018 (built on first read where it is lazy)
    raw_ms = (time.perf_counter() - t0) * 1e3

    def ms(pairs, k):
        return round(statistics.median(p[k] for p in pairs) * 1e3, 2)

    return {
        "rows": table.num_rows, "dates": result[next(iter(result))].per_date.num_rows,
        "analyze_ic_wall_ms": ms(totals, 0), "analyze_ic_cpu_ms": ms(totals, 1),
        "engine_call_wall_ms": ms(engine, 0), "engine_call_cpu_ms": ms(engine, 1),
        "package_side_wall_ms": ms(after, 0), "package_side_cpu_ms": ms(after, 1),
        "python_peak_mib": round(peak / 2**20, 2), "python_kept_mib": round(kept / 2**20, 2),
        "arrow_tables_mib": round(arrow_bytes / 2**20, 2), "first_raw_read_ms": round(raw_ms, 2),
    }


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--instruments", type=int, default=2000)
    p.add_argument("--days", type=int, default=2500)
    p.add_argument("--factors", type=int, default=8, help=f"1 to {len(FORMULAS)}")
    p.add_argument("--groups", type=int, default=10)
    p.add_argument("--repeat", type=int, default=5)
    args = p.parse_args()
    factors = {f"f{i}": f for i, f in enumerate(FORMULAS[:args.factors])}
    _install_timer()
    out = {"build": os.path.dirname(vf.__file__), "factors": len(factors), "groups": args.groups,
           "load": os.getloadavg()[0]}
    out["whole"] = measure(args.instruments, args.days, factors, args.groups, args.repeat)
    out["handoff"] = measure(max(3, args.groups), args.days, factors, args.groups, max(args.repeat, 15))
    out["load_after"] = os.getloadavg()[0]
    print(json.dumps(out, indent=1))


if __name__ == "__main__":
    main()
