"""The demo: generate a sample panel, compute a handful of well-known factors, show them.

    python -m vorel_factor.demo [--instruments N] [--days N] [--seed N]
"""

from __future__ import annotations

import argparse
import time

import pyarrow.compute as pc

from . import compute
from .sample import generate_panel

# name -> formula. Classic daily price-volume signals, time-series and cross-sectional.
FACTORS = {
    "intraday_ret": "($close - $open) / $open",
    "range": "($high - $low) / $open",
    "ret_20": "$close / Ref($close, 20) - 1",
    "ma20_gap": "Mean($close, 20) / $close - 1",
    "vol_20": "Std($close / Ref($close, 1) - 1, 20)",
    "pv_corr_10": "Corr($close, Log($volume + 1), 10)",
    "slope_20": "Slope($close, 20) / $close",
    "rank_ret_5": "CSRank($close / Ref($close, 5) - 1)",
    "z_turnover": "CSZscore(Mean($volume, 5) / Mean($volume, 60))",
}


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(prog="python -m vorel_factor.demo", description=__doc__.splitlines()[0])
    parser.add_argument("--instruments", type=int, default=300)
    parser.add_argument("--days", type=int, default=756)
    parser.add_argument("--seed", type=int, default=42)
    args = parser.parse_args(argv)

    t0 = time.perf_counter()
    panel = generate_panel(args.instruments, args.days, seed=args.seed)
    t1 = time.perf_counter()
    result = compute(panel, FACTORS)
    t2 = time.perf_counter()

    print(
        f"sample panel: {panel.num_rows:,} rows, {args.instruments} instruments x {args.days} days "
        f"(generated in {t1 - t0:.2f} s)"
    )
    print(f"computed {len(FACTORS)} factors in {(t2 - t1) * 1000:.1f} ms\n")
    for name, formula in FACTORS.items():
        print(f"  {name:<13} {formula}")
    print()

    try:
        import pandas as pd
    except ImportError:  # the wheel alone: the last date's first rows as plain text
        from ._preview import preview

        last = result.filter(pc.equal(result.column("dt"), pc.max(result.column("dt"))))
        print(preview(last, 8))
        print("\n(pip install 'vorel_factor[pandas]' for the summary over the whole panel)")
        return
    frame = result.to_pandas()
    with pd.option_context("display.width", 160, "display.max_columns", 20,
                           "display.float_format", "{:.4f}".format):
        last = frame["dt"].max()
        print(f"last date {last:%Y-%m-%d}, first instruments:")
        print(frame[frame["dt"] == last].head(8).to_string(index=False))
        print("\nsummary over the whole panel:")
        print(frame[list(FACTORS)].describe().T[["count", "mean", "std", "min", "max"]].to_string())


if __name__ == "__main__":
    main()
