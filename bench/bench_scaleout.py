"""Scale-out: one panel through a single call, the chunked local mode and a local Dask cluster.

    python3 bench/bench_scaleout.py           # 5,000 instruments x 5,000 days: about 25 M rows
    python3 bench/bench_scaleout.py --instruments 1000 --days 2500 --partitions 8,32 --verify

The panel (bench/panel_gen.py) is written as Parquet, one file per range of dates (rows by date,
then symbol, as a daily store grows), and three formulas run over it: a time-series one, a
root cross-section over a time-series input and a nested cross-section (one staged round trip):

- single: `vorel_factor.compute` on the whole table in memory;
- chunked: the same call with `chunk_instruments`;
- dask: `vorel_factor.dask.compute(path)` written with `.to_parquet` on a LocalCluster of
  `--workers` worker processes, one thread each, once per partition count in `--partitions`.

Each mode runs in a fresh process. Peak memory is the kernel's VmHWM (reset through
/proc/self/clear_refs once the data is loaded, for the in-process modes; for the cluster, each
worker's VmHWM over the whole run, read from the worker). Times are wall-clock seconds.
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

FORMULAS = {
    "ts": "Mean($close, 20) / $close - 1",
    "root": "CSRank(Corr($close, $volume, 10))",
    "nested": "Corr(CSRank($open), CSRank($volume), 10)",
}


def status_kib(key: str) -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def reset_peak() -> None:
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pass


def write_panel(instruments: int, days: int, files: int, directory: Path) -> dict:
    import pyarrow.parquet as pq
    from panel_gen import generate_panel

    table = generate_panel(instruments, days)
    directory.mkdir(parents=True)
    step = -(-table.num_rows // files)
    for i, start in enumerate(range(0, table.num_rows, step)):
        pq.write_table(table.slice(start, step), directory / f"part-{i:04d}.parquet")
    return {"rows": table.num_rows, "mib": table.nbytes / 2**20}


def run_in_memory(data: Path, out: Path, chunk: int | None) -> dict:
    import pyarrow.parquet as pq

    import vorel_factor as vf

    t0 = time.perf_counter()
    table = pq.read_table(data)
    read = time.perf_counter() - t0
    base = status_kib("VmRSS")
    reset_peak()
    t0 = time.perf_counter()
    result = vf.compute(table, FORMULAS, chunk_instruments=chunk, allow_lookahead=True)
    seconds = time.perf_counter() - t0
    peak = status_kib("VmHWM")
    t0 = time.perf_counter()
    pq.write_table(result, out / "result.parquet")
    write = time.perf_counter() - t0
    return dict(read=read, compute=seconds, write=write, base_mib=base / 1024,
                peak_mib=peak / 1024)


def worker_peak() -> dict:
    return {"peak_mib": status_kib("VmHWM") / 1024, "rss_mib": status_kib("VmRSS") / 1024}


def run_dask(data: Path, out: Path, workers: int, partitions: int, method: str | None) -> dict:
    import dask.dataframe as dd
    import distributed

    import vorel_factor.dask as vfd

    with distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                  dashboard_address=None, memory_limit=None) as cluster, \
            distributed.Client(cluster) as client:
        client.run(lambda: __import__("vorel_factor"))
        before = client.run(worker_peak)
        frame = dd.read_parquet(data)
        if frame.npartitions != partitions:
            frame = frame.repartition(npartitions=partitions)
        t0 = time.perf_counter()
        vfd.compute(frame, FORMULAS, shuffle_method=method).to_parquet(out / "result")
        seconds = time.perf_counter() - t0
        after = client.run(worker_peak)
    return dict(compute=seconds, partitions=partitions,
                workers={k.rsplit(":", 1)[-1]: dict(start_mib=before[k]["rss_mib"],
                                                    peak_mib=v["peak_mib"])
                         for k, v in after.items()})


def verify(out: Path, modes: list[str]) -> dict:
    """Every mode's result against the single call's, bit for bit."""
    import numpy as np
    import pandas as pd

    def load(mode: str) -> pd.DataFrame:
        frame = pd.read_parquet(out / mode / ("result" if mode.startswith("dask") else
                                              "result.parquet"))
        frame["symbol"] = frame["symbol"].astype(str)
        return frame.sort_values(["symbol", "dt"], kind="stable").reset_index(drop=True)

    want = load("single")
    same = {}
    for mode in modes:
        got = load(mode)
        same[mode] = bool(
            len(got) == len(want) and (got["symbol"].to_numpy() == want["symbol"].to_numpy()).all()
            and all((got[c].to_numpy().view(np.uint64) == want[c].to_numpy().view(np.uint64)).all()
                    for c in FORMULAS))
    return same


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--instruments", type=int, default=5000)
    p.add_argument("--days", type=int, default=5000)
    p.add_argument("--chunk-instruments", type=int, default=500)
    p.add_argument("--partitions", default="10,40", help="partition counts for the cluster runs")
    p.add_argument("--workers", type=int, default=2)
    p.add_argument("--shuffle-method", help="Dask's shuffle method (p2p, tasks, disk)")
    p.add_argument("--skip-dask", action="store_true")
    p.add_argument("--verify", action="store_true", help="compare every result with the single "
                   "call's, bit for bit")
    p.add_argument("--run", help=argparse.SUPPRESS)
    p.add_argument("--dir", help=argparse.SUPPRESS)
    a = p.parse_args()

    if a.run:  # one measured mode, in this fresh process
        root = Path(a.dir)
        out = root / a.run
        out.mkdir()
        if a.run == "single":
            result = run_in_memory(root / "panel", out, None)
        elif a.run == "chunked":
            result = run_in_memory(root / "panel", out, a.chunk_instruments)
        else:
            result = run_dask(root / "panel", out, a.workers, int(a.run.split("-")[1]),
                              a.shuffle_method)
        print(json.dumps(result))
        return

    partitions = [int(x) for x in a.partitions.split(",") if x]
    root = Path(tempfile.mkdtemp(prefix="vorel_scaleout_"))
    try:
        panel = write_panel(a.instruments, a.days, max(partitions + [1]), root / "panel")
        print(f"panel: {panel['rows']:,} rows, {panel['mib']:.0f} MiB in memory "
              f"({a.instruments} instruments x {a.days} days); load average "
              f"{os.getloadavg()[0]:.1f} on {os.cpu_count()} cores", flush=True)
        modes = ["single", "chunked"] + ([] if a.skip_dask else [f"dask-{n}" for n in partitions])
        results = {}
        for mode in modes:
            cmd = [sys.executable, __file__, "--run", mode, "--dir", str(root),
                   "--chunk-instruments", str(a.chunk_instruments), "--workers", str(a.workers)]
            if a.shuffle_method:
                cmd += ["--shuffle-method", a.shuffle_method]
            done = subprocess.run(cmd, capture_output=True, text=True)
            if done.returncode != 0:
                print(f"{mode}: failed\n{done.stderr[-3000:]}")
                continue
            results[mode] = json.loads(done.stdout.strip().splitlines()[-1])
            print(f"{mode}: {json.dumps(results[mode])}", flush=True)
        report(results, panel, a)
        if a.verify:
            print("identical to the single call:", verify(root, [m for m in results
                                                                if m != "single"]))
    finally:
        shutil.rmtree(root, ignore_errors=True)


def report(results: dict, panel: dict, a) -> None:
    single = results.get("single")
    print()
    print("| mode | compute (s) | vs single | peak memory (MiB) | data per engine call |")
    print("|---|---:|---:|---:|---|")
    for mode, r in results.items():
        ratio = f"{r['compute'] / single['compute']:.1f}x" if single else ""
        if mode.startswith("dask"):
            peaks = [w["peak_mib"] for w in r["workers"].values()]
            part = panel["mib"] / r["partitions"]
            print(f"| {mode} (read + compute + write) | {r['compute']:.1f} | {ratio} | "
                  f"per worker {' / '.join(f'{x:.0f}' for x in peaks)} | "
                  f"partition ~{part:.0f} MiB, {panel['rows'] // r['partitions']:,} rows |")
        else:
            inc = r["peak_mib"] - r["base_mib"]
            what = (f"{a.chunk_instruments} instruments" if mode == "chunked"
                    else f"whole panel {panel['mib']:.0f} MiB")
            print(f"| {mode} | {r['compute']:.1f} | {ratio} | +{inc:.0f} over the loaded "
                  f"table ({r['base_mib']:.0f}) | {what} |")


if __name__ == "__main__":
    main()
