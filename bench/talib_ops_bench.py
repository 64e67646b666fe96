"""The TA-Lib operators through `vorel_factor.compute` against a pandas groupby loop calling the
`talib` wheel per instrument, on the same synthetic daily panel (`panel_gen.py`, 2,000
instruments x 2,500 days by default). The formula list: the MACD triple, the three Bollinger
bands, RSI, ATR, ADX, CCI, slow %K and %D, MFI. Engines alternate run by run; prints medians
and the ratio (pandas / ours: above 1 means we are faster).

    python bench/talib_ops_bench.py [--instruments N] [--days N] [--reps R]
"""
import argparse
import statistics
import sys
import time
from pathlib import Path

import numpy as np
import pandas as pd
import talib

sys.path.insert(0, str(Path(__file__).resolve().parent))
from panel_gen import generate_panel  # noqa: E402

import vorel_factor as vf  # noqa: E402

FORMULAS = {
    "macd": "TSMacd($close)", "macd_signal": "TSMacdSig($close)", "macd_hist": "TSMacdHist($close)",
    "bb_up": "TSBbUp($close)", "bb_mid": "TSBbMid($close)", "bb_low": "TSBbLow($close)",
    "rsi": "TSRsi($close)", "atr": "TSAtr($high, $low, $close)", "adx": "TSAdx($high, $low, $close)",
    "cci": "TSCci($high, $low, $close)", "stoch_k": "TSStochK($high, $low, $close)",
    "stoch_d": "TSStochD($high, $low, $close)", "mfi": "TSMfi($high, $low, $close, $volume)",
}


def ours(table):
    return vf.compute(table, FORMULAS)


def indicators(g):
    c, h, lo, v = (g[k].to_numpy() for k in ("close", "high", "low", "volume"))
    macd, sig, hist = talib.MACD(c, 12, 26, 9)
    up, mid, low = talib.BBANDS(c, 5, 2.0, 2.0, 0)
    k, d = talib.STOCH(h, lo, c, 5, 3, 0, 3, 0)
    return pd.DataFrame({
        "macd": macd, "macd_signal": sig, "macd_hist": hist, "bb_up": up, "bb_mid": mid, "bb_low": low,
        "rsi": talib.RSI(c, 14), "atr": talib.ATR(h, lo, c, 14), "adx": talib.ADX(h, lo, c, 14),
        "cci": talib.CCI(h, lo, c, 14), "stoch_k": k, "stoch_d": d, "mfi": talib.MFI(h, lo, c, v, 14),
    }, index=g.index)


def pandas_loop(frame):
    parts = [indicators(g) for _, g in frame.groupby("symbol", sort=True)]
    return pd.concat(parts)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--instruments", type=int, default=2000)
    ap.add_argument("--days", type=int, default=2500)
    ap.add_argument("--reps", type=int, default=5)
    args = ap.parse_args()
    table = generate_panel(args.instruments, args.days)
    frame = table.to_pandas()
    print(f"panel: {table.num_rows:,} rows, {args.instruments} instruments; {len(FORMULAS)} indicator columns")

    # Same values (within the wheel's rounding) on a few instruments before timing. The wheel's
    # C library takes its own path once a NaN has entered RSI's, ADX's and MFI's running sums, so
    # each instrument is compared up to its first missing field value.
    first = sorted(frame.symbol.unique())[:20]
    sub = frame[frame.symbol.isin(first)]
    got = ours(table).to_pandas()
    got = got[got.symbol.isin(first)].reset_index(drop=True)
    ref = pandas_loop(sub).reset_index(drop=True)
    fields = sub.sort_values("symbol", kind="stable").reset_index(drop=True)
    missing = fields[["open", "high", "low", "close", "volume"]].isna().any(axis=1)
    clean = ~missing.groupby(fields.symbol).cummax().to_numpy()
    for name in FORMULAS:
        a, b = got[name].to_numpy()[clean], ref[name].to_numpy()[clean]
        ok = np.isnan(a) == np.isnan(b)
        ok[~np.isnan(b)] = np.abs(a - b)[~np.isnan(b)] <= 1e-8 * np.maximum(1.0, np.abs(b[~np.isnan(b)]))
        print(f"  check {name:12s} {'ok' if ok.all() else f'{(~ok).sum()} rows differ'} ({clean.sum()} rows)")

    times = {"vorel_factor": [], "pandas+talib": []}
    ours(table)  # warm-up
    for r in range(args.reps):
        order = [("vorel_factor", lambda: ours(table)), ("pandas+talib", lambda: pandas_loop(frame))]
        for name, fn in (order if r % 2 == 0 else order[::-1]):
            t0 = time.perf_counter()
            fn()
            times[name].append(time.perf_counter() - t0)
    med = {k: statistics.median(v) for k, v in times.items()}
    for k, v in med.items():
        print(f"{k:14s} median {v:8.3f} s  ({', '.join(f'{t:.3f}' for t in times[k])})")
    print(f"ratio pandas+talib / vorel_factor: {med['pandas+talib'] / med['vorel_factor']:.2f}x")


if __name__ == "__main__":
    main()
