"""User operators against the built-ins and against pandas: a rolling mean written in Python,
compiled by numba (`vorel_factor.register_operator(..., kind="window")`), next to the built-in
`Mean` over the same panel, and next to pandas' `rolling(...).apply` running the same Python
function.

The panel: `panel_gen` (default 2,000 instruments x 2,500 days), window 20. The engine's timings
are medians of --repeat runs after a warm-up, over the prepared table (`_compute_arrow`, both
formulas through the same path). pandas' `rolling.apply(raw=True)` calls the Python function once
per row, so it is timed on --pandas-instruments instruments and scaled to the whole panel by
rows (stated in the output). The load average is printed with the figures: the ratios are what
compare, since both sides run in the same process moments apart.

    python bench/bench_udf.py [--instruments N] [--days N] [--window N] [--repeat N]
                              [--pandas-instruments N]
"""

from __future__ import annotations

import argparse
import os
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))

from bench_io import median_seconds  # noqa: E402
from panel_gen import generate_panel  # noqa: E402

import vorel_factor as vf  # noqa: E402
from vorel_factor import _vorel_factor  # noqa: E402
from vorel_factor._io import prepare  # noqa: E402


def rolling_mean(w):
    # Mean's rule: the mean of the window's non-NaN values, NaN when there are none.
    s = 0.0
    n = 0
    for v in w:
        if v == v:
            s += v
            n += 1
    return s / n if n else np.nan


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--instruments", type=int, default=2000)
    parser.add_argument("--days", type=int, default=2500)
    parser.add_argument("--window", type=int, default=20)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--pandas-instruments", type=int, default=20)
    args = parser.parse_args()
    import pandas as pd

    t0 = time.perf_counter()
    vf.register_operator("BenchMean", rolling_mean, kind="window")
    register = time.perf_counter() - t0
    table = prepare(generate_panel(args.instruments, args.days))
    rows = table.num_rows
    w = args.window
    print(f"panel: {rows:,} rows, {args.instruments} instruments x {args.days} days, window {w}; "
          f"registering (numba compile + trial): {register:.2f} s")

    builtin = [f"Mean($close, {w})"]
    user = [f"BenchMean($close, {w})"]
    a = _vorel_factor._compute_arrow(table, builtin).column(2).to_numpy()
    b = _vorel_factor._compute_arrow(table, user).column(2).to_numpy()
    both = ~np.isnan(a)
    same_nan = bool((np.isnan(a) == np.isnan(b)).all())
    err = float(np.max(np.abs(a[both] - b[both]) / np.maximum(np.abs(a[both]), 1e-300)))
    print(f"equal to Mean: NaN at the same rows {same_nan}; largest relative difference {err:.1e}"
          f" ({int((a[both] != b[both]).sum()):,} of {int(both.sum()):,} rows differ in any bit:"
          f" Mean keeps a running sum, the function adds its window afresh)")

    t_field = median_seconds(lambda: _vorel_factor._compute_arrow(table, ["$close"]), args.repeat)
    t_builtin = median_seconds(lambda: _vorel_factor._compute_arrow(table, builtin), args.repeat)
    t_user = median_seconds(lambda: _vorel_factor._compute_arrow(table, user), args.repeat)
    load = os.getloadavg()[0]
    print(f"load average {load:.1f} on {os.cpu_count()} cores")
    print(f"$close (the call alone: intake, export) {t_field * 1e3:8.1f} ms")
    print(f"Mean (built-in)        {t_builtin * 1e3:8.1f} ms")
    print(f"BenchMean (numba udf)  {t_user * 1e3:8.1f} ms   {t_user / t_builtin:.2f}x Mean")
    extra_builtin, extra_user = t_builtin - t_field, t_user - t_field
    print(f"over the call alone: Mean +{extra_builtin * 1e3:.1f} ms, BenchMean "
          f"+{extra_user * 1e3:.1f} ms ({extra_user / max(extra_builtin, 1e-9):.1f}x: the function "
          f"adds {w} values per row where Mean updates a running sum)")

    # pandas on a subset: the same Python function, once per row.
    frame = table.select(["symbol", "close"]).to_pandas()
    keep = frame["symbol"].isin(frame["symbol"].unique()[:args.pandas_instruments])
    sub = frame[keep]
    for raw in (False, True):
        t0 = time.perf_counter()
        got = sub.groupby("symbol", observed=True)["close"].transform(
            lambda s: s.rolling(w, min_periods=1).apply(rolling_mean, raw=raw))
        t_pandas_sub = time.perf_counter() - t0
        t_pandas = t_pandas_sub * rows / len(sub)
        print(f"pandas rolling.apply(raw={raw}) {t_pandas_sub:6.2f} s on {len(sub):,} rows "
              f"({args.pandas_instruments} instruments) -> {t_pandas:.1f} s for the panel by "
              f"rows; BenchMean is {t_pandas / t_user:,.0f}x faster")
    del got


if __name__ == "__main__":
    main()
