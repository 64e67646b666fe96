"""The workload in pandas, written the way a pandas user writes it.

Windows follow our convention: partial windows over rows (not calendar days), NaN skipped,
min_periods = the statistic's minimum count (1 for mean, sum, max, min, rank, quantile; 2 for
std, corr, cov). Everything per instrument goes through `groupby("symbol").rolling(...)`.

Two-series statistics (correlation, and slope / R² / residual, which regress on the row
position) are built from grouped rolling means and variances, the way pandas computes its own
rolling corr/cov: `groupby().rolling().corr(other)` pairs every group with the whole other
series, and `groupby().apply()` with a per-instrument rolling corr is five to ten times slower.
Both series are first masked to the rows where both are present (a pair counts only when both
values do). Correlation and R² are set to NaN where a standard deviation is at most 2e-5, as
ours are (the flat rank of the cheapest instrument hits it).
"""

from __future__ import annotations

import numpy as np
import pandas as pd
import pyarrow as pa

UNSUPPORTED: dict[str, str] = {}
FLOOR = 2e-5  # our Corr and Rsquare give NaN when a standard deviation is at most this


def _add_pair(df: pd.DataFrame, tag: str, x: pd.Series, y: pd.Series) -> None:
    both = x.notna() & y.notna()
    df[tag + "_x"] = x.where(both)
    df[tag + "_y"] = y.where(both)
    df[tag + "_xy"] = df[tag + "_x"] * df[tag + "_y"]


def _pair_stats(g, tag: str, w: int):
    """Rolling sample covariance of a masked pair, its two variances and its two means."""
    cols = [tag + "_x", tag + "_y", tag + "_xy"]
    m = g[cols].rolling(w, min_periods=1).mean().droplevel(0)
    var = g[cols[:2]].rolling(w, min_periods=2).var().droplevel(0)
    n = g[cols[0]].rolling(w, min_periods=1).count().droplevel(0)
    mx, my = m[cols[0]], m[cols[1]]
    cov = (m[cols[2]] - mx * my) * n / (n - 1)
    return cov, var[cols[0]], var[cols[1]], mx, my


def _corr(g, tag: str, w: int) -> pd.Series:
    cov, vx, vy, _, _ = _pair_stats(g, tag, w)
    # Our Corr is NaN when either standard deviation is at most 2e-5 (a flat window).
    return (cov / np.sqrt(vx * vy)).where((vx > FLOOR**2) & (vy > FLOOR**2))


def compute(table: pa.Table) -> pd.DataFrame:
    df = table.to_pandas()
    df = df.sort_values(["symbol", "dt"], kind="stable", ignore_index=True)
    o, h, l, c, v = (df[k] for k in ("open", "high", "low", "close", "volume"))

    by_dt = df.groupby("dt", sort=False)
    rank_open = by_dt["open"].rank(pct=True)
    rank_vol = by_dt["volume"].rank(pct=True)

    by_sym = df.groupby("symbol", sort=False)
    prev_c = by_sym["close"].shift(1)
    t = by_sym.cumcount().astype(float)
    df["ret1"] = c / prev_c - 1
    df["cv"] = c * v
    df["up"] = (c > prev_c).astype(float)
    df["down"] = (c < prev_c).astype(float)
    _add_pair(df, "pv", c, np.log(v + 1))
    _add_pair(df, "dpv", c / prev_c, np.log(v / by_sym["volume"].shift(1) + 1))
    _add_pair(df, "reg", c, t)
    _add_pair(df, "rov", rank_open, rank_vol)
    g = df.groupby("symbol", sort=False)

    def mean(col, w):
        return g[col].rolling(w, min_periods=1).mean().droplevel(0)

    out = pd.DataFrame({"dt": df["dt"], "symbol": df["symbol"]})
    out["kmid"] = (c - o) / o
    out["klen"] = (h - l) / o
    out["kup"] = (h - np.fmax(o, c)) / o
    out["klow"] = (np.fmin(o, c) - l) / o
    for n in (5, 10, 20, 60):
        out[f"ret{n}"] = c / g["close"].shift(n) - 1
    for n in (5, 20, 60):
        out[f"ma{n}"] = mean("close", n) / c
    out["std20"] = g["close"].rolling(20, min_periods=2).std().droplevel(0) / c
    out["vol20"] = g["ret1"].rolling(20, min_periods=2).std().droplevel(0)
    out["max20"] = g["high"].rolling(20, min_periods=1).max().droplevel(0) / c
    out["min20"] = g["low"].rolling(20, min_periods=1).min().droplevel(0) / c
    out["rank20"] = g["close"].rolling(20, min_periods=1).rank(pct=True).droplevel(0)
    out["qtlu20"] = g["close"].rolling(20, min_periods=1).quantile(0.8).droplevel(0) / c
    out["qtld20"] = g["close"].rolling(20, min_periods=1).quantile(0.2).droplevel(0) / c
    out["corr20"] = _corr(g, "pv", 20)
    out["cord20"] = _corr(g, "dpv", 20)
    cov, vx, vt, mx, mt = _pair_stats(g, "reg", 20)
    slope = cov / vt
    out["beta20"] = slope / c
    out["rsqr20"] = (cov * cov / (vx * vt)).where(vx > FLOOR**2)
    out["resi20"] = (c - (slope * t + (mx - slope * mt))) / c
    ema12 = g["close"].ewm(span=12, adjust=True).mean().droplevel(0)
    ema26 = g["close"].ewm(span=26, adjust=True).mean().droplevel(0)
    out["ema12"] = ema12 / c
    out["macd"] = (ema12 - ema26) / c
    out["vwma20"] = (g["cv"].rolling(20, min_periods=1).sum().droplevel(0)
                     / g["volume"].rolling(20, min_periods=1).sum().droplevel(0) / c)
    out["vma20"] = mean("volume", 20) / (v + 1e-12)
    out["cntp20"] = mean("up", 20)
    out["cntd20"] = out["cntp20"] - mean("down", 20)

    out["csrank_ret20"] = out["ret20"].groupby(df["dt"], sort=False).rank(pct=True)
    ma = out["ma20"].groupby(df["dt"], sort=False)
    out["cszscore_ma20"] = (out["ma20"] - ma.transform("mean")) / ma.transform("std")
    out["corr_rank_ov10"] = -1 * _corr(g, "rov", 10)
    return out
