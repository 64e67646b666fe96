"""How our compute scales: threads, panel size, and the fixed cost of a call against to_pandas().

    python3 bench/bench_scaling.py                    # measure and print
    python3 bench/bench_scaling.py --write-results    # ... and put the tables in bench/RESULTS.md

Three measurements, each in a fresh subprocess per configuration (so that one size's memory does
not serve the next, and so that the thread count can be set before the worker pool starts):

1. threads: the 32-factor workload of `bench/peers/workload.py` on one panel with the process
   pinned to 1, then 2, ... CPUs (`os.sched_setaffinity` before the module is imported; the
   worker pool sizes itself from the CPUs the process may use); speed-up = wall(1) / wall(k);
2. rows: the same workload on panels from about 1 M to 25 M rows, cost per row and factor;
3. fixed cost: a call that only returns `$close`, against `pyarrow.Table.to_pandas()` of the same
   table, at 0.1 M, 0.5 M, 5 M and 25 M rows and with 20,000 instruments x 250 days.

Each configuration: one warm-up call, then --reps measured calls; medians of wall and CPU time
(user + system of the process, all threads). The panels come from `bench/panel_gen.py`.
"""

from __future__ import annotations

import argparse
import datetime as _dt
import json
import os
import statistics
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
BEGIN = "<!-- bench_scaling.py: begin -->"
END = "<!-- bench_scaling.py: end -->"


def parse_sizes(text: str) -> list[tuple[int, int]]:
    """'2000x2500,5000x5000' -> [(2000, 2500), (5000, 5000)] (instruments x days)."""
    out = []
    for part in text.split(","):
        if part.strip():
            n, d = part.lower().split("x")
            out.append((int(n), int(d)))
    return out


# --------------------------------------------------------------------------------------------
# child: one configuration, result as one JSON line


def child(cfg: dict) -> dict:
    if cfg.get("cpus"):
        os.sched_setaffinity(0, set(sorted(os.sched_getaffinity(0))[: cfg["cpus"]]))
    sys.path.insert(0, str(HERE))
    from bench_peers import medians, run_ours, timed  # noqa: E402  (after the pinning)
    from panel_gen import generate_panel  # noqa: E402
    from peers import workload  # noqa: E402

    table = generate_panel(cfg["instruments"], cfg["days"])
    if cfg["what"] == "to_pandas":
        call, args = (lambda t: t.to_pandas()), (table,)
    elif cfg["what"] == "close":
        call, args = run_ours, (table, ["$close"], ["close"])
    else:
        call, args = run_ours, (table, workload.FORMULAS, workload.NAMES)
    for _ in range(cfg["warmup"]):
        timed(call, *args)
    wall, cpu = medians([timed(call, *args) for _ in range(cfg["reps"])])
    return dict(cfg, rows=table.num_rows, wall=wall, cpu=cpu,
                threads=len(os.sched_getaffinity(0)))


def run_child(**cfg) -> dict:
    p = subprocess.run([sys.executable, __file__, "--child", json.dumps(cfg)],
                       capture_output=True, text=True)
    if p.returncode != 0:
        raise SystemExit(f"child {cfg} failed:\n{p.stderr[-2000:]}")
    r = json.loads(p.stdout.strip().splitlines()[-1])
    print(f"  {r['what']:9s} {r['instruments']}x{r['days']} ({r['rows']:,} rows) "
          f"{r['threads']} CPU(s): wall {r['wall']:.3f} s  cpu {r['cpu']:.3f} s", flush=True)
    return r


# --------------------------------------------------------------------------------------------
# report


def ns(seconds: float, count: int) -> str:
    return f"{seconds / count * 1e9:.1f}"


def report(args, threads, rows, fixed, load_before, load_after) -> str:
    from bench_peers import machine  # noqa: E402
    from peers import workload  # noqa: E402

    nf = len(workload.NAMES)
    L = [BEGIN, "## Scaling: threads, panel size, fixed cost\n"]
    L.append(f"Run {_dt.datetime.now().strftime('%Y-%m-%d %H:%M')} with `python3 "
             f"bench/bench_scaling.py {' '.join(sys.argv[1:])}` on "
             f"{machine().get('CPUs', '?')} CPUs; load average (1 min) before / after: "
             f"{load_before:.2f} / {load_after:.2f}. Each configuration runs in a fresh "
             f"process: one warm-up call, then the median of {args.reps} calls. CPU is user + "
             f"system time of the process (all threads).\n")
    if threads:
        base = threads[0]
        L.append(f"### Threads: the {nf}-factor workload, {base['instruments']} x "
                 f"{base['days']} ({base['rows']:,} rows)\n")
        L.append("The process is pinned to the first k CPUs before the module is loaded; the "
                 "worker pool takes its size from them.\n")
        L.append("| CPUs | wall median (s) | CPU median (s) | speed-up (wall, against 1 CPU) |")
        L.append("|---:|---:|---:|---:|")
        for r in threads:
            L.append(f"| {r['threads']} | {r['wall']:.3f} | {r['cpu']:.3f} | "
                     f"{base['wall'] / r['wall']:.2f}x |")
        L.append("")
    if rows:
        L.append(f"### Panel size: the {nf}-factor workload\n")
        L.append("| instruments x days | rows | wall median (s) | CPU median (s) | "
                 "wall ns per row x factor | CPU ns per row x factor |")
        L.append("|---|---:|---:|---:|---:|---:|")
        for r in rows:
            cells = r["rows"] * nf
            L.append(f"| {r['instruments']} x {r['days']} | {r['rows']:,} | {r['wall']:.3f} | "
                     f"{r['cpu']:.3f} | {ns(r['wall'], cells)} | {ns(r['cpu'], cells)} |")
        L.append("")
    if fixed:
        L.append("### Fixed cost of a call: `$close` alone against `to_pandas()`\n")
        L.append("| instruments x days | rows | `$close` wall ns/row | `$close` CPU ns/row | "
                 "`to_pandas()` wall ns/row | `to_pandas()` CPU ns/row | ratio (wall) |")
        L.append("|---|---:|---:|---:|---:|---:|---:|")
        for ours, peer in fixed:
            n = ours["rows"]
            L.append(f"| {ours['instruments']} x {ours['days']} | {n:,} | {ns(ours['wall'], n)} | "
                     f"{ns(ours['cpu'], n)} | {ns(peer['wall'], n)} | {ns(peer['cpu'], n)} | "
                     f"{ours['wall'] / peer['wall']:.2f}x |")
        L.append("")
    L.append(END)
    return "\n".join(L)


def write_results(text: str) -> None:
    """Replaces this script's block in RESULTS.md; a new block goes right under the line that
    bench_peers.py keeps everything below, so that its rewrites keep this block too."""
    from bench_peers import KEEP_MARK  # noqa: E402

    path = HERE / "RESULTS.md"
    old = path.read_text() if path.exists() else ""
    if BEGIN in old and END in old:
        new = old[: old.index(BEGIN)] + text + old[old.index(END) + len(END):]
    elif KEEP_MARK in old:
        at = old.index(KEEP_MARK) + len(KEEP_MARK)
        new = old[:at] + "\n\n" + text + "\n" + old[at:]
    else:
        new = old + "\n" + KEEP_MARK + "\n\n" + text + "\n"
    path.write_text(new)


# --------------------------------------------------------------------------------------------


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--reps", type=int, default=3, help="measured calls per configuration")
    p.add_argument("--warmup", type=int, default=1)
    p.add_argument("--threads-panel", default="2000x2500",
                   help="panel of the thread measurement (instruments x days)")
    p.add_argument("--threads", default="",
                   help="CPU counts to compare (default: 1 and every CPU the process may use)")
    p.add_argument("--rows-panels", default="1000x1000,2000x2500,5000x5000",
                   help="panels of the per-row measurement")
    p.add_argument("--fixed-panels", default="400x250,1000x500,2000x2500,5000x5000,20000x250",
                   help="panels of the fixed-cost measurement")
    p.add_argument("--skip-threads", action="store_true")
    p.add_argument("--skip-rows", action="store_true")
    p.add_argument("--skip-fixed", action="store_true")
    p.add_argument("--write-results", action="store_true", help="update bench/RESULTS.md")
    p.add_argument("--child", help=argparse.SUPPRESS)
    args = p.parse_args()

    if args.child:
        print(json.dumps(child(json.loads(args.child))))
        return

    sys.path.insert(0, str(HERE))
    common = dict(reps=args.reps, warmup=args.warmup)
    load_before = os.getloadavg()[0]
    threads, rows, fixed = [], [], []
    if not args.skip_threads:
        print("threads ...", flush=True)
        counts = [int(c) for c in args.threads.split(",") if c] or \
            sorted({1, len(os.sched_getaffinity(0))})
        (n, d), = parse_sizes(args.threads_panel)
        threads = [run_child(what="workload", instruments=n, days=d, cpus=k, **common)
                   for k in counts]
    if not args.skip_rows:
        print("rows ...", flush=True)
        rows = [run_child(what="workload", instruments=n, days=d, **common)
                for n, d in parse_sizes(args.rows_panels)]
    if not args.skip_fixed:
        print("fixed cost ...", flush=True)
        for n, d in parse_sizes(args.fixed_panels):
            fixed.append((run_child(what="close", instruments=n, days=d, **common),
                          run_child(what="to_pandas", instruments=n, days=d, **common)))
    load_after = os.getloadavg()[0]

    text = report(args, threads, rows, fixed, load_before, load_after)
    print("\n" + text)
    if args.write_results:
        write_results(text)
        print(f"wrote {HERE / 'RESULTS.md'}")


if __name__ == "__main__":
    main()
