"""The workload in pandas, written in the wide-frame idiom (the fast way to use pandas here).

Each field is pivoted once to a frame with one column per instrument; every time-series step is
then one whole-frame call (rolling, shift, ewm, arithmetic) and every cross-section one row-wise
call (`rank(axis=1)`, `mean(axis=1)`). Results are taken back to long rows, by symbol then date.

Layout. Our windows count an instrument's rows, not calendar dates: a row missing from the panel
is skipped, not a gap. So the time-series frames are indexed by the row's position within its
instrument (row k of every instrument on line k), which gives the same windows and shifts as a
`groupby("symbol")`; a frame indexed by date would put a NaN gap where a row is missing and every
window across it would hold one value fewer. Cross-sections need the rows of one date together, so
they run on a dates x instruments frame. Moving a column between the two layouts is one numpy
scatter or gather through the rows' (position, instrument) and (date, instrument) codes, which is
what `pivot` and `stack` do without the index building.

Windows and statistics otherwise follow pandas_impl.py: min_periods = the statistic's minimum
count (1 for mean, sum, max, min, rank, quantile; 2 for std, var, corr), pair statistics from
rolling means and variances of both series masked to the rows where both are present,
correlation and R² NaN where a standard deviation is at most 2e-5.
"""

from __future__ import annotations

import numpy as np
import pandas as pd
import pyarrow as pa

UNSUPPORTED: dict[str, str] = {}
FLOOR = 2e-5  # our Corr and Rsquare give NaN when a standard deviation is at most this


class _Layout:
    """Codes of the long rows (sorted by symbol, then date) in both wide layouts."""

    def __init__(self, df: pd.DataFrame):
        self.sym, self.symbols = pd.factorize(df["symbol"])  # sorted input: codes ascend
        self.date, self.dates = pd.factorize(df["dt"], sort=True)
        n = len(df)
        starts = np.flatnonzero(np.r_[True, self.sym[1:] != self.sym[:-1]])
        counts = np.diff(np.r_[starts, n])
        self.pos = np.arange(n) - np.repeat(starts, counts)
        self.depth = int(counts.max()) if n else 0

    def _scatter(self, values: np.ndarray, rows: np.ndarray, nrows: int, index) -> pd.DataFrame:
        a = np.full((nrows, len(self.symbols)), np.nan)
        a[rows, self.sym] = values
        return pd.DataFrame(a, index=index, columns=self.symbols)

    def by_pos(self, values) -> pd.DataFrame:
        return self._scatter(np.asarray(values, dtype=np.float64), self.pos, self.depth,
                             pd.RangeIndex(self.depth))

    def by_date(self, values) -> pd.DataFrame:
        return self._scatter(np.asarray(values, dtype=np.float64), self.date, len(self.dates),
                             self.dates)

    def long_pos(self, frame: pd.DataFrame) -> np.ndarray:
        return frame.to_numpy()[self.pos, self.sym]

    def long_date(self, frame: pd.DataFrame) -> np.ndarray:
        return frame.to_numpy()[self.date, self.sym]


def _pair(x: pd.DataFrame, y: pd.DataFrame):
    both = x.notna() & y.notna()
    x, y = x.where(both), y.where(both)
    return x, y, x * y


def _pair_stats(x: pd.DataFrame, y: pd.DataFrame, w: int):
    """Rolling sample covariance of a masked pair, its two variances and its two means."""
    x, y, xy = _pair(x, y)
    mx = x.rolling(w, min_periods=1).mean()
    my = y.rolling(w, min_periods=1).mean()
    mxy = xy.rolling(w, min_periods=1).mean()
    n = x.rolling(w, min_periods=1).count()
    cov = (mxy - mx * my) * n / (n - 1)
    return cov, x.rolling(w, min_periods=2).var(), y.rolling(w, min_periods=2).var(), mx, my


def _corr(x: pd.DataFrame, y: pd.DataFrame, w: int) -> pd.DataFrame:
    cov, vx, vy, _, _ = _pair_stats(x, y, w)
    return (cov / np.sqrt(vx * vy)).where((vx > FLOOR**2) & (vy > FLOOR**2))


def compute(table: pa.Table) -> pd.DataFrame:
    df = table.to_pandas()
    df = df.sort_values(["symbol", "dt"], kind="stable", ignore_index=True)
    lay = _Layout(df)
    o, h, l, c, v = (lay.by_pos(df[k]) for k in ("open", "high", "low", "close", "volume"))

    # daily ranks of open and volume: across instruments on each date, then back to row layout
    rank_open = lay.by_pos(lay.long_date(lay.by_date(df["open"]).rank(axis=1, pct=True)))
    rank_vol = lay.by_pos(lay.long_date(lay.by_date(df["volume"]).rank(axis=1, pct=True)))

    prev_c = c.shift(1)
    t = pd.DataFrame(np.repeat(np.arange(lay.depth, dtype=np.float64)[:, None],
                               len(lay.symbols), axis=1), columns=c.columns)
    t = t.where(lay.by_pos(np.zeros(len(df))).notna())  # only the rows an instrument has
    up = (c > prev_c).astype(float)
    down = (c < prev_c).astype(float)

    def mean(x, w):
        return x.rolling(w, min_periods=1).mean()

    f: dict[str, pd.DataFrame] = {}
    f["kmid"] = (c - o) / o
    f["klen"] = (h - l) / o
    f["kup"] = (h - np.fmax(o, c)) / o
    f["klow"] = (np.fmin(o, c) - l) / o
    for n in (5, 10, 20, 60):
        f[f"ret{n}"] = c / c.shift(n) - 1
    for n in (5, 20, 60):
        f[f"ma{n}"] = mean(c, n) / c
    f["std20"] = c.rolling(20, min_periods=2).std() / c
    f["vol20"] = (c / prev_c - 1).rolling(20, min_periods=2).std()
    f["max20"] = h.rolling(20, min_periods=1).max() / c
    f["min20"] = l.rolling(20, min_periods=1).min() / c
    f["rank20"] = c.rolling(20, min_periods=1).rank(pct=True)
    f["qtlu20"] = c.rolling(20, min_periods=1).quantile(0.8) / c
    f["qtld20"] = c.rolling(20, min_periods=1).quantile(0.2) / c
    f["corr20"] = _corr(c, np.log(v + 1), 20)
    f["cord20"] = _corr(c / prev_c, np.log(v / v.shift(1) + 1), 20)
    cov, vx, vt, mx, mt = _pair_stats(c, t, 20)
    slope = cov / vt
    f["beta20"] = slope / c
    f["rsqr20"] = (cov * cov / (vx * vt)).where(vx > FLOOR**2)
    f["resi20"] = (c - (slope * t + (mx - slope * mt))) / c
    ema12 = c.ewm(span=12, adjust=True).mean()
    ema26 = c.ewm(span=26, adjust=True).mean()
    f["ema12"] = ema12 / c
    f["macd"] = (ema12 - ema26) / c
    f["vwma20"] = ((c * v).rolling(20, min_periods=1).sum()
                   / v.rolling(20, min_periods=1).sum() / c)
    f["vma20"] = mean(v, 20) / (v + 1e-12)
    f["cntp20"] = mean(up, 20)
    f["cntd20"] = f["cntp20"] - mean(down, 20)
    f["corr_rank_ov10"] = -1 * _corr(rank_open, rank_vol, 10)

    out = {"dt": df["dt"].to_numpy(), "symbol": df["symbol"].to_numpy()}
    for name, frame in f.items():
        out[name] = lay.long_pos(frame)
    # cross-sections at the root: the day's values side by side, one row-wise call each
    ret20 = lay.by_date(out["ret20"])
    out["csrank_ret20"] = lay.long_date(ret20.rank(axis=1, pct=True))
    ma20 = lay.by_date(out["ma20"])
    out["cszscore_ma20"] = lay.long_date(
        ma20.sub(ma20.mean(axis=1), axis=0).div(ma20.std(axis=1), axis=0))
    names = ["kmid", "klen", "kup", "klow", "ret5", "ret10", "ret20", "ret60", "ma5", "ma20",
             "ma60", "std20", "vol20", "max20", "min20", "rank20", "qtlu20", "qtld20", "corr20",
             "cord20", "beta20", "rsqr20", "resi20", "ema12", "macd", "vwma20", "vma20",
             "cntp20", "cntd20", "csrank_ret20", "cszscore_ma20", "corr_rank_ov10"]
    return pd.DataFrame({k: out[k] for k in ["dt", "symbol", *names]})
