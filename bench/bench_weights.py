"""The three weight builders of `utils` against the same weights computed with pandas groupby,
on one panel, in one run.

    python bench/bench_weights.py [--instruments 2000] [--days 2500] [--reps 5]

The panel is a record batch sorted by (dt, symbol): a normal factor (1% NaN), a price random
walk and entry signals (-1/0/+1, 5% each side). Ours is timed as the call a user makes (import of
the batch, column checks, the symbol index where needed, the kernel on every core, the result as
a `pyarrow.Array`); pandas is written as its users write it, starting from a DataFrame already
built (conversion not timed) and ending with a NumPy column in row order. Medians of `--reps`
rounds, engines alternating. Prints ns/row and the pandas/ours ratio; both results are compared
first. A last line times NumPy doubling the factor column on one thread, as a yardstick of the
host's memory speed for reading the ns/row figures.
ns/row is wall time per row; cpu ns/row is the process's CPU time (all threads) per row, which
stays meaningful on a machine shared with other work. "b2b ns/row" is the wall time of our calls
made back to back, without a pandas call in between: the output column then reuses the memory of
the one before, where the alternating rounds may meet fresh pages (which, on a virtual machine
that hands freed memory back to its host, cost several ns per row to fault in).
"""

from __future__ import annotations

import argparse
import os
import statistics
import time

import numpy as np
import pandas as pd
import pyarrow as pa

import vorel_factor._vorel_factor as m

U = m.utils


def make_panel(instruments: int, days: int, seed: int = 11) -> pa.RecordBatch:
    rng = np.random.default_rng(seed)
    n = instruments * days
    x = rng.normal(size=n)
    x[rng.random(n) < 0.01] = np.nan
    signal = rng.choice([-1.0, 0.0, 1.0], p=[0.05, 0.9, 0.05], size=n)
    price = 100 * np.exp(np.cumsum(rng.normal(0, 0.01, size=(days, instruments)), axis=0))
    return pa.RecordBatch.from_pydict({
        "dt": np.repeat(np.arange(days, dtype=np.int64) * 86_400_000_000_000, instruments),
        "symbol": pa.array([f"S{i:05d}" for i in range(instruments)]).take(
            np.tile(np.arange(instruments), days)),
        "x": x,
        "price": price.ravel(),
        "signal": signal,
    })


# ---------------------------------------------------------------- pandas, as users write it


def pandas_sorting(df: pd.DataFrame, top: float, bottom: float) -> np.ndarray:
    g = df.groupby("dt")["x"]
    n = g.transform("count")
    rank_desc = g.rank(method="first", ascending=False)
    rank_asc = g.rank(method="first", ascending=True)
    t = np.floor(top * n)
    b = np.floor(bottom * n)
    w = np.where(rank_desc <= t, 0.5 / t, 0.0)
    w = np.where((rank_asc <= b) & ~(rank_desc <= t), -0.5 / b, w)
    return np.nan_to_num(w)


def pandas_rank_weighted(df: pd.DataFrame, top: float, bottom: float) -> np.ndarray:
    g = df.groupby("dt")["x"]
    n = g.transform("count")
    r = g.rank(method="first", ascending=False)  # 1 for the largest value, NaN rows NaN
    t = np.floor(top * n)
    b = np.floor(bottom * n)
    in_top = r <= t
    in_bottom = (r > n - b) & ~in_top
    top_score = np.where(in_top, t - r + 1, 0.0)
    bottom_score = np.where(in_bottom, r - (n - b) + 1, 0.0)
    top_sum = t * (t + 1) / 2  # t + ... + 1
    bottom_sum = (b + 1) * (b + 2) / 2 - 1  # 2 + ... + (b + 1)
    w = np.where(in_top, top_score / top_sum, 0.0) - np.where(in_bottom, bottom_score / bottom_sum, 0.0)
    return np.nan_to_num(w)


def pandas_direct_exposure(df: pd.DataFrame) -> np.ndarray:
    g = df.groupby("dt")["x"]
    y = (df["x"] - g.transform("mean")) / g.transform("std")
    y = y.fillna(0.0)
    gross = y.abs().groupby(df["dt"]).transform("sum")
    return (y / gross).clip(-0.05, 0.05).to_numpy()


def _positions(f: np.ndarray, p: np.ndarray, timeout: int, stoploss: float) -> np.ndarray:
    n = len(f)
    out = np.zeros(n)
    start = 0
    while True:
        nz = np.flatnonzero(f[start:n - 1])
        if len(nz) == 0:
            return out
        k = start + nz[0]
        u, entry, held = f[k], p[k], 0
        out[k] = u
        m_ = k + 1
        while m_ < n:
            s = u * f[m_]
            if s > 0:
                out[m_], entry, held = u, p[m_], 0
            elif s < 0:
                break
            else:
                r = (p[m_] / entry - 1) * 10000
                if (r < -stoploss if u > 0 else r > stoploss) or held >= timeout:
                    break
                out[m_] = u
                held += 1
            m_ += 1
        if m_ >= n:
            return out
        start = m_


def pandas_event_driven(df: pd.DataFrame, timeout: int, stoploss: float) -> np.ndarray:
    # A path-dependent rule: groupby.apply with a plain loop is what pandas offers.
    out = np.zeros(len(df))
    for _, idx in df.groupby("symbol", sort=False).indices.items():
        out[idx] = _positions(df["signal"].to_numpy()[idx], df["price"].to_numpy()[idx], timeout,
                              stoploss)
    return out


# ---------------------------------------------------------------- harness


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--instruments", type=int, default=2000)
    ap.add_argument("--days", type=int, default=2500)
    ap.add_argument("--reps", type=int, default=5)
    ap.add_argument("--pandas-reps", type=int, default=1,
                    help="rounds of the pandas event-driven loop (slow)")
    args = ap.parse_args()

    batch = make_panel(args.instruments, args.days)
    rows = batch.num_rows
    df = batch.to_pandas()
    print(f"panel: {args.instruments} instruments x {args.days} dates = {rows:,} rows; "
          f"{os.cpu_count()} cores")

    timeout, stoploss = 10, 300.0
    cases = [
        ("cs_sorting_weights (equal, 20/20)",
         lambda: U.cs_sorting_weights(batch, "x", 0.2, 0.2, "equal"),
         lambda: pandas_sorting(df, 0.2, 0.2), args.reps),
        ("cs_sorting_weights (rank_weighted, 10/10)",
         lambda: U.cs_sorting_weights(batch, "x", 0.1, 0.1, "rank_weighted"),
         lambda: pandas_rank_weighted(df, 0.1, 0.1), args.reps),
        ("cs_sorting_weights (rank_weighted, 50/50)",
         lambda: U.cs_sorting_weights(batch, "x", 0.5, 0.5, "rank_weighted"), None, 0),
        ("direct_exposure_weights (zscore, clip 0.05)",
         lambda: U.direct_exposure_weights(batch, "x", "zscore", 1.0, False, 0.05, 0.0),
         lambda: pandas_direct_exposure(df), args.reps),
        ("direct_exposure_weights (rank, neutral)",
         lambda: U.direct_exposure_weights(batch, "x", "rank", 1.0, True, 1.0, 0.0), None, 0),
        ("event_driven_weights (10 bars, 300 bp)",
         lambda: U.event_driven_weights(batch, "signal", "price", timeout, stoploss),
         lambda: pandas_event_driven(df, timeout, stoploss), args.pandas_reps),
    ]

    print(f"{'builder':46s} {'ours ms':>9s} {'ns/row':>7s} {'cpu ns/row':>10s} {'b2b ns/row':>10s} "
          f"{'pandas ms':>10s} {'ratio':>7s}")
    for name, ours, theirs, their_reps in cases:
        ours()  # warm-up: pool start, page faults
        if theirs is not None:
            np.testing.assert_allclose(ours().to_numpy(), theirs(), atol=1e-12)
        ours_t, ours_cpu, theirs_t = [], [], []
        for r in range(max(args.reps, their_reps)):
            if r < args.reps:
                c0, t0 = time.process_time(), time.perf_counter()
                ours()
                ours_t.append(time.perf_counter() - t0)
                ours_cpu.append(time.process_time() - c0)
            if theirs is not None and r < their_reps:
                t0 = time.perf_counter()
                theirs()
                theirs_t.append(time.perf_counter() - t0)
        back_to_back = []
        for _ in range(args.reps):
            t0 = time.perf_counter()
            ours()
            back_to_back.append(time.perf_counter() - t0)
        a = statistics.median(ours_t)
        cpu = statistics.median(ours_cpu)
        warm = statistics.median(back_to_back)
        line = (f"{name:46s} {a * 1e3:9.1f} {a * 1e9 / rows:7.1f} {cpu * 1e9 / rows:10.1f} "
                f"{warm * 1e9 / rows:10.1f}")
        if theirs_t:
            b = statistics.median(theirs_t)
            line += f" {b * 1e3:10.1f} {b / a:7.1f}x"
        print(line, flush=True)

    # How fast this host moves memory, to read the figures above against: one read and one
    # write of a column per row, on one thread, into a new column (alternating) or the same one
    # (back to back). Every builder reads at least the factor and dt columns and writes one.
    x = df["x"].to_numpy()
    fresh, same = [], []
    buf = np.empty_like(x)
    for _ in range(args.reps):
        t0 = time.perf_counter()
        y = x * 2.0
        fresh.append(time.perf_counter() - t0)
        del y
        t0 = time.perf_counter()
        np.multiply(x, 2.0, out=buf)
        same.append(time.perf_counter() - t0)
    a, warm = statistics.median(fresh), statistics.median(same)
    print(f"{'reference: numpy x * 2 (one thread)':46s} {a * 1e3:9.1f} {a * 1e9 / rows:7.1f} "
          f"{'':10s} {warm * 1e9 / rows:10.1f}", flush=True)


if __name__ == "__main__":
    main()
