"""A realistic sample panel: daily OHLCV bars for a few hundred instruments over a few years.

Generated locally and deterministically from a seed (nothing is downloaded). Each instrument's
close follows a geometric random walk with its own drift and volatility; the open gaps from the
previous close; high and low wrap open and close by a random range; volume is log-normal around
an instrument-specific level and rises with the size of the move. Each instrument belongs to one
industry (a text label) and has a fixed share count, from which its market cap follows. Rows are
ordered by date, then symbol, as a daily file grows.
"""

from __future__ import annotations

import numpy as np
import pyarrow as pa

__all__ = ["generate_panel", "INDUSTRIES"]

INDUSTRIES = ("Banks", "Energy", "Materials", "Industrials", "Consumer", "Health Care",
              "Technology", "Telecom", "Utilities", "Real Estate")


def generate_panel(
    instruments: int = 300,
    days: int = 756,
    start: str = "2021-01-04",
    seed: int = 42,
) -> pa.Table:
    """Returns a table with `dt` (timestamp[ns]), `symbol` (string), `open`, `high`, `low`,
    `close` (float64), `volume` (int64), `amount`, `vwap` (amount / volume), `cap` (market
    capitalisation; float64) and `industry` (string, one of `INDUSTRIES` per instrument)."""
    if instruments < 1 or days < 1:
        raise ValueError("instruments and days must be at least 1")
    rng = np.random.default_rng(seed)
    n, d = instruments, days

    first = np.busday_offset(np.datetime64(start, "D"), 0, roll="forward")
    dates = np.busday_offset(first, np.arange(d), roll="forward").astype("datetime64[ns]")
    symbols = np.array([f"{600000 + 7 * i:06d}.SH" for i in range(n)], dtype=object)

    # Per-instrument character: annual drift, annual volatility, starting price, volume level.
    drift = rng.normal(0.05, 0.10, n) / 252
    vol = rng.uniform(0.15, 0.60, n) / np.sqrt(252)
    price0 = np.exp(rng.uniform(np.log(3.0), np.log(300.0), n))
    volume_level = np.exp(rng.uniform(np.log(2e5), np.log(5e7), n))

    # A common market factor plus idiosyncratic noise, days along axis 0.
    market = rng.normal(0.0, 0.01, d)[:, None]
    beta = rng.uniform(0.5, 1.5, n)[None, :]
    shocks = beta * market + vol[None, :] * rng.standard_normal((d, n))
    log_ret = drift[None, :] - 0.5 * vol[None, :] ** 2 + shocks
    close = price0[None, :] * np.exp(np.cumsum(log_ret, axis=0))

    prev_close = np.vstack([price0[None, :], close[:-1]])
    gap = rng.normal(0.0, 0.3, (d, n)) * vol[None, :]
    open_ = prev_close * np.exp(gap)
    spread = np.abs(rng.normal(0.0, 0.6, (d, n))) * vol[None, :]
    high = np.maximum(open_, close) * np.exp(spread * rng.uniform(0.2, 1.0, (d, n)))
    low = np.minimum(open_, close) / np.exp(spread * rng.uniform(0.2, 1.0, (d, n)))

    move = np.abs(np.log(close / prev_close)) / vol[None, :]
    volume = volume_level[None, :] * np.exp(0.35 * rng.standard_normal((d, n)) + 0.3 * move)
    volume = np.round(volume / 100.0).astype(np.int64) * 100
    amount = volume * (open_ + high + low + close) / 4.0

    # Drawn from a generator of their own, so the prices above stay those of earlier releases.
    extra = np.random.default_rng([seed, 1])
    industry = np.array(INDUSTRIES, dtype=object)[extra.integers(0, len(INDUSTRIES), n)]
    shares = np.exp(extra.uniform(np.log(5e7), np.log(5e9), n))
    with np.errstate(invalid="ignore", divide="ignore"):
        vwap = np.where(volume > 0, amount / np.maximum(volume, 1), np.nan)
    cap = close * shares[None, :]

    def flat(a: np.ndarray) -> np.ndarray:
        return np.round(a, 2).reshape(-1) if a.dtype.kind == "f" else a.reshape(-1)

    return pa.table(
        {
            "dt": pa.array(np.repeat(dates, n), pa.timestamp("ns")),
            "symbol": pa.array(np.tile(symbols, d), pa.string()),
            "open": flat(open_),
            "high": flat(high),
            "low": flat(low),
            "close": flat(close),
            "volume": pa.array(volume.reshape(-1), pa.int64()),
            "amount": flat(amount),
            "vwap": flat(vwap),
            "cap": flat(cap),
            "industry": pa.array(np.tile(industry, d), pa.string()),
        }
    )
