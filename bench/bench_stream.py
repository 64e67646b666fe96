"""Live factors: one daily update of a stream against batch recomputes.

    python3 bench/bench_stream.py                  # 2,000 instruments, 250 days of history
    python3 bench/bench_stream.py --days 500 --reps 5

For the 32-factor workload (bench/peers/workload.py) and for its subset of factors without a
running kernel (element-wise steps, Ref, Max, Min, Rank, Quantile, root cross-sections), on the
synthetic panel of bench_peers.py:
- update: `stream.update(bars)` with one new date for every instrument, median over --reps
  successive dates (each update checked bit for bit against `compute` on history + bars);
- window batch: `compute` over the rows the formulas' lookback needs (lookback + 1 rows per
  instrument), the recompute a desk would run instead of a stream;
- full batch: `compute` over the whole history + bars.
Reported on all cores and on one core (a child process pinned to CPU 0): times, the ratio
window batch / update, ns per instrument x factor of an update, and the stream's memory; wall
times, and the process's CPU times (on a machine shared with other jobs, wall time also holds
the waits for a core).
The machine's load (uptime) is printed with the figures; ratios come from one run.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import time
import warnings
from pathlib import Path

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from panel_gen import generate_panel  # noqa: E402
from peers import workload  # noqa: E402


def _rows_until(panel: pa.Table, day) -> pa.Table:
    return panel.filter(pc.less_equal(panel.column("dt"), day))


def _bits(table: pa.Table) -> list[np.ndarray]:
    return [c.to_numpy().view(np.int64) for c in table.columns[2:]]


def measure(instruments: int, days: int, reps: int) -> dict:
    import vorel_factor as vf
    from vorel_factor import stream as stream_module

    panel = generate_panel(instruments, days + reps)
    dates = np.unique(panel.column("dt").to_numpy())
    full = vf.compile(dict(workload.FACTORS))
    windowed_mask = stream_module._windowed(full)
    windowed = vf.compile({n: f for (n, f), w in zip(workload.FACTORS, windowed_mask) if w})
    out = {"instruments": instruments, "history_days": days, "reps": reps,
           "windowed_factors": list(windowed.columns)}
    for label, plan in (("workload", full), ("subset", windowed)):
        history = _rows_until(panel, dates[days - 1])
        start = time.perf_counter()
        stream = plan.stream(history)
        made = time.perf_counter() - start
        updates, window_batches, full_batches = [], [], []
        update_cpu, window_cpu = [], []
        for k in range(reps):
            day = dates[days + k]
            bars = panel.filter(pc.equal(panel.column("dt"), day))
            start, cpu = time.perf_counter(), time.process_time()
            got = stream.update(bars)
            updates.append(time.perf_counter() - start)
            update_cpu.append(time.process_time() - cpu)
            upto = _rows_until(panel, day).sort_by([("symbol", "ascending"),
                                                    ("dt", "ascending")])
            start = time.perf_counter()
            batch = plan.compute(upto)
            full_batches.append(time.perf_counter() - start)
            want = batch.filter(pc.equal(batch.column("dt"), day))
            assert all(np.array_equal(a, b) for a, b in zip(_bits(got), _bits(want))), \
                f"{label}: update differs from batch at {day}"
            # The rows the lookback needs: the last lookback + 1 rows of each instrument.
            lookback = plan.lookback
            counts = upto.group_by("symbol", use_threads=False).aggregate([("dt", "count")])
            ends = np.cumsum(counts.column("dt_count").to_numpy())
            starts = np.maximum(ends - counts.column("dt_count").to_numpy(), ends - lookback - 1)
            idx = np.concatenate([np.arange(a, b) for a, b in zip(starts, ends)])
            window_panel = upto.take(pa.array(idx))
            start, cpu = time.perf_counter(), time.process_time()
            plan.compute(window_panel)
            window_batches.append(time.perf_counter() - start)
            window_cpu.append(time.process_time() - cpu)
        update = statistics.median(updates)
        window = statistics.median(window_batches)
        out[label] = {
            "factors": len(plan.formulas), "lookback": plan.lookback, "keep": stream.keep,
            "create_s": made, "update_s": update, "window_batch_s": window,
            "full_batch_s": statistics.median(full_batches),
            "window_batch_over_update": window / update,
            "ns_per_instrument_factor": update * 1e9 / (instruments * len(plan.formulas)),
            # CPU time of the process (all its threads): on a machine shared with other jobs,
            # what the work itself took, where wall time also holds the waits for a core.
            "update_cpu_s": statistics.median(update_cpu),
            "window_batch_cpu_s": statistics.median(window_cpu),
            "window_batch_over_update_cpu": statistics.median(window_cpu)
            / statistics.median(update_cpu),
            "cpu_ns_per_instrument_factor": statistics.median(update_cpu) * 1e9
            / (instruments * len(plan.formulas)),
            "state_bytes": stream.nbytes, "state_rows": stream.rows,
            "window_rows_bytes": window_panel.select(stream._inputs).nbytes,
        }
    return out


def report(title: str, result: dict) -> None:
    print(f"\n{title}: {result['instruments']} instruments, {result['history_days']} days of "
          f"history, median of {result['reps']} daily updates")
    for label in ("workload", "subset"):
        r = result[label]
        print(f"  {label:9s} {r['factors']:2d} factors (lookback {r['lookback']}, keep="
              f"{r['keep']!r}): update {r['update_s'] * 1e3:8.2f} ms | window batch "
              f"{r['window_batch_s'] * 1e3:8.2f} ms | full batch {r['full_batch_s'] * 1e3:8.2f} ms"
              f" | window batch / update {r['window_batch_over_update']:6.2f}x (goal >= 200x) | "
              f"{r['ns_per_instrument_factor']:8.0f} ns per instrument x factor (goal <= 75) | "
              f"state {r['state_bytes'] / 2**20:7.1f} MiB in {r['state_rows']} rows (the "
              f"lookback's rows: {r['window_rows_bytes'] / 2**20:.1f} MiB)")
        print(f"  {'':9s} CPU time: update {r['update_cpu_s'] * 1e3:8.2f} ms | window batch "
              f"{r['window_batch_cpu_s'] * 1e3:8.2f} ms | window batch / update "
              f"{r['window_batch_over_update_cpu']:6.2f}x | "
              f"{r['cpu_ns_per_instrument_factor']:8.0f} ns per instrument x factor")
    print(f"  subset without running kernels: {', '.join(result['windowed_factors'])}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--instruments", type=int, default=2000)
    parser.add_argument("--days", type=int, default=250)
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("--one-core", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    warnings.simplefilter("ignore")
    if args.one_core:
        os.sched_setaffinity(0, {0})  # before the engine starts its worker pool
        print(json.dumps(measure(args.instruments, args.days, args.reps)))
        return
    print(f"load: {os.getloadavg()}")
    report("all cores", measure(args.instruments, args.days, args.reps))
    child = subprocess.run([sys.executable, __file__, "--one-core", "--instruments",
                            str(args.instruments), "--days", str(args.days), "--reps",
                            str(args.reps)], capture_output=True, text=True, check=True)
    report("one core (pinned to CPU 0)", json.loads(child.stdout.strip().splitlines()[-1]))
    print(f"load: {os.getloadavg()}")


if __name__ == "__main__":
    main()
