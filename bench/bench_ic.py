"""IC analysis: `vorel_factor.analyze_ic` against alphalens-reloaded and plain pandas groupby.

Two panels from `bench/panel_gen.py` (daily OHLCV with gaps and NaN values):

1. large (2,000 instruments x 2,500 days by default): the cost of the analysis itself. Timed
   are `_compute_arrow(table, [factor, label])` (intake, both formulas, export: the cost of
   computing them) and `analyze_ic(table, factor)` (intake, both formulas, the per-date IC,
   rank IC, quantile groups and summaries); the difference is the analysis beyond computing.
2. peers (500 instruments x 1,000 days by default): the same analysis (per-date IC, rank IC and
   mean label per factor quintile) three ways, from the same data:
   - ours: `analyze_ic(table, factor)`, factor and label computation included;
   - alphalens: from a factor series and a price frame to `factor_information_coefficient`
     (IC is alphalens' rank IC) and `mean_return_by_quantile(by_date=True)`;
   - pandas: factor and label with grouped `rolling`/`shift`, then `groupby("dt")` for the IC,
     the rank IC and the quintile means (`qcut`).

Medians of --repeat runs (after a warm-up), one process, as wall time and as CPU time summed
over the process's threads (the fairer figure on a busy machine: ours runs on every core).

    python bench/bench_ic.py [--instruments N --days N] [--peer-instruments N --peer-days N]
"""

from __future__ import annotations

import argparse
import os
import statistics
import sys
import time
import warnings
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
from panel_gen import generate_panel  # noqa: E402

import vorel_factor as vf  # noqa: E402
from vorel_factor import _vorel_factor  # noqa: E402

FACTOR = "Mean($close, 5) / $close - 1"
LABEL = vf.analysis.DEFAULT_LABEL


def median_seconds(fn, repeat: int) -> tuple[float, float]:
    """Median wall and CPU seconds (CPU summed over all threads of the process)."""
    fn()
    walls, cpus = [], []
    for _ in range(repeat):
        c0, t0 = time.process_time(), time.perf_counter()
        fn()
        walls.append(time.perf_counter() - t0)
        cpus.append(time.process_time() - c0)
    return statistics.median(walls), statistics.median(cpus)


def line(label: str, t: tuple[float, float], ref: tuple[float, float] | None = None) -> str:
    text = f"  {label:34s} wall {t[0] * 1e3:9.1f} ms   cpu {t[1] * 1e3:9.1f} ms"
    if ref is not None:
        text += f"   ({t[0] / ref[0]:5.1f}x ours wall, {t[1] / ref[1]:5.1f}x ours cpu)"
    return text


def ours(table):
    r = vf.analyze_ic(table, FACTOR)
    return r.per_date


def pandas_factor_and_label(table):
    df = table.to_pandas().sort_values(["symbol", "dt"], kind="stable")
    close = df.groupby("symbol", sort=False)["close"]
    df["factor"] = close.transform(lambda s: s.rolling(5, min_periods=1).mean()) / df.close - 1
    df["label"] = close.shift(-1) / df.close - 1
    return df


def pandas_analysis(table):
    df = pandas_factor_and_label(table)
    df = df.dropna(subset=["factor", "label"])
    by_date = df.groupby("dt", sort=True)
    ic = by_date[["factor", "label"]].corr().xs("factor", level=1)["label"]
    ranked = by_date[["factor", "label"]].rank()
    ranked["dt"] = df["dt"]
    rank_ic = ranked.groupby("dt")[["factor", "label"]].corr().xs("factor", level=1)["label"]
    df["q"] = by_date["factor"].transform(lambda s: pd.qcut(s, 5, labels=False, duplicates="drop"))
    quantiles = df.groupby(["dt", "q"])["label"].mean().unstack()
    return ic, rank_ic, quantiles


def alphalens_inputs(table):
    """The factor as alphalens wants it ((date, asset) series) and the wide price frame; built
    before timing, since alphalens starts from them."""
    df = pandas_factor_and_label(table)
    factor = df.set_index(["dt", "symbol"])["factor"].dropna().sort_index()
    prices = df.pivot(index="dt", columns="symbol", values="close")
    factor.index = factor.index.set_names(["date", "asset"])
    return factor, prices


def alphalens_analysis(factor, prices):
    import alphalens as al

    data = al.utils.get_clean_factor_and_forward_returns(
        factor, prices, quantiles=5, periods=(1,), max_loss=1.0)
    ic = al.performance.factor_information_coefficient(data)
    quantiles, _ = al.performance.mean_return_by_quantile(data, by_date=True)
    return ic, quantiles


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--instruments", type=int, default=2000)
    parser.add_argument("--days", type=int, default=2500)
    parser.add_argument("--peer-instruments", type=int, default=500)
    parser.add_argument("--peer-days", type=int, default=1000)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--skip-large", action="store_true")
    args = parser.parse_args()
    print(f"cores: {os.cpu_count()}")

    if not args.skip_large:
        table = generate_panel(args.instruments, args.days).combine_chunks()
        print(f"large panel: {args.instruments} x {args.days} ({table.num_rows:,} rows)")
        compute = median_seconds(
            lambda: _vorel_factor._compute_arrow(table, [FACTOR, LABEL]), args.repeat)
        analysis = median_seconds(lambda: ours(table), args.repeat)
        beyond = (analysis[0] - compute[0], analysis[1] - compute[1])
        print(line("factor + label (_compute_arrow)", compute))
        print(line("analyze_ic, all included", analysis))
        print(line("analysis beyond the two formulas", beyond)
              + f"   ({beyond[0] / compute[0]:.2f}x / {beyond[1] / compute[1]:.2f}x the formulas)")
        del table

    table = generate_panel(args.peer_instruments, args.peer_days).combine_chunks()
    print(f"peer panel: {args.peer_instruments} x {args.peer_days} ({table.num_rows:,} rows)")
    t_ours = median_seconds(lambda: ours(table), args.repeat)
    t_pandas = median_seconds(lambda: pandas_analysis(table), max(1, args.repeat // 2))
    print(line("vorel_factor analyze_ic", t_ours))
    print(line("pandas groupby", t_pandas, t_ours))
    try:
        import alphalens  # noqa: F401
    except ImportError:
        print("  alphalens-reloaded is not installed: pip install '.[bench]'")
        return
    factor, prices = alphalens_inputs(table)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        t_al = median_seconds(lambda: alphalens_analysis(factor, prices), max(1, args.repeat // 2))
    print(line("alphalens-reloaded", t_al, t_ours))


if __name__ == "__main__":
    main()
