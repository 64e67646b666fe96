"""Synthetic daily OHLCV panel for the peer benchmark.

Deterministic for a given (instruments, days, seed). Prices follow a geometric random walk per
instrument with a daily volatility drawn per instrument; volume is log-normal and loosely tied to
the size of the move. To look like real data the panel has gaps:

- about 5% of the instruments list late (their first row comes after the first day) and about 3%
  delist early;
- about 0.2% of the remaining (instrument, day) rows are dropped (suspensions);
- about 0.1% of the values of each field are NaN, independently per field.

Rows are ordered by date, then symbol, the way a daily file grows. `dt` is timestamp[ns] (naive),
`symbol` a string, the five fields float64.
"""

from __future__ import annotations

import argparse

import numpy as np
import pyarrow as pa

FIELDS = ("open", "high", "low", "close", "volume")


def generate_panel(instruments: int = 2000, days: int = 2500, seed: int = 7) -> pa.Table:
    rng = np.random.default_rng(seed)
    n, d = instruments, days

    # Business days from 2010-01-04 on (weekends skipped, no holiday calendar).
    all_days = np.arange(np.datetime64("2010-01-04"), np.datetime64("2010-01-04") + d * 2,
                         dtype="datetime64[D]")
    weekday = (all_days.astype("int64") + 3) % 7  # 0 = Monday
    dates = all_days[weekday < 5][:d]

    vol = rng.uniform(0.01, 0.035, size=n)
    drift = rng.normal(0.0002, 0.0004, size=n)
    start_price = np.exp(rng.normal(np.log(30.0), 0.8, size=n))

    ret = rng.standard_normal((d, n)) * vol + drift
    log_close = np.log(start_price) + np.cumsum(ret, axis=0)
    close = np.exp(log_close)
    prev_close = np.vstack([start_price[None, :], close[:-1]])
    open_ = prev_close * np.exp(rng.standard_normal((d, n)) * vol * 0.3)
    body_hi = np.maximum(open_, close)
    body_lo = np.minimum(open_, close)
    high = body_hi * np.exp(np.abs(rng.standard_normal((d, n))) * vol * 0.5)
    low = body_lo * np.exp(-np.abs(rng.standard_normal((d, n))) * vol * 0.5)
    base_volume = np.exp(rng.normal(np.log(1e6), 1.0, size=n))
    volume = np.round(base_volume * np.exp(rng.normal(0.0, 0.4, size=(d, n))
                                           + 8.0 * np.abs(ret - drift)))

    present = np.ones((d, n), dtype=bool)
    late = rng.random(n) < 0.05
    first_day = np.where(late, rng.integers(1, max(d // 2, 2), size=n), 0)
    early = rng.random(n) < 0.03
    last_day = np.where(early, rng.integers(d // 2, d, size=n), d)
    day_idx = np.arange(d)[:, None]
    present &= (day_idx >= first_day[None, :]) & (day_idx < last_day[None, :])
    present &= rng.random((d, n)) >= 0.002

    rows_d, rows_i = np.nonzero(present)  # row-major: ordered by date, then instrument
    columns = {}
    for name, arr in zip(FIELDS, (open_, high, low, close, volume)):
        v = arr[rows_d, rows_i].astype(np.float64)
        v[rng.random(v.shape[0]) < 0.001] = np.nan
        columns[name] = v

    width = max(4, len(str(n - 1)))
    symbols = np.array([f"S{i:0{width}d}" for i in range(n)], dtype=object)
    dt = pa.array(dates.astype("datetime64[ns]")[rows_d], type=pa.timestamp("ns"))
    sym = pa.array(symbols[rows_i], type=pa.string())
    return pa.table({"dt": dt, "symbol": sym, **{k: pa.array(v) for k, v in columns.items()}})


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--instruments", type=int, default=2000)
    p.add_argument("--days", type=int, default=2500)
    p.add_argument("--seed", type=int, default=7)
    p.add_argument("--out", help="write an Arrow IPC file here (else print a summary)")
    a = p.parse_args()
    t = generate_panel(a.instruments, a.days, a.seed)
    if a.out:
        with pa.OSFile(a.out, "wb") as f, pa.ipc.new_file(f, t.schema) as w:
            w.write_table(t)
    print(f"{t.num_rows} rows, {len(t.column_names)} columns, "
          f"{t.nbytes / 2**20:.1f} MiB in memory")


if __name__ == "__main__":
    main()
