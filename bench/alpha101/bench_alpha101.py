"""The 101 formulaic alphas: vorel_factor against a vectorised pandas implementation.

    python3 bench/alpha101/bench_alpha101.py --instruments 500 --days 600
    python3 bench/alpha101/bench_alpha101.py --instruments 2000 --days 2500 --reps 3
    python3 bench/alpha101/bench_alpha101.py --hash          # output hashes, for speed changes

Our formulas are docs/examples/alpha101.txt; the pandas side is `pandas_alpha101.py` (wide
frames, written from the paper). Each formula that compiles here is computed in one `compute`
call; the ones that do not (an operator missing from this build) are listed and left out of both
sides. Timings are medians over --reps rounds after a warm-up, in this process, engines
alternating; "one core" runs in a subprocess pinned to one CPU before the module loads. The
panel (bench/panel_gen.py plus vwap, cap and an industry code) starts as one pyarrow.Table for
both engines; pandas' pivot to wide frames is part of its time.
"""

from __future__ import annotations

import argparse
import hashlib
import json
import os
import re
import statistics
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pyarrow as pa

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent.parent
sys.path.insert(0, str(HERE.parent))
sys.path.insert(0, str(HERE))

FORMULA_FILE = ROOT / "docs" / "examples" / "alpha101.txt"
_NAMED = re.compile(r"^\s*([A-Za-z_]\w*)\s*=\s*(.+)$")


def read_alphas(path: Path = FORMULA_FILE) -> dict[str, str]:
    out = {}
    for line in path.read_text(encoding="utf-8").splitlines():
        if not line.strip() or line.lstrip().startswith("#"):
            continue
        m = _NAMED.match(line)
        if m:
            out[m.group(1)] = m.group(2).strip()
    return out


def make_panel(instruments: int, days: int, seed: int = 7) -> pa.Table:
    from panel_gen import generate_panel

    t = generate_panel(instruments, days, seed)
    rng = np.random.default_rng(seed + 1)
    h, l, c = (t.column(k).to_numpy(zero_copy_only=False) for k in ("high", "low", "close"))
    vwap = (h + l + 2 * c) / 4
    symbols = t.column("symbol").to_numpy(zero_copy_only=False)
    codes = {s: i for i, s in enumerate(sorted(set(symbols)))}
    code = np.array([codes[s] for s in symbols])
    shares = rng.uniform(1e7, 1e9, len(codes))[code]
    industry = (code * 7919 % 24).astype(float)
    return (t.append_column("vwap", pa.array(vwap))
             .append_column("cap", pa.array(c * shares))
             .append_column("industry", pa.array(industry)))


def expressible(alphas: dict[str, str]) -> tuple[dict[str, str], dict[str, str]]:
    import vorel_factor as vf

    ok, missing = {}, {}
    for name, formula in alphas.items():
        try:
            vf.compile([formula])
            ok[name] = formula
        except vf.VorelFactorError as e:
            missing[name] = str(e).splitlines()[0]
    return ok, missing


def ours(table: pa.Table, alphas: dict[str, str]) -> pa.Table:
    import warnings

    import vorel_factor as vf

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return vf.compute(table, alphas)


def theirs(table: pa.Table, names: list[str]):
    import pandas_alpha101

    return pandas_alpha101.compute(table, names)


def output_hash(result: pa.Table) -> str:
    digest = hashlib.sha256()
    for name in result.column_names:
        column = result.column(name)
        if name == "symbol":
            digest.update("\0".join(map(str, column.to_pylist())).encode())
        else:
            digest.update(column.to_numpy().tobytes())
    return digest.hexdigest()[:16]


def timed(fn, reps: int) -> tuple[float, float]:
    walls, cpus = [], []
    for _ in range(reps):
        w, c = time.perf_counter(), time.process_time()
        fn()
        walls.append(time.perf_counter() - w)
        cpus.append(time.process_time() - c)
    return statistics.median(walls), statistics.median(cpus)


def load() -> str:
    one, five, _ = os.getloadavg()
    return f"load average {one:.2f} (1 min), {five:.2f} (5 min) on {os.cpu_count()} CPUs"


def agreement(table: pa.Table, result: pa.Table, names: list[str], skip: int) -> dict[str, float]:
    """Per alpha: the correlation of ours with pandas over rows past the first `skip` dates
    where both are finite (the two differ in partial windows and a few tie rules)."""
    frames = theirs(table, names)
    df = result.to_pandas()
    out = {}
    for name in names:
        ours_wide = df.pivot(index="dt", columns="symbol", values=name)
        theirs_wide = frames[name].reindex(index=ours_wide.index, columns=ours_wide.columns)
        a = ours_wide.to_numpy()[skip:].ravel()
        b = theirs_wide.to_numpy(dtype=float)[skip:].ravel()
        keep = np.isfinite(a) & np.isfinite(b)
        if keep.sum() < 10 or np.std(a[keep]) == 0 or np.std(b[keep]) == 0:
            out[name] = float("nan")
        else:
            out[name] = float(np.corrcoef(a[keep], b[keep])[0, 1])
    return out


def one_core_ours(args) -> tuple[float, float]:
    """Our median wall and CPU times in a subprocess pinned to one CPU."""
    code = (
        "import os, sys, json; os.sched_setaffinity(0, {0}); "
        f"sys.argv = ['x', '--instruments', '{args.instruments}', '--days', '{args.days}', "
        f"'--reps', '{args.reps}', '--formulas', {str(args.formulas)!r}, '--ours-only']; "
        f"sys.path.insert(0, {str(HERE)!r}); import bench_alpha101; bench_alpha101.main()"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    times = json.loads(out.stdout.strip().splitlines()[-1])
    return times["ours"], times["cpu"]


def cross_sections(args) -> None:
    """`$close` alone against `to_pandas()` of the table (12 numeric fields), and root and nested
    `CSRank($close)` above that against polars' `rank().over("dt")` on the same table."""
    import warnings

    import polars as pl

    import vorel_factor as vf

    from panel_gen import generate_panel

    t = generate_panel(args.instruments, args.days)
    rng = np.random.default_rng(1)
    for k in range(7):
        t = t.append_column(f"extra{k}", pa.array(rng.random(t.num_rows)))
    plans = {
        "$close": vf.compile(["$close"]),
        "root CSRank($close)": vf.compile(["CSRank($close)"]),
        "nested CSRank($close) + 0": vf.compile(["CSRank($close) + 0"]),
    }
    frame = pl.from_arrow(t)

    def polars_rank():
        return frame.select(pl.col("dt"), pl.col("symbol"),
                            pl.col("close").rank("average").over("dt").alias("r"))

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        runs = {name: (lambda p=p: p.compute(t)) for name, p in plans.items()}
        runs["to_pandas()"] = t.to_pandas
        runs["polars rank().over(dt)"] = polars_rank
        for fn in runs.values():
            fn()
        measured = {name: timed(fn, args.reps) for name, fn in runs.items()}
    rows = t.num_rows
    print(f"cross-sections on {args.instruments} x {args.days} ({rows:,} rows, "
          f"{t.num_columns - 2} numeric fields); {load()}")
    for name, (wall, cpu) in measured.items():
        print(f"  {name:<28} {wall * 1e3:8.1f} ms wall {wall / rows * 1e9:6.1f} ns/row, "
              f"{cpu * 1e3:8.1f} ms CPU")
    # Under load, wall times stretch with the other processes' share of the cores; CPU times
    # (every thread's) are the steadier yardstick, quoted beside them.
    for k, kind in ((0, "wall"), (1, "CPU")):
        times = {name: m[k] for name, m in measured.items()}
        base = times["$close"]
        print(f"  [{kind}] $close / to_pandas(): {base / times['to_pandas()']:.2f}")
        for name in ("root CSRank($close)", "nested CSRank($close) + 0"):
            extra = times[name] - base
            print(f"  [{kind}] {name}: {extra * 1e3:.1f} ms above $close; polars / that: "
                  f"{times['polars rank().over(dt)'] / extra:.2f}x")


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--instruments", type=int, default=500)
    p.add_argument("--days", type=int, default=600)
    p.add_argument("--reps", type=int, default=3)
    p.add_argument("--formulas", type=Path, default=FORMULA_FILE,
                   help="the alphas as 'name = formula' lines (default: %(default)s)")
    p.add_argument("--hash", action="store_true", help="print the output hash and stop")
    p.add_argument("--ours-only", action="store_true", help=argparse.SUPPRESS)
    p.add_argument("--skip-check", action="store_true")
    p.add_argument("--skip-one-core", action="store_true")
    p.add_argument("--cross-sections", action="store_true",
                   help="the fixed cost and CSRank against polars instead")
    args = p.parse_args()
    if args.cross_sections:
        cross_sections(args)
        return

    table = make_panel(args.instruments, args.days)
    alphas, missing = expressible(read_alphas(args.formulas))
    names = list(alphas)
    if args.ours_only:
        ours(table, alphas)
        wall, cpu = timed(lambda: ours(table, alphas), args.reps)
        print(json.dumps({"ours": wall, "cpu": cpu}))
        return
    result = ours(table, alphas)
    if args.hash:
        print(f"{len(alphas)} alphas on {args.instruments} x {args.days}: {output_hash(result)}")
        return

    cells = table.num_rows * len(alphas)
    print(f"panel {args.instruments} x {args.days} ({table.num_rows:,} rows); "
          f"{len(alphas)} alphas expressible, {len(missing)} not: {', '.join(missing) or 'none'}")
    print(load())
    theirs(table, names)  # warm-up
    rounds = {"vorel_factor": [], "pandas": []}
    for k in range(args.reps):
        order = ["vorel_factor", "pandas"] if k % 2 == 0 else ["pandas", "vorel_factor"]
        for engine in order:
            fn = (lambda: ours(table, alphas)) if engine == "vorel_factor" \
                else (lambda: theirs(table, names))
            rounds[engine].append(timed(fn, 1))
    ours_wall = statistics.median(w for w, _ in rounds["vorel_factor"])
    ours_cpu = statistics.median(c for _, c in rounds["vorel_factor"])
    pandas_wall = statistics.median(w for w, _ in rounds["pandas"])
    pandas_cpu = statistics.median(c for _, c in rounds["pandas"])
    print(f"vorel_factor: {ours_wall:.3f} s wall, {ours_cpu:.3f} s CPU, "
          f"{ours_wall / cells * 1e9:.1f} ns per cell x alpha (wall, two cores)")
    print(f"pandas:       {pandas_wall:.3f} s wall, {pandas_cpu:.3f} s CPU")
    print(f"ratio pandas / vorel_factor: {pandas_wall / ours_wall:.1f}x wall, "
          f"{pandas_cpu / ours_cpu:.1f}x CPU")
    if not args.skip_one_core:
        one, one_cpu = one_core_ours(args)
        print(f"vorel_factor on one core: {one:.3f} s wall, {one_cpu:.3f} s CPU; "
              f"{one / cells * 1e9:.1f} ns per cell x alpha (wall), "
              f"{one_cpu / cells * 1e9:.1f} (CPU); two cores / one: {one / ours_wall:.2f}x wall")
    print(load())
    if not args.skip_check:
        agree = agreement(table, result, names, skip=min(260, args.days // 2))
        close = [n for n, r in agree.items() if r > 0.99]
        print(f"agreement with pandas (correlation > 0.99 past the warm-up): {len(close)} of "
              f"{len(agree)}")
        print("  below: " + ", ".join(f"{n} {r:.2f}" for n, r in agree.items() if not r > 0.99))
    print(f"output hash: {output_hash(result)}")


if __name__ == "__main__":
    main()
