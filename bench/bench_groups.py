"""Group cross-sections against the plain cross-section of the same input.

One panel from `bench/panel_gen.py` (2,000 instruments x 1,000 days by default, with gaps and
NaN values) plus an `industry` text column (30 labels), the same labels dictionary-encoded
(`dindustry`) and as numeric codes (`code`). Each pair is computed on that one table, so both
sides pay the same intake:

    CSRank($close)         vs  CSGroupRank($close, $industry)   (and $dindustry, $code)
    CSMean($close)         vs  CSNeutralize($close, $industry)  (and $dindustry, $code)
    CSMean($close)         vs  CSGroupMean($close, $industry)
    CSZscore($close)       vs  CSGroupZScore($close, $industry)  (and $code)
    0 + CSRank($close)     vs  0 + CSGroupRank($close, $industry)   (nested)
    0 + CSMean($close)     vs  0 + CSNeutralize($close, $industry)  (nested; and $code)
    CSMean($close * $volume)  vs  CSResidual($close, $volume)   (and against CSMean($close))
    0 + CSMean($close * $volume)  vs  0 + CSResidual($close, $volume)   (nested)

CSResidual reads two fields: its plain counterpart is the plain cross-section of an input that
reads the same two fields, CSMean($close * $volume) (the same intake and the same second field
gathered); against CSMean($close) it is also charged for reading $volume.

Printed after them, with no target: CSResidual on two and three regressors against CSMean of the
product of the same fields. No plain cross-section does that work (a least-squares fit per date,
its sums a chain of dependent additions in a fixed order); the figures show what it costs.

Reported per formula, as wall time and as CPU time summed over the process's threads: the median
of `_compute_arrow` over --repeat runs (after a warm-up, the formulas interleaved), the same
minus the median of `$close` alone (intake, field load and export: what every formula pays),
and the ratio group / plain of both figures. The target: a group cross-section costs at most
1.5x the plain one, net of `$close` alone.

    python bench/bench_groups.py [--instruments N --days N --repeat N]
    python bench/bench_groups.py --hash   # output hashes, before and after a change
"""

from __future__ import annotations

import argparse
import hashlib
import os
import statistics
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import numpy as np  # noqa: E402
import pyarrow as pa  # noqa: E402
from panel_gen import generate_panel  # noqa: E402

from vorel_factor import _vorel_factor  # noqa: E402

PAIRS = [
    ("CSRank($close)", "CSGroupRank($close, $industry)"),
    ("CSRank($close)", "CSGroupRank($close, $dindustry)"),
    ("CSRank($close)", "CSGroupRank($close, $code)"),
    ("CSMean($close)", "CSNeutralize($close, $industry)"),
    ("CSMean($close)", "CSNeutralize($close, $dindustry)"),
    ("CSMean($close)", "CSNeutralize($close, $code)"),
    ("CSMean($close)", "CSGroupMean($close, $industry)"),
    ("CSZscore($close)", "CSGroupZScore($close, $industry)"),
    ("CSZscore($close)", "CSGroupZScore($close, $code)"),
    ("0 + CSRank($close)", "0 + CSGroupRank($close, $industry)"),
    ("0 + CSMean($close)", "0 + CSNeutralize($close, $industry)"),
    ("0 + CSMean($close)", "0 + CSNeutralize($close, $code)"),
    ("CSMean($close * $volume)", "CSResidual($close, $volume)"),
    ("CSMean($close)", "CSResidual($close, $volume)"),
    ("0 + CSMean($close * $volume)", "0 + CSResidual($close, $volume)"),
]
MORE_REGRESSORS = [
    ("CSMean($close * $volume * $open)", "CSResidual($close, $volume, $open)"),
    ("CSMean($close * $volume * $open * $high)", "CSResidual($close, $volume, $open, $high)"),
]
BASELINE = "$close"


def with_industry(table: pa.Table, groups: int, seed: int) -> pa.Table:
    rng = np.random.default_rng(seed)
    symbols = table.column("symbol").to_numpy(zero_copy_only=False)
    unique, inverse = np.unique(symbols, return_inverse=True)
    per_symbol = rng.integers(0, groups, len(unique))
    codes = per_symbol[inverse]
    labels = np.array([f"industry {k:02d}" for k in range(groups)], dtype=object)
    table = table.append_column("industry", pa.array(labels[codes], pa.string()))
    table = table.append_column("dindustry", table.column("industry").dictionary_encode())
    return table.append_column("code", pa.array(codes.astype(np.float64)))


GROUP_OPS = ["CSNeutralize", "CSGroupMean", "CSGroupRank", "CSGroupZScore"]
HASH_KEYS = ["$industry", "$dindustry", "$code", "$drift"]
HASH_FORMULAS = (
    [f"{op}($close, {key})" for op in GROUP_OPS for key in HASH_KEYS]
    + [f"0 + {op}($tied, {key})" for op in GROUP_OPS for key in HASH_KEYS]
    + ["CSResidual($close, $volume)", "CSResidual($close, $volume, $open)",
       "0 + CSResidual($tied, $volume)", "CSResidual($close, $open, $open * 2, $volume)",
       "CSRank(CSNeutralize($close, $drift)) + CSGroupRank(Mean($close, 3), $code)"])


def hash_panels() -> dict[str, pa.Table]:
    """Small panels for --hash: date-ordered (the date matrix), symbol-ordered, rows shuffled
    with repeated timestamps, and sparse (both outside the date matrix), each with text,
    dictionary and numeric labels, a label that moves between groups with NaN codes, and
    prices rounded into ties."""
    rng = np.random.default_rng(3)
    base = with_industry(generate_panel(150, 120, seed=5), 7, 11)
    n = base.num_rows
    drift = np.where(rng.random(n) < 0.1, rng.integers(0, 7, n), base.column("code").to_numpy())
    drift[rng.random(n) < 0.03] = np.nan
    base = base.append_column("drift", pa.array(drift.astype(np.float64)))
    base = base.append_column("tied", pa.array(np.round(base.column("close").to_numpy(), 0)))
    extra = base.take(pa.array(rng.choice(n, n // 40, replace=False)))
    shuffled = pa.concat_tables([base, extra])
    shuffled = shuffled.take(pa.array(rng.permutation(shuffled.num_rows)))
    return {"dates": base,
            "symbols": base.sort_by([("symbol", "descending"), ("dt", "ascending")]),
            "shuffled": shuffled,
            "sparse": base.filter(pa.array(rng.random(n) < 0.3))}


def print_hashes() -> None:
    for name, table in hash_panels().items():
        outs = [_vorel_factor._compute_arrow(table, [f]) for f in HASH_FORMULAS]
        outs.append(_vorel_factor._compute_arrow(table, HASH_FORMULAS))
        for f, out in zip(HASH_FORMULAS + ["(all in one call)"], outs):
            digest = hashlib.sha256()
            digest.update("\0".join(map(str, out.column("symbol").to_pylist())).encode())
            for column in out.columns:
                if not pa.types.is_dictionary(column.type):
                    digest.update(np.ascontiguousarray(column.to_numpy()).tobytes())
            print(f"{name}\t{f}\t{digest.hexdigest()[:16]}")


def seconds(table: pa.Table, formula: str) -> tuple[float, float]:
    """Wall and CPU seconds of one call (CPU summed over the process's threads: the steadier
    figure on a busy machine)."""
    wall, cpu = time.perf_counter(), time.process_time()
    _vorel_factor._compute_arrow(table, [formula])
    return time.perf_counter() - wall, time.process_time() - cpu


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--instruments", type=int, default=2000)
    parser.add_argument("--days", type=int, default=1000)
    parser.add_argument("--groups", type=int, default=30)
    parser.add_argument("--repeat", type=int, default=7)
    parser.add_argument("--hash", action="store_true", help="print output hashes and stop")
    args = parser.parse_args()
    if args.hash:
        print_hashes()
        return

    table = with_industry(generate_panel(args.instruments, args.days), args.groups, 11)
    formulas = [BASELINE] + sorted({f for pair in PAIRS + MORE_REGRESSORS for f in pair}, key=str)
    times: dict[str, list[tuple[float, float]]] = {f: [] for f in formulas}
    for f in formulas:  # warm-up
        seconds(table, f)
    for _ in range(args.repeat):
        for f in formulas:
            times[f].append(seconds(table, f))
    wall = {f: statistics.median(w for w, _ in t) for f, t in times.items()}
    cpu = {f: statistics.median(c for _, c in t) for f, t in times.items()}

    load = os.getloadavg()[0]
    print(f"panel: {table.num_rows:,} rows ({args.instruments} instruments x {args.days} days), "
          f"{args.groups} groups; {os.cpu_count()} cores, load {load:.2f}; "
          f"median of {args.repeat}")
    for label, median in (("wall", wall), ("cpu", cpu)):
        base = median[BASELINE]
        print(f"-- {label} time; {BASELINE} alone (intake, load, export): {base * 1e3:.1f} ms")
        print(f"{'plain':<40} {'group':<42} {'plain ms':>9} {'group ms':>9} {'ratio':>6} "
              f"{'net ratio':>9}")
        for title, pairs in (("", PAIRS), ("more regressors (no target)", MORE_REGRESSORS)):
            if title:
                print(f"   {title}")
            for plain, group in pairs:
                p, g = median[plain], median[group]
                net = (g - base) / max(p - base, 1e-9)
                print(f"{plain:<40} {group:<42} {p * 1e3:9.1f} {g * 1e3:9.1f} {g / p:6.2f} "
                      f"{net:9.2f}")

if __name__ == "__main__":
    main()
