"""The workload in polars, written the way a polars user writes it.

Polars keeps NaN as a value (it propagates through rolling windows) and skips only nulls, so the
panel's NaN values are turned into nulls on load. Windows follow our convention: rolling_* with
min_samples = the statistic's minimum count, `.over("symbol")`; cross-sections `.over("dt")`.
Two-series statistics mask both series to the rows where both are present; correlation and R²
are NaN where a standard deviation is at most 2e-5, as ours are. Comparisons with a
null give null, so the up/down flags are filled with False (our comparisons treat NaN as false).
EMA gives null on a null row; we forward-fill it within the instrument, which is the value our
EMA carries on such a row. The rolling rank is turned into a percentile by dividing by the
window's count of non-null values.
"""

from __future__ import annotations

import polars as pl
import pyarrow as pa

UNSUPPORTED: dict[str, str] = {}
FLOOR = 2e-5  # our Corr and Rsquare give NaN when a standard deviation is at most this


def _pairwise(x: pl.Expr, y: pl.Expr) -> tuple[pl.Expr, pl.Expr]:
    both = x.is_not_null() & y.is_not_null()
    return pl.when(both).then(x), pl.when(both).then(y)


def _corr(x: pl.Expr, y: pl.Expr, w: int) -> pl.Expr:
    a, b = _pairwise(x, y)
    flat = (a.rolling_std(w, min_samples=2) <= FLOOR) | (b.rolling_std(w, min_samples=2) <= FLOOR)
    return pl.when(flat.not_()).then(pl.rolling_corr(a, b, window_size=w, min_samples=2))


def compute(table: pa.Table) -> pl.DataFrame:
    df = pl.from_arrow(table).fill_nan(None).sort("symbol", "dt", maintain_order=True)
    o, h, l, c, v = (pl.col(k) for k in ("open", "high", "low", "close", "volume"))
    t = pl.col("t")
    df = df.with_columns(t=pl.int_range(pl.len()).cast(pl.Float64))
    prev_c = c.shift(1)

    v_c, t_c = _pairwise(c, t)
    slope = pl.rolling_cov(v_c, t_c, window_size=20, min_samples=2) / t_c.rolling_var(20, min_samples=2)
    intercept = v_c.rolling_mean(20, min_samples=1) - slope * t_c.rolling_mean(20, min_samples=1)
    up = (c > prev_c).fill_null(False).cast(pl.Float64)
    down = (c < prev_c).fill_null(False).cast(pl.Float64)
    ema12 = c.ewm_mean(span=12, adjust=True).forward_fill()
    ema26 = c.ewm_mean(span=26, adjust=True).forward_fill()

    per_symbol = {
        **{f"ret{n}": c / c.shift(n) - 1 for n in (5, 10, 20, 60)},
        **{f"ma{n}": c.rolling_mean(n, min_samples=1) / c for n in (5, 20, 60)},
        "std20": c.rolling_std(20, min_samples=2) / c,
        "vol20": (c / prev_c - 1).rolling_std(20, min_samples=2),
        "max20": h.rolling_max(20, min_samples=1) / c,
        "min20": l.rolling_min(20, min_samples=1) / c,
        "rank20": c.rolling_rank(20, min_samples=1)
        / c.is_not_null().cast(pl.Float64).rolling_sum(20, min_samples=1),
        "qtlu20": c.rolling_quantile(0.8, "linear", window_size=20, min_samples=1) / c,
        "qtld20": c.rolling_quantile(0.2, "linear", window_size=20, min_samples=1) / c,
        "corr20": _corr(c, (v + 1).log(), 20),
        "cord20": _corr(c / prev_c, (v / v.shift(1) + 1).log(), 20),
        "beta20": slope / c,
        "rsqr20": pl.when(c.rolling_std(20, min_samples=2) > FLOOR)
        .then(pl.rolling_corr(v_c, t_c, window_size=20, min_samples=2) ** 2),
        "resi20": (c - (slope * t + intercept)) / c,
        "ema12": ema12 / c,
        "macd": (ema12 - ema26) / c,
        "vwma20": (c * v).rolling_sum(20, min_samples=1) / v.rolling_sum(20, min_samples=1) / c,
        "vma20": v.rolling_mean(20, min_samples=1) / (v + 1e-12),
        "cntp20": up.rolling_mean(20, min_samples=1),
        "cntd20": up.rolling_mean(20, min_samples=1) - down.rolling_mean(20, min_samples=1),
    }
    out = df.with_columns(
        kmid=(c - o) / o,
        klen=(h - l) / o,
        kup=(h - pl.max_horizontal(o, c)) / o,
        klow=(pl.min_horizontal(o, c) - l) / o,
        **{k: e.over("symbol") for k, e in per_symbol.items()},
        rank_open=o.rank().over("dt") / o.count().over("dt"),
        rank_vol=v.rank().over("dt") / v.count().over("dt"),
    )
    r20, ma20 = pl.col("ret20"), pl.col("ma20")
    out = out.with_columns(
        csrank_ret20=r20.rank().over("dt") / r20.count().over("dt"),
        cszscore_ma20=(ma20 - ma20.mean().over("dt")) / ma20.std().over("dt"),
        corr_rank_ov10=(-1 * _corr(pl.col("rank_open"), pl.col("rank_vol"), 10)).over("symbol"),
    )
    names = ["kmid", "klen", "kup", "klow", *per_symbol, "csrank_ret20", "cszscore_ma20",
             "corr_rank_ov10"]
    return out.select("dt", "symbol", *names)
