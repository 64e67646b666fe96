"""The 101 formulaic alphas (Kakushadze, "101 Formulaic Alphas", 2016) in vectorised pandas,
written from the paper's definitions: wide frames (one row per date, one column per
instrument), whole-frame rolling windows and numpy sliding windows, never groupby-apply.

Conventions (the paper leaves them open; these are the usual readings):
- a window of d days holds today and the d - 1 rows before it, over rows (not calendar days),
  and needs all d of them (min_periods = d); non-integer windows are rounded down, as the paper
  says;
- rank(x) is the cross-sectional percentile rank, ties averaged (`rank(axis=1, pct=True)`);
  ts_rank(x, d) is today's percentile rank among the last d values (`rolling(d).rank(pct=True)`);
- decay_linear(x, d) weighs today d, yesterday d - 1, ... the oldest 1, divided by the sum of
  the weights; ts_argmax / ts_argmin give the position of the extreme within the window, 1 for
  the oldest row (ties: the first);
- correlation / covariance are the rolling sample statistics of pandas;
- scale(x, a) = a * x / sum|x| over the date; signedpower(x, a) = sign(x) |x|^a;
- indneutralize(x, g) subtracts each date's mean within the group; the panel has one industry
  level, which stands for the paper's sector, industry and subindustry classes;
- returns = close / close.shift(1) - 1, adv{d} = the d-day mean volume.
"""

from __future__ import annotations

import numpy as np
import pandas as pd
from numpy.lib.stride_tricks import sliding_window_view


# ---------------------------------------------------------------- the paper's functions

def rank(x):
    return x.rank(axis=1, pct=True)


def delay(x, d):
    return x.shift(int(d))


def delta(x, d):
    return x - x.shift(int(d))


def ts_sum(x, d):
    d = int(d)
    return x.rolling(d, min_periods=d).sum()


def sma(x, d):
    d = int(d)
    return x.rolling(d, min_periods=d).mean()


def stddev(x, d):
    d = int(d)
    return x.rolling(d, min_periods=d).std()


def correlation(x, y, d):
    d = int(d)
    out = x.rolling(d, min_periods=d).corr(y)
    return out.replace([np.inf, -np.inf], np.nan)


def covariance(x, y, d):
    d = int(d)
    return x.rolling(d, min_periods=d).cov(y)


def ts_min(x, d):
    d = int(d)
    return x.rolling(d, min_periods=d).min()


def ts_max(x, d):
    d = int(d)
    return x.rolling(d, min_periods=d).max()


def ts_rank(x, d):
    d = int(d)
    return x.rolling(d, min_periods=d).rank(pct=True)


def _windows(x, d, fn):
    """fn over the last d rows of every column, as one numpy call over a sliding view."""
    d = int(d)
    values = x.to_numpy(dtype=float)
    out = np.full(values.shape, np.nan)
    if len(values) >= d:
        view = sliding_window_view(values, d, axis=0)  # (rows - d + 1, columns, d)
        out[d - 1:] = fn(view)
    return pd.DataFrame(out, index=x.index, columns=x.columns)


def _arg(view, pick):
    found = pick(np.where(np.isnan(view), -np.inf if pick is np.argmax else np.inf, view), axis=2)
    bad = np.isnan(view).any(axis=2)
    return np.where(bad, np.nan, found + 1.0)


def ts_argmax(x, d):
    return _windows(x, d, lambda v: _arg(v, np.argmax))


def ts_argmin(x, d):
    return _windows(x, d, lambda v: _arg(v, np.argmin))


def product(x, d):
    return _windows(x, d, lambda v: np.prod(v, axis=2))


def decay_linear(x, d):
    d = int(d)
    weights = np.arange(1, d + 1, dtype=float)  # the oldest row 1, today d
    weights /= weights.sum()
    return _windows(x, d, lambda v: v @ weights)


def scale(x, a=1.0):
    return x.mul(a).div(x.abs().sum(axis=1), axis=0)


def signedpower(x, a):
    return np.sign(x) * x.abs() ** a


def indneutralize(x, groups):
    """x minus its date's mean within each group (groups: one label per column)."""
    means = x.T.groupby(groups.to_numpy()).transform("mean").T
    return x - means


def where(cond, a, b):
    """cond ? a : b, elementwise over frames or scalars; NaN where cond is NaN."""
    like = next(v for v in (cond, a, b) if isinstance(v, pd.DataFrame))
    a = a if isinstance(a, pd.DataFrame) else pd.DataFrame(a, index=like.index, columns=like.columns)
    b = b if isinstance(b, pd.DataFrame) else pd.DataFrame(b, index=like.index, columns=like.columns)
    return a.where(cond.astype(bool), b)


def lt(a, b):
    """a < b as 1.0 / 0.0 (NaN where either side is NaN)."""
    out = (a < b).astype(float)
    return out.where(~(pd.isna(a) | pd.isna(b)) if isinstance(a, pd.DataFrame) else out.notna())


def as_float(cond):
    return cond.astype(float)


# ---------------------------------------------------------------- the alphas

def alphas(p: dict[str, pd.DataFrame], industry: pd.Series) -> dict[str, pd.DataFrame]:
    """Every alpha over wide frames `p` (open, high, low, close, volume, vwap, cap), rows by
    date, columns by instrument; `industry` gives each column's group."""
    o, h, l, c, v, vwap, cap = (p[k] for k in ("open", "high", "low", "close", "volume", "vwap",
                                                "cap"))
    r = c / c.shift(1) - 1
    adv = {d: sma(v, d) for d in (5, 10, 15, 20, 30, 40, 50, 60, 81, 120, 150, 180)}
    ind = industry
    out: dict[str, pd.DataFrame] = {}
    A = out.__setitem__

    A("alpha001", rank(ts_argmax(signedpower(where(r < 0, stddev(r, 20), c), 2.0), 5)) - 0.5)
    A("alpha002", -1 * correlation(rank(delta(np.log(v), 2)), rank((c - o) / o), 6))
    A("alpha003", -1 * correlation(rank(o), rank(v), 10))
    A("alpha004", -1 * ts_rank(rank(l), 9))
    A("alpha005", rank(o - ts_sum(vwap, 10) / 10) * (-1 * (rank(c - vwap)).abs()))
    A("alpha006", -1 * correlation(o, v, 10))
    d7 = delta(c, 7)
    A("alpha007", where(adv[20] < v, -1 * ts_rank(d7.abs(), 60) * np.sign(d7), -1.0))
    p8 = ts_sum(o, 5) * ts_sum(r, 5)
    A("alpha008", -1 * rank(p8 - delay(p8, 10)))
    d1 = delta(c, 1)
    A("alpha009", where(0 < ts_min(d1, 5), d1, where(ts_max(d1, 5) < 0, d1, -1 * d1)))
    A("alpha010", rank(where(0 < ts_min(d1, 4), d1, where(ts_max(d1, 4) < 0, d1, -1 * d1))))
    A("alpha011", (rank(ts_max(vwap - c, 3)) + rank(ts_min(vwap - c, 3))) * rank(delta(v, 3)))
    A("alpha012", np.sign(delta(v, 1)) * (-1 * d1))
    A("alpha013", -1 * rank(covariance(rank(c), rank(v), 5)))
    A("alpha014", (-1 * rank(delta(r, 3))) * correlation(o, v, 10))
    A("alpha015", -1 * ts_sum(rank(correlation(rank(h), rank(v), 3)), 3))
    A("alpha016", -1 * rank(covariance(rank(h), rank(v), 5)))
    A("alpha017", ((-1 * rank(ts_rank(c, 10))) * rank(delta(delta(c, 1), 1)))
      * rank(ts_rank(v / adv[20], 5)))
    A("alpha018", -1 * rank(stddev((c - o).abs(), 5) + (c - o) + correlation(c, o, 10)))
    A("alpha019", (-1 * np.sign((c - delay(c, 7)) + delta(c, 7))) * (1 + rank(1 + ts_sum(r, 250))))
    A("alpha020", ((-1 * rank(o - delay(h, 1))) * rank(o - delay(c, 1))) * rank(o - delay(l, 1)))
    m8, s8, m2 = ts_sum(c, 8) / 8, stddev(c, 8), ts_sum(c, 2) / 2
    vr = v / adv[20]
    A("alpha021", where(m8 + s8 < m2, -1.0,
                        where(m2 < m8 - s8, 1.0, where((1 < vr) | (vr == 1), 1.0, -1.0))))
    A("alpha022", -1 * (delta(correlation(h, v, 5), 5) * rank(stddev(c, 20))))
    A("alpha023", where(ts_sum(h, 20) / 20 < h, -1 * delta(h, 2), 0.0))
    c24 = delta(ts_sum(c, 100) / 100, 100) / delay(c, 100)
    A("alpha024", where((c24 < 0.05) | (c24 == 0.05), -1 * (c - ts_min(c, 100)), -1 * delta(c, 3)))
    A("alpha025", rank(((-1 * r) * adv[20]) * vwap * (h - c)))
    A("alpha026", -1 * ts_max(correlation(ts_rank(v, 5), ts_rank(h, 5), 5), 3))
    A("alpha027", where(0.5 < rank(ts_sum(correlation(rank(v), rank(vwap), 6), 2) / 2), -1.0, 1.0))
    A("alpha028", scale(correlation(adv[20], l, 5) + (h + l) / 2 - c))
    A("alpha029", np.minimum(product(rank(rank(scale(np.log(ts_sum(ts_min(rank(rank(
        -1 * rank(delta(c - 1, 5)))), 2), 1))))), 1), 5) + ts_rank(delay(-1 * r, 6), 5))
    s30 = (np.sign(c - delay(c, 1)) + np.sign(delay(c, 1) - delay(c, 2))
           + np.sign(delay(c, 2) - delay(c, 3)))
    A("alpha030", ((1.0 - rank(s30)) * ts_sum(v, 5)) / ts_sum(v, 20))
    A("alpha031", rank(rank(rank(decay_linear(-1 * rank(rank(delta(c, 10))), 10))))
      + rank(-1 * delta(c, 3)) + np.sign(scale(correlation(adv[20], l, 12))))
    A("alpha032", scale(ts_sum(c, 7) / 7 - c) + 20 * scale(correlation(vwap, delay(c, 5), 230)))
    A("alpha033", rank(-1 * (1 - o / c) ** 1))
    A("alpha034", rank((1 - rank(stddev(r, 2) / stddev(r, 5))) + (1 - rank(delta(c, 1)))))
    A("alpha035", (ts_rank(v, 32) * (1 - ts_rank(c + h - l, 16))) * (1 - ts_rank(r, 32)))
    A("alpha036", 2.21 * rank(correlation(c - o, delay(v, 1), 15)) + 0.7 * rank(o - c)
      + 0.73 * rank(ts_rank(delay(-1 * r, 6), 5)) + rank(correlation(vwap, adv[20], 6).abs())
      + 0.6 * rank((ts_sum(c, 200) / 200 - o) * (c - o)))
    A("alpha037", rank(correlation(delay(o - c, 1), c, 200)) + rank(o - c))
    A("alpha038", (-1 * rank(ts_rank(c, 10))) * rank(c / o))
    A("alpha039", (-1 * rank(delta(c, 7) * (1 - rank(decay_linear(v / adv[20], 9)))))
      * (1 + rank(ts_sum(r, 250))))
    A("alpha040", (-1 * rank(stddev(h, 10))) * correlation(h, v, 10))
    A("alpha041", (h * l) ** 0.5 - vwap)
    A("alpha042", rank(vwap - c) / rank(vwap + c))
    A("alpha043", ts_rank(v / adv[20], 20) * ts_rank(-1 * delta(c, 7), 8))
    A("alpha044", -1 * correlation(h, rank(v), 5))
    A("alpha045", -1 * ((rank(ts_sum(delay(c, 5), 20) / 20) * correlation(c, v, 2))
                        * rank(correlation(ts_sum(c, 5), ts_sum(c, 20), 2))))
    d46 = (delay(c, 20) - delay(c, 10)) / 10 - (delay(c, 10) - c) / 10
    A("alpha046", where(0.25 < d46, -1.0, where(d46 < 0, 1.0, -1 * (c - delay(c, 1)))))
    A("alpha047", (((rank(1 / c) * v) / adv[20]) * ((h * rank(h - c)) / (ts_sum(h, 5) / 5)))
      - rank(vwap - delay(vwap, 5)))
    A("alpha048", indneutralize((correlation(delta(c, 1), delta(delay(c, 1), 1), 250)
                                 * delta(c, 1)) / c, ind)
      / ts_sum((delta(c, 1) / delay(c, 1)) ** 2, 250))
    A("alpha049", where(d46 < -0.1, 1.0, -1 * (c - delay(c, 1))))
    A("alpha050", -1 * ts_max(rank(correlation(rank(v), rank(vwap), 5)), 5))
    A("alpha051", where(d46 < -0.05, 1.0, -1 * (c - delay(c, 1))))
    A("alpha052", ((-1 * ts_min(l, 5)) + delay(ts_min(l, 5), 5))
      * rank((ts_sum(r, 240) - ts_sum(r, 20)) / 220) * ts_rank(v, 5))
    A("alpha053", -1 * delta(((c - l) - (h - c)) / (c - l), 9))
    A("alpha054", (-1 * ((l - c) * o ** 5)) / ((l - h) * c ** 5))
    A("alpha055", -1 * correlation(rank((c - ts_min(l, 12)) / (ts_max(h, 12) - ts_min(l, 12))),
                                   rank(v), 6))
    A("alpha056", 0 - (1 * (rank(ts_sum(r, 10) / ts_sum(ts_sum(r, 2), 3)) * rank(r * cap))))
    A("alpha057", 0 - (1 * ((c - vwap) / decay_linear(rank(ts_argmax(c, 30)), 2))))
    A("alpha058", -1 * ts_rank(decay_linear(correlation(indneutralize(vwap, ind), v, 3.92795),
                                            7.89291), 5.50322))
    A("alpha059", -1 * ts_rank(decay_linear(correlation(indneutralize(
        vwap * 0.728317 + vwap * (1 - 0.728317), ind), v, 4.25197), 16.2289), 8.19648))
    A("alpha060", 0 - (1 * ((2 * scale(rank((((c - l) - (h - c)) / (h - l)) * v)))
                            - scale(rank(ts_argmax(c, 10))))))
    A("alpha061", lt(rank(vwap - ts_min(vwap, 16.1219)), rank(correlation(vwap, adv[180], 17.9282))))
    A("alpha062", lt(rank(correlation(vwap, ts_sum(adv[20], 22.4101), 9.91009)),
                     rank(lt(rank(o) + rank(o), rank((h + l) / 2) + rank(h)))) * -1)
    A("alpha063", (rank(decay_linear(delta(indneutralize(c, ind), 2.25164), 8.22237))
                   - rank(decay_linear(correlation(vwap * 0.318108 + o * (1 - 0.318108),
                                                   ts_sum(adv[180], 37.2467), 13.557),
                                       12.2883))) * -1)
    A("alpha064", lt(rank(correlation(ts_sum(o * 0.178404 + l * (1 - 0.178404), 12.7054),
                                      ts_sum(adv[120], 12.7054), 16.6208)),
                     rank(delta((h + l) / 2 * 0.178404 + vwap * (1 - 0.178404), 3.69741))) * -1)
    A("alpha065", lt(rank(correlation(o * 0.00817205 + vwap * (1 - 0.00817205),
                                      ts_sum(adv[60], 8.6911), 6.40374)),
                     rank(o - ts_min(o, 13.635))) * -1)
    A("alpha066", (rank(decay_linear(delta(vwap, 3.51013), 7.23052))
                   + ts_rank(decay_linear((l * 0.96633 + l * (1 - 0.96633) - vwap)
                                          / (o - (h + l) / 2), 11.4157), 6.72611)) * -1)
    A("alpha067", (rank(h - ts_min(h, 2.14593))
                   ** rank(correlation(indneutralize(vwap, ind), indneutralize(adv[20], ind),
                                       6.02936))) * -1)
    A("alpha068", lt(ts_rank(correlation(rank(h), rank(adv[15]), 8.91644), 13.9333),
                     rank(delta(c * 0.518371 + l * (1 - 0.518371), 1.06157))) * -1)
    A("alpha069", (rank(ts_max(delta(indneutralize(vwap, ind), 2.72412), 4.79344))
                   ** ts_rank(correlation(c * 0.490655 + vwap * (1 - 0.490655), adv[20],
                                          4.92416), 9.0615)) * -1)
    A("alpha070", (rank(delta(vwap, 1.29456))
                   ** ts_rank(correlation(indneutralize(c, ind), adv[50], 17.8256),
                              17.9171)) * -1)
    A("alpha071", np.maximum(
        ts_rank(decay_linear(correlation(ts_rank(c, 3.43976), ts_rank(adv[180], 12.0647),
                                         18.0175), 4.20501), 15.6948),
        ts_rank(decay_linear(rank((l + o) - (vwap + vwap)) ** 2, 16.4662), 4.4388)))
    A("alpha072", rank(decay_linear(correlation((h + l) / 2, adv[40], 8.93345), 10.1519))
      / rank(decay_linear(correlation(ts_rank(vwap, 3.72469), ts_rank(v, 18.5188), 6.86671),
                          2.95011)))
    p73 = o * 0.147155 + l * (1 - 0.147155)
    A("alpha073", np.maximum(rank(decay_linear(delta(vwap, 4.72775), 2.91864)),
                             ts_rank(decay_linear((delta(p73, 2.03608) / p73) * -1, 3.33829),
                                     16.7411)) * -1)
    A("alpha074", lt(rank(correlation(c, ts_sum(adv[30], 37.4843), 15.1365)),
                     rank(correlation(rank(h * 0.0261661 + vwap * (1 - 0.0261661)), rank(v),
                                      11.4791))) * -1)
    A("alpha075", lt(rank(correlation(vwap, v, 4.24304)),
                     rank(correlation(rank(l), rank(adv[50]), 12.4413))))
    A("alpha076", np.maximum(rank(decay_linear(delta(vwap, 1.24383), 11.8259)),
                             ts_rank(decay_linear(ts_rank(correlation(indneutralize(l, ind),
                                                                      adv[81], 8.14941),
                                                          19.569), 17.1543), 19.383)) * -1)
    A("alpha077", np.minimum(rank(decay_linear((h + l) / 2 + h - (vwap + h), 20.0451)),
                             rank(decay_linear(correlation((h + l) / 2, adv[40], 3.1614),
                                               5.64125))))
    A("alpha078", rank(correlation(ts_sum(l * 0.352233 + vwap * (1 - 0.352233), 19.7428),
                                   ts_sum(adv[40], 19.7428), 6.83313))
      ** rank(correlation(rank(vwap), rank(v), 5.77492)))
    A("alpha079", lt(rank(delta(indneutralize(c * 0.60733 + o * (1 - 0.60733), ind), 1.23438)),
                     rank(correlation(ts_rank(vwap, 3.60973), ts_rank(adv[150], 9.18637),
                                      14.6644))))
    A("alpha080", (rank(np.sign(delta(indneutralize(o * 0.868128 + h * (1 - 0.868128), ind),
                                      4.04545)))
                   ** ts_rank(correlation(h, adv[10], 5.11456), 5.53756)) * -1)
    A("alpha081", lt(rank(np.log(product(rank(rank(correlation(vwap, ts_sum(adv[10], 49.6054),
                                                                8.47743)) ** 4), 14.9655))),
                     rank(correlation(rank(vwap), rank(v), 5.07914))) * -1)
    A("alpha082", np.minimum(rank(decay_linear(delta(o, 1.46063), 14.8717)),
                             ts_rank(decay_linear(correlation(indneutralize(v, ind),
                                                              o * 0.634196 + o * (1 - 0.634196),
                                                              17.4842), 6.92131),
                                     13.4283)) * -1)
    s83 = (h - l) / (ts_sum(c, 5) / 5)
    A("alpha083", (rank(delay(s83, 2)) * rank(rank(v))) / (s83 / (vwap - c)))
    A("alpha084", signedpower(ts_rank(vwap - ts_max(vwap, 15.3217), 20.7127), delta(c, 4.96796)))
    A("alpha085", rank(correlation(h * 0.876703 + c * (1 - 0.876703), adv[30], 9.61331))
      ** rank(correlation(ts_rank((h + l) / 2, 3.70596), ts_rank(v, 10.1595), 7.11408)))
    A("alpha086", lt(ts_rank(correlation(c, ts_sum(adv[20], 14.7444), 6.00049), 20.4195),
                     rank((o + c) - (vwap + o))) * -1)
    A("alpha087", np.maximum(rank(decay_linear(delta(c * 0.369701 + vwap * (1 - 0.369701),
                                                     1.91233), 2.65461)),
                             ts_rank(decay_linear(correlation(indneutralize(adv[81], ind), c,
                                                              13.4132).abs(), 4.89768),
                                     14.4535)) * -1)
    A("alpha088", np.minimum(rank(decay_linear((rank(o) + rank(l)) - (rank(h) + rank(c)),
                                               8.06882)),
                             ts_rank(decay_linear(correlation(ts_rank(c, 8.44728),
                                                              ts_rank(adv[60], 20.6966),
                                                              8.01266), 6.65053), 2.61957)))
    A("alpha089", ts_rank(decay_linear(correlation(l * 0.967285 + l * (1 - 0.967285), adv[10],
                                                   6.94279), 5.51607), 3.79744)
      - ts_rank(decay_linear(delta(indneutralize(vwap, ind), 3.48158), 10.1466), 15.3012))
    A("alpha090", (rank(c - ts_max(c, 4.66719))
                   ** ts_rank(correlation(indneutralize(adv[40], ind), l, 5.38375),
                              3.21856)) * -1)
    A("alpha091", (ts_rank(decay_linear(decay_linear(correlation(indneutralize(c, ind), v,
                                                                 9.74928), 16.398), 3.83219),
                           4.8667)
                   - rank(decay_linear(correlation(vwap, adv[30], 4.01303), 2.6809))) * -1)
    A("alpha092", np.minimum(ts_rank(decay_linear(lt(((h + l) / 2) + c, l + o), 14.7221),
                                     18.8683),
                             ts_rank(decay_linear(correlation(rank(l), rank(adv[30]), 7.58555),
                                                  6.94024), 6.80584)))
    A("alpha093", ts_rank(decay_linear(correlation(indneutralize(vwap, ind), adv[81], 17.4193),
                                       19.848), 7.54455)
      / rank(decay_linear(delta(c * 0.524434 + vwap * (1 - 0.524434), 2.77377), 16.2664)))
    A("alpha094", (rank(vwap - ts_min(vwap, 11.5783))
                   ** ts_rank(correlation(ts_rank(vwap, 19.6462), ts_rank(adv[60], 4.02992),
                                          18.0926), 2.70756)) * -1)
    A("alpha095", lt(rank(o - ts_min(o, 12.4105)),
                     ts_rank(rank(correlation(ts_sum((h + l) / 2, 19.1351),
                                              ts_sum(adv[40], 19.1351), 12.8742)) ** 5,
                             11.7584)))
    A("alpha096", np.maximum(
        ts_rank(decay_linear(correlation(rank(vwap), rank(v), 3.83878), 4.16783), 8.38151),
        ts_rank(decay_linear(ts_argmax(correlation(ts_rank(c, 7.45404), ts_rank(adv[60], 4.13242),
                                                   3.65459), 12.6556), 14.0365), 13.4143)) * -1)
    A("alpha097", (rank(decay_linear(delta(indneutralize(l * 0.721001 + vwap * (1 - 0.721001),
                                                         ind), 3.3705), 20.4523))
                   - ts_rank(decay_linear(ts_rank(correlation(ts_rank(l, 7.87871),
                                                              ts_rank(adv[60], 17.255),
                                                              4.97547), 18.5925), 15.7152),
                             6.71659)) * -1)
    A("alpha098", rank(decay_linear(correlation(vwap, ts_sum(adv[5], 26.4719), 4.58418), 7.18088))
      - rank(decay_linear(ts_rank(ts_argmin(correlation(rank(o), rank(adv[15]), 20.8187),
                                            8.62571), 6.95668), 8.07206)))
    A("alpha099", lt(rank(correlation(ts_sum((h + l) / 2, 19.8975), ts_sum(adv[60], 19.8975),
                                      8.8136)),
                     rank(correlation(l, v, 6.28259))) * -1)
    a100 = indneutralize(indneutralize(rank((((c - l) - (h - c)) / (h - l)) * v), ind), ind)
    b100 = indneutralize(correlation(c, rank(adv[20]), 5) - rank(ts_argmin(c, 30)), ind)
    A("alpha100", 0 - (1 * (((1.5 * scale(a100)) - scale(b100)) * (v / adv[20]))))
    A("alpha101", (c - o) / ((h - l) + 0.001))
    return out


def compute(table, names=None) -> dict[str, pd.DataFrame]:
    """The alphas (all, or those named) from a long pyarrow table with dt, symbol, the price
    fields, vwap, cap and industry: pivoted to wide frames, then computed."""
    df = table.to_pandas()
    wide = {k: df.pivot(index="dt", columns="symbol", values=k)
            for k in ("open", "high", "low", "close", "volume", "vwap", "cap")}
    industry = df.groupby("symbol", sort=True)["industry"].first().reindex(wide["close"].columns)
    with np.errstate(all="ignore"):
        out = alphas(wide, industry)
    if names is not None:
        out = {k: out[k] for k in names}
    return out
