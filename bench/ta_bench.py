"""Indicator library speed against talib: each function over the same 10 million rows.

Ours runs through the test shim (one ctypes call; outputs handed over without
copying), talib through its Python wrapper; the two alternate run by run. Prints medians and ratios
(ours / talib, below 1 means we are faster).

    python bench/ta_bench.py [--rows N] [--repeat R] [--only NAME,...]
"""
import argparse
import statistics
import sys
import time
from pathlib import Path

import numpy as np
import talib

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "python" / "ta"))
from ta_shim import BUILD_HINT, Shim, shim_path  # noqa: E402

SARX = [0.0, 0.0, 0.02, 0.02, 0.2, 0.02, 0.02, 0.2]
HLC = ["high", "low", "close"]
HLCV = ["high", "low", "close", "volume"]
CASES = [
    ("SMA", ["close"], [30]), ("EMA", ["close"], [30]), ("WMA", ["close"], [30]), ("DEMA", ["close"], [30]),
    ("TEMA", ["close"], [30]), ("TRIMA", ["close"], [30]), ("KAMA", ["close"], [30]),
    ("MAMA", ["close"], [0.5, 0.05]), ("T3", ["close"], [5, 0.7]), ("MA", ["close"], [30, 0]),
    ("BBANDS", ["close"], [5, 2.0, 2.0, 0]), ("RSI", ["close"], [14]), ("CMO", ["close"], [14]),
    ("TRIX", ["close"], [30]), ("MOM", ["close"], [10]), ("ROC", ["close"], [10]), ("ROCP", ["close"], [10]),
    ("ROCR", ["close"], [10]), ("APO", ["close"], [12, 26, 0]), ("PPO", ["close"], [12, 26, 0]),
    ("MACD", ["close"], [12, 26, 9]), ("MIDPOINT", ["close"], [14]), ("MIDPRICE", ["high", "low"], [14]),
    ("LINEARREG", ["close"], [14]), ("LINEARREG_INTERCEPT", ["close"], [14]),
    ("LINEARREG_SLOPE", ["close"], [14]), ("LINEARREG_ANGLE", ["close"], [14]), ("TSF", ["close"], [14]),
    ("CORREL", ["close", "other"], [30]), ("MINUS_DM", ["high", "low"], [14]), ("PLUS_DM", ["high", "low"], [14]),
    ("MINUS_DI", HLC, [14]), ("PLUS_DI", HLC, [14]), ("DX", HLC, [14]), ("ADX", HLC, [14]), ("ATR", HLC, [14]),
    ("TRANGE", HLC, []), ("CCI", HLC, [14]), ("AROON", ["high", "low"], [14]), ("AROONOSC", ["high", "low"], [14]),
    ("SAR", ["high", "low"], [0.02, 0.2]), ("SAREXT", ["high", "low"], SARX), ("STOCH", HLC, [5, 3, 0, 3, 0]),
    ("MFI", HLCV, [14]), ("AD", HLCV, []), ("ADOSC", HLCV, [3, 10]), ("OBV", ["close", "volume"], []),
    ("BOP", ["open", "high", "low", "close"], []),
]
SIMPLE = {"SMA", "EMA", "RSI", "ATR", "MACD", "BBANDS"}


def make_data(n, seed=3):
    rng = np.random.default_rng(seed)
    close = 100 + np.cumsum(rng.normal(size=n)) * 0.1
    return dict(close=close, high=close + rng.random(n), low=close - rng.random(n),
                open=close + rng.normal(size=n) * 0.2, volume=rng.random(n) * 1000 + 1,
                other=50 + np.cumsum(rng.normal(size=n)) * 0.1)


def timed_pair(ours, release, theirs, repeat):
    """Median seconds of each, the two runs alternating so that machine load hits both alike.

    Each side allocates fresh outputs and releases them, untimed, before the
    next run (talib's numpy arrays are dropped; our handle is freed).
    """
    t_ours, t_theirs = [], []
    for _ in range(repeat):
        t0 = time.perf_counter()
        keep = ours()
        t_ours.append(time.perf_counter() - t0)
        release(keep)
        t0 = time.perf_counter()
        keep = theirs()
        t_theirs.append(time.perf_counter() - t0)
        del keep
    return statistics.median(t_ours), statistics.median(t_theirs)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=10_000_000)
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--only", default="")
    args = ap.parse_args()
    path = shim_path()
    if path is None:
        sys.exit("libvorel_ta_shim.so not found: set VOREL_TA_SHIM or build it with\n  " + BUILD_HINT)
    shim = Shim(path)
    data = make_data(args.rows)
    only = set(filter(None, args.only.split(",")))
    print(f"{args.rows:,} rows, median of {args.repeat} runs")
    print(f"{'function':22s} {'ours ms':>9s} {'talib ms':>9s} {'ratio':>6s}")
    worst = []
    for name, keys, params in CASES:
        if only and name not in only:
            continue
        inputs = [data[k] for k in keys]
        func = getattr(talib, name)

        def ours():
            return shim.run_views(name, inputs, params)

        def release(result):
            handle, views = result
            del views
            shim.free(handle)

        t_ours, t_talib = timed_pair(ours, release, lambda: func(*inputs, *params), args.repeat)
        ratio = t_ours / t_talib
        flag = ""
        if ratio > 1.2 or (name in SIMPLE and ratio > 1.0):
            flag = "  <-- slower than allowed"
            worst.append(name)
        print(f"{name:22s} {t_ours * 1e3:9.1f} {t_talib * 1e3:9.1f} {ratio:6.2f}{flag}", flush=True)
    print("all within bounds" if not worst else f"over bound: {', '.join(worst)}")


if __name__ == "__main__":
    main()
