"""vorel_factor against pandas (two idioms) and polars on one workload of price-volume factors.

    python3 bench/bench_peers.py                      # check, timings, per-factor, memory
    python3 bench/bench_peers.py --write-results      # ... and rewrite bench/RESULTS.md

Steps:
1. check: on a small panel, every peer column is compared with ours (same rows, same NaN
   pattern, |peer - ours| <= ATOL + RTOL * |ours|);
2. timings: on the full panel, the three engines run alternately in this process (the order
   rotates every round), one warm-up round then --reps measured rounds; medians and ratios;
3. per-factor: each of our formulas alone, median of 3, and the same for `$close` alone (the
   fixed cost of a call: intake, session, output);
4. memory: each engine once in a fresh subprocess that loads the panel, resets the kernel's
   peak-RSS mark (/proc/self/clear_refs) and reads VmHWM after the run.

Every engine starts from the same pyarrow.Table (rows by date, then symbol) and ends with its
own frame (ours: pyarrow.Table; pandas / polars: DataFrame) holding dt, symbol and the factors,
rows by symbol then date; conversion and sorting are part of each engine's time.

Engines (`--engines`, comma-separated): `vorel_factor`; `pandas`, the groupby idiom
(`groupby("symbol").rolling(...)`, cross-sections by `groupby("dt")`); `pandas_wide`, the
wide-frame idiom (one column per instrument, whole-frame rolling, row-wise ranks); `polars`.
"""

from __future__ import annotations

import argparse
import datetime as _dt
import gc
import json
import os
import platform
import resource
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import pyarrow as pa

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from panel_gen import generate_panel  # noqa: E402
from peers import workload  # noqa: E402

ENGINES = ("vorel_factor", "pandas", "pandas_wide", "polars")
PEERS = ENGINES[1:]
RTOL, ATOL = 1e-7, 1e-9
# Correlations and R² lie in [-1, 1] and come from differences of running sums; over a window of
# two or three rows every engine's rounding shows at about 1e-6, so these get an absolute bound.
PAIR_ATOL = {"corr20": 1e-5, "cord20": 1e-5, "rsqr20": 1e-5, "corr_rank_ov10": 1e-5}
KEEP_MARK = "<!-- Everything below this line is kept when bench_peers.py rewrites the file. -->"


# --------------------------------------------------------------------------------------------
# engines


def run_ours(table: pa.Table, formulas=None, names=None):
    import vorel_factor as vf

    formulas = workload.FORMULAS if formulas is None else formulas
    names = workload.NAMES if names is None else names
    return vf.compute(table, formulas, names=names)


def run_pandas(table: pa.Table):
    from peers import pandas_impl

    return pandas_impl.compute(table)


def run_pandas_wide(table: pa.Table):
    from peers import pandas_wide_impl

    return pandas_wide_impl.compute(table)


def run_polars(table: pa.Table):
    from peers import polars_impl

    return polars_impl.compute(table)


RUNNERS = {"vorel_factor": run_ours, "pandas": run_pandas, "pandas_wide": run_pandas_wide,
           "polars": run_polars}


def unsupported(engine: str) -> dict[str, str]:
    if engine == "pandas":
        from peers import pandas_impl

        return pandas_impl.UNSUPPORTED
    if engine == "pandas_wide":
        from peers import pandas_wide_impl

        return pandas_wide_impl.UNSUPPORTED
    if engine == "polars":
        from peers import polars_impl

        return polars_impl.UNSUPPORTED
    return {}


def columns_of(engine: str, result) -> dict[str, np.ndarray]:
    """Result columns as float64 arrays (NaN for missing), plus dt as int64 ns and symbol."""
    if engine == "vorel_factor":
        cols = {n: result.column(n).to_numpy(zero_copy_only=False) for n in result.column_names}
    else:
        cols = {n: result[n].to_numpy() for n in result.columns}
    out = {}
    for n, v in cols.items():
        if n == "dt":
            out[n] = np.asarray(v).astype("datetime64[ns]").astype(np.int64)
        elif n == "symbol":
            out[n] = np.asarray(v, dtype=object)
        else:
            out[n] = np.asarray(v, dtype=np.float64)
    return out


# --------------------------------------------------------------------------------------------
# step 1: check


def check(instruments: int, days: int, peers=PEERS) -> list[dict]:
    table = generate_panel(instruments, days, seed=11)
    ours = columns_of("vorel_factor", run_ours(table))
    rows = []
    for engine in peers:
        peer = columns_of(engine, RUNNERS[engine](table))
        if len(peer["dt"]) != len(ours["dt"]) or not (
            np.array_equal(peer["dt"], ours["dt"]) and np.array_equal(peer["symbol"], ours["symbol"])
        ):
            raise SystemExit(f"{engine}: rows differ from ours (order or count)")
        skipped = unsupported(engine)
        for name in workload.NAMES:
            if name in skipped:
                rows.append(dict(engine=engine, factor=name, status="left out: " + skipped[name]))
                continue
            a, b = peer[name], ours[name]
            na, nb = np.isnan(a), np.isnan(b)
            both = ~na & ~nb
            diff = np.abs(a[both] - b[both])
            atol = PAIR_ATOL.get(name, ATOL)
            bad = int((diff > atol + RTOL * np.abs(b[both])).sum())
            nan_mismatch = int((na != nb).sum())
            rel = diff / np.maximum(np.abs(b[both]), 1e-300)
            rows.append(dict(
                engine=engine, factor=name, rows=int(both.sum()), nan_rows=int(nb.sum()),
                nan_mismatch=nan_mismatch, out_of_tol=bad,
                max_abs=float(diff.max()) if diff.size else 0.0,
                max_rel=float(rel.max()) if rel.size else 0.0,
                status="ok" if bad == 0 and nan_mismatch == 0 else "MISMATCH"))
    return rows


# --------------------------------------------------------------------------------------------
# step 2 and 3: timings


def _cpu() -> float:
    r = resource.getrusage(resource.RUSAGE_SELF)  # all threads of this process
    return r.ru_utime + r.ru_stime


def timed(fn, *args) -> tuple[float, float]:
    """(wall seconds, CPU seconds of the process) for one call."""
    gc.collect()
    c0, t0 = _cpu(), time.perf_counter()
    r = fn(*args)
    wall, cpu = time.perf_counter() - t0, _cpu() - c0
    del r
    return wall, cpu


def time_engines(table: pa.Table, engines, warmup: int, reps: int):
    """{engine: [(wall, cpu), ...]} over the measured rounds."""
    times = {e: [] for e in engines}
    for rnd in range(warmup + reps):
        k = rnd % len(engines)
        for e in engines[k:] + engines[:k]:
            wall, cpu = timed(RUNNERS[e], table)
            tag = "warm-up" if rnd < warmup else f"round {rnd - warmup + 1}"
            print(f"  {tag:8s} {e:13s} wall {wall:8.3f} s  cpu {cpu:8.3f} s", flush=True)
            if rnd >= warmup:
                times[e].append((wall, cpu))
    return times


def medians(samples) -> tuple[float, float]:
    return (statistics.median(w for w, _ in samples), statistics.median(c for _, c in samples))


def time_per_factor(table: pa.Table, reps: int = 3):
    """(wall, cpu) medians of `$close` alone, and [(name, wall, cpu)] per factor alone."""
    def med(formula: str, name: str) -> tuple[float, float]:
        return medians([timed(run_ours, table, [formula], [name]) for _ in range(reps)])

    base = med("$close", "close")
    return base, [(n, *med(f, n)) for n, f in workload.FACTORS]


# --------------------------------------------------------------------------------------------
# step 4: memory, in a subprocess per engine


def _status_kib(key: str) -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return -1


def memory_child(engine: str, panel: str) -> None:
    import pandas  # noqa: F401  (imports are not the engine's working memory)
    import polars  # noqa: F401
    import vorel_factor  # noqa: F401
    from peers import pandas_impl, pandas_wide_impl, polars_impl  # noqa: F401

    with pa.OSFile(panel, "rb") as f:
        table = pa.ipc.open_file(f).read_all()
    gc.collect()
    base = _status_kib("VmRSS")
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")  # reset the peak-RSS mark to the current RSS
        method = "VmHWM after clear_refs"
    except OSError:
        method = "ru_maxrss (includes loading)"
    t0 = time.perf_counter()
    result = RUNNERS[engine](table)
    seconds = time.perf_counter() - t0
    peak = _status_kib("VmHWM") if method.startswith("VmHWM") else \
        resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    after = _status_kib("VmRSS")
    del result
    print(json.dumps(dict(engine=engine, base_kib=base, peak_kib=peak, after_kib=after,
                          seconds=seconds, method=method)))


def measure_memory(panel: str, engines) -> dict[str, dict]:
    out = {}
    for e in engines:
        p = subprocess.run([sys.executable, __file__, "--memory-child", e, "--panel", panel],
                           capture_output=True, text=True, check=True)
        out[e] = json.loads(p.stdout.strip().splitlines()[-1])
    return out


# --------------------------------------------------------------------------------------------
# report


def machine() -> dict[str, str]:
    info = {}
    try:
        lscpu = subprocess.run(["lscpu"], capture_output=True, text=True).stdout
        for line in lscpu.splitlines():
            k, _, v = line.partition(":")
            if k.strip() in ("Model name", "Hypervisor vendor"):
                info[k.strip()] = v.strip()
    except OSError:
        pass
    info["CPUs"] = str(os.cpu_count())
    with open("/proc/meminfo") as f:
        info["Memory"] = f"{int(f.readline().split()[1]) / 2**20:.1f} GiB"
    try:
        with open("/etc/os-release") as f:
            for line in f:
                if line.startswith("PRETTY_NAME="):
                    info["OS"] = line.split("=", 1)[1].strip().strip('"')
    except OSError:
        pass
    info["Kernel"] = platform.release()
    info["Python"] = platform.python_version()
    import pandas
    import polars
    import vorel_factor

    info["Versions"] = (f"vorel_factor {getattr(vorel_factor, '__version__', '?')}, pandas "
                        f"{pandas.__version__}, polars {polars.__version__} "
                        f"({polars.thread_pool_size()} threads), pyarrow {pa.__version__}, "
                        f"numpy {np.__version__}")
    return info


def fmt_s(x: float) -> str:
    return f"{x:.3f}" if x < 10 else f"{x:.2f}"


def report(args, n_rows, check_rows, times, per_factor, memory, load_before, load_after) -> str:
    nf = len(workload.NAMES)
    L = []
    L.append("# Peer benchmark: vorel_factor, pandas, polars\n")
    L.append(f"Run {_dt.datetime.now().strftime('%Y-%m-%d %H:%M')} with "
             f"`python3 bench/bench_peers.py --instruments {args.instruments} --days {args.days} "
             f"--reps {args.reps} --write-results`.\n")
    L.append("## Machine\n")
    for k, v in machine().items():
        L.append(f"- {k}: {v}")
    L.append(f"- Load average (1 min) before / after the timings: {load_before:.2f} / "
             f"{load_after:.2f}. The machine is shared with other work; treat the absolute "
             f"times as indicative and the ratios (same process, alternating rounds) as the "
             f"figure to quote.\n")
    L.append("## Workload\n")
    L.append(f"Panel: {args.instruments} instruments x {args.days} business days, {n_rows:,} "
             f"rows (late listings, early delistings, ~0.2% dropped rows, ~0.1% NaN per field). "
             f"{nf} factors (`bench/peers/workload.py`).\n")
    if times:
        L.append("## Timings\n")
        L.append(f"One warm-up round then {args.reps} measured rounds; the engines alternate "
                 f"within each round and the order rotates. Each time covers the whole "
                 f"workload from the input pyarrow.Table to the engine's result frame.\n")
        L.append("Wall is elapsed time; CPU is user + system time of the process (all its "
                 "threads), which other load on the machine disturbs less. Ours and polars use "
                 f"{os.cpu_count()} threads, pandas (both idioms) one.\n")
        L.append("| engine | wall median (s) | wall min-max (s) | CPU median (s) | "
                 "rows x factors / s (wall) | wall / ours | CPU / ours |")
        L.append("|---|---:|---:|---:|---:|---:|---:|")
        ow, oc = medians(times["vorel_factor"]) if "vorel_factor" in times else (None, None)
        for e, ts in times.items():
            w, c = medians(ts)
            walls = [x for x, _ in ts]
            L.append(f"| {e} | {fmt_s(w)} | {fmt_s(min(walls))}-{fmt_s(max(walls))} | "
                     f"{fmt_s(c)} | {n_rows * nf / w / 1e6:.1f} M | "
                     f"{f'{w / ow:.1f}x' if ow else '-'} | {f'{c / oc:.1f}x' if oc else '-'} |")
        L.append("")
    if memory:
        L.append("## Peak memory\n")
        L.append("Each engine runs the workload once in a fresh subprocess that has loaded the "
                 "panel and imported all three libraries. The kernel's peak-RSS mark is reset "
                 "(`echo 5 > /proc/self/clear_refs`) just before the run and `VmHWM` is read "
                 "after it: the increase is the most memory the engine held at any moment of "
                 "the run, result included, counting native allocations (C++, Rust, Arrow) "
                 "that tracemalloc would miss.\n")
        L.append("| engine | RSS before (MiB) | peak (MiB) | peak increase (MiB) | "
                 "increase / input size |")
        L.append("|---|---:|---:|---:|---:|")
        for e, m in memory.items():
            inc = (m["peak_kib"] - m["base_kib"]) / 1024
            L.append(f"| {e} | {m['base_kib'] / 1024:.0f} | {m['peak_kib'] / 1024:.0f} | "
                     f"{inc:.0f} | {inc / (args.input_mib):.1f}x |")
        L.append(f"\nInput table: {args.input_mib:.0f} MiB; the result of {nf} float64 columns "
                 f"is {n_rows * nf * 8 / 2**20:.0f} MiB. Method: {memory[next(iter(memory))]['method']}.\n")
    if per_factor:
        base, pf = per_factor
        L.append("## Our time per factor\n")
        L.append(f"Each formula computed alone on the full panel (median of 3). A call that only "
                 f"returns `$close` takes {fmt_s(base[0])} s wall, {fmt_s(base[1])} s CPU "
                 f"(intake, session, output); 'marginal' is the CPU time above that. Sorted by "
                 f"marginal CPU time.\n")
        L.append("| factor | formula | wall (s) | CPU (s) | marginal CPU (s) |")
        L.append("|---|---|---:|---:|---:|")
        formula = dict(workload.FACTORS)
        for n, w, c in sorted(pf, key=lambda r: -r[2]):
            L.append(f"| {n} | `{formula[n]}` | {fmt_s(w)} | {fmt_s(c)} | "
                     f"{max(c - base[1], 0):.3f} |")
        L.append(f"\nSum of marginal CPU times: {sum(max(c - base[1], 0) for *_, c in pf):.2f} s "
                 f"(compare with our CPU median for the whole workload above).\n")
    if check_rows:
        L.append("## Agreement check\n")
        L.append(f"On a {args.check_instruments} x {args.check_days} panel (seed 11), each "
                 f"peer column against ours: same rows in the same order, same NaN rows, and "
                 f"|peer - ours| <= {ATOL:g} + {RTOL:g} * |ours| everywhere ({PAIR_ATOL['corr20']:g} + "
                 f"{RTOL:g} * |ours| for the correlations and R²: {', '.join(PAIR_ATOL)}).\n")
        checked = [e for e in PEERS if any(r["engine"] == e for r in check_rows)]
        L.append("| factor | " + " | ".join(f"{e} max abs diff | {e}" for e in checked) + " |")
        L.append("|---|" + "---:|---|" * len(checked))
        by = {(r["engine"], r["factor"]): r for r in check_rows}
        for n in workload.NAMES:
            cells = []
            for e in checked:
                r = by[(e, n)]
                if "max_abs" not in r:
                    cells += ["-", r["status"]]
                else:
                    st = r["status"] if r["status"] == "ok" else (
                        f"{r['status']} ({r['nan_mismatch']} NaN rows differ, "
                        f"{r['out_of_tol']} out of tolerance)")
                    cells += [f"{r['max_abs']:.1e}", st]
            L.append(f"| {n} | " + " | ".join(cells) + " |")
        L.append("")
    return "\n".join(L)


def write_results(text: str) -> None:
    path = HERE / "RESULTS.md"
    kept = ""
    if path.exists():
        old = path.read_text()
        if KEEP_MARK in old:
            kept = old[old.index(KEEP_MARK):]
    path.write_text(text + "\n" + (kept or KEEP_MARK + "\n"))


# --------------------------------------------------------------------------------------------


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--instruments", type=int, default=2000)
    p.add_argument("--days", type=int, default=2500)
    p.add_argument("--reps", type=int, default=5, help="measured rounds (at least 5 to report)")
    p.add_argument("--warmup", type=int, default=1)
    p.add_argument("--check-instruments", type=int, default=200)
    p.add_argument("--check-days", type=int, default=2500)
    p.add_argument("--engines", default=",".join(ENGINES))
    p.add_argument("--skip-check", action="store_true")
    p.add_argument("--skip-timings", action="store_true")
    p.add_argument("--skip-per-factor", action="store_true")
    p.add_argument("--skip-memory", action="store_true")
    p.add_argument("--write-results", action="store_true", help="rewrite bench/RESULTS.md")
    p.add_argument("--profile-only", action="store_true",
                   help="run only our workload --reps times (for perf / callgrind)")
    p.add_argument("--memory-child", help=argparse.SUPPRESS)
    p.add_argument("--panel", help="with --profile-only: read the panel from this Arrow IPC file")
    args = p.parse_args()

    if args.memory_child:
        memory_child(args.memory_child, args.panel)
        return
    engines = [e for e in args.engines.split(",") if e]

    if args.profile_only:
        if args.panel:  # a file from `panel_gen.py --out`, so that a profile holds no generation
            with pa.OSFile(args.panel, "rb") as f:
                table = pa.ipc.open_file(f).read_all()
        else:
            table = generate_panel(args.instruments, args.days)
        for _ in range(args.reps):
            print("ours: wall %.3f s  cpu %.3f s" % timed(run_ours, table), flush=True)
        return

    check_rows = []
    if not args.skip_check:
        print(f"check on {args.check_instruments} x {args.check_days} ...", flush=True)
        peers = [e for e in engines if e in PEERS] or list(PEERS)
        check_rows = check(args.check_instruments, args.check_days, peers)
        for r in check_rows:
            if r["status"] != "ok":
                print(f"  {r['engine']:7s} {r['factor']:16s} {r['status']} {r}")
        print(f"  {sum(r['status'] == 'ok' for r in check_rows)} of {len(check_rows)} "
              f"peer columns agree with ours")

    print(f"generating {args.instruments} x {args.days} ...", flush=True)
    table = generate_panel(args.instruments, args.days)
    args.input_mib = table.nbytes / 2**20
    args.n_rows = table.num_rows
    print(f"  {table.num_rows:,} rows, {args.input_mib:.0f} MiB", flush=True)

    times, per_factor, memory = {}, None, {}
    load_before = os.getloadavg()[0]
    if not args.skip_timings:
        print("timings ...", flush=True)
        times = time_engines(table, engines, args.warmup, args.reps)
        ow, oc = medians(times["vorel_factor"]) if "vorel_factor" in times else (None, None)
        for e, ts in times.items():
            w, c = medians(ts)
            print(f"  {e:13s} median wall {w:8.3f} s  cpu {c:8.3f} s" +
                  (f"   {w / ow:5.1f}x / {c / oc:5.1f}x ours" if ow else ""))
    if not args.skip_per_factor and "vorel_factor" in engines:
        print("per-factor (ours) ...", flush=True)
        per_factor = time_per_factor(table)
        base, pf = per_factor
        print(f"  $close alone: wall {base[0]:.3f} s  cpu {base[1]:.3f} s")
        for n, w, c in sorted(pf, key=lambda r: -r[2]):
            print(f"  {n:16s} wall {w:8.3f} s  cpu {c:8.3f} s  marginal cpu {max(c - base[1], 0):.3f} s")
    load_after = os.getloadavg()[0]
    if not args.skip_memory:
        print("memory ...", flush=True)
        with tempfile.TemporaryDirectory() as tmp:
            panel = os.path.join(tmp, "panel.arrow")
            with pa.OSFile(panel, "wb") as f, pa.ipc.new_file(f, table.schema) as w:
                w.write_table(table)
            del table
            gc.collect()
            memory = measure_memory(panel, engines)
        for e, m in memory.items():
            print(f"  {e:13s} peak +{(m['peak_kib'] - m['base_kib']) / 1024:7.0f} MiB "
                  f"(RSS before {m['base_kib'] / 1024:.0f} MiB, run {m['seconds']:.2f} s)")

    text = report(args, args.n_rows, check_rows, times, per_factor, memory, load_before,
                  load_after)
    if args.write_results:
        if args.reps < 5:
            print("not writing RESULTS.md: fewer than 5 measured rounds")
        else:
            write_results(text)
            print(f"wrote {HERE / 'RESULTS.md'}")
    else:
        print("\n" + text)


if __name__ == "__main__":
    main()
