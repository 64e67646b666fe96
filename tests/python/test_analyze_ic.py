"""`_analyze_ic_arrow` through the module: the result's layout, hand-worked cases, a seeded panel
against an independent pandas / scipy computation, segments, and argument errors."""

from __future__ import annotations

import datetime as dt
import inspect
import math

import pyarrow as pa
import pytest

import vorel_factor._vorel_factor as m
from conftest import equal_or_both_nan

np = pytest.importorskip("numpy")
pd = pytest.importorskip("pandas")
stats = pytest.importorskip("scipy.stats")

NAN = float("nan")
E = m.VorelFactorError
SUMMARY_KEYS = [
    "segment", "start_date", "end_date", "observation_count", "cross_section_count", "ic_mean",
    "rank_ic_mean", "ic_ir", "rank_ic_ir", "factor_annual_return", "factor_sharpe",
    "factor_annual_volatility", "factor_downside_volatility", "factor_max_drawdown",
    "long_max_drawdown", "long_short_max_drawdown", "long_annual_return", "long_sharpe",
    "benchmark_aggregate_return", "factor_aggregate_return", "long_short_aggregate_return",
    "excess_aggregate_return", "factor_rank_autocorr", "monotonicity_5", "monotonicity_8",
    "monotonicity_10",
]


def day(d, *hms):
    return dt.datetime(2020, 1, 1) + dt.timedelta(days=d) + dt.timedelta(
        hours=hms[0] if hms else 0, minutes=hms[1] if len(hms) > 1 else 0)


def cross_sections(*dates, x, y, symbols=None):
    """One row per (date, instrument): x[d][i] and y[d][i] for instrument i at dates[d]."""
    rows = [(dates[d], (symbols or "abcdefghijklmnopqrstuvwxyz")[i], x[d][i], y[d][i])
            for d in range(len(dates)) for i in range(len(x[d]))]
    return pa.table({
        "dt": pa.array([r[0] for r in rows], pa.timestamp("ns")),
        "symbol": pa.array([r[1] for r in rows], pa.string()),
        "x": pa.array([r[2] for r in rows], pa.float64()),
        "y": pa.array([r[3] for r in rows], pa.float64()),
    })


def analyze(table, **kw):
    return m._analyze_ic_arrow(table, "x", "y", **kw)


# ---------------------------------------------------------------- surface


def test_signature_and_docstring():
    sig = ("(table, factor, label, dropna=False, ann_factor=252.0, by_date=True, workers=0, "
           "winsor=0.0, cs_zscore=False, norm='none', norm_q=0.05, groups=5, segments=None)")
    assert str(inspect.signature(m._analyze_ic_arrow)) == sig
    assert m._analyze_ic_arrow.__doc__ == (
        "Analyze IC. Input is a pyarrow.Table, returns structured Python dict.\n\n"
        'Returns {"atomic": {...}, "summaries": [{...}, ...]} where:\n'
        "- atomic: per-date arrays (dt, ic, rank_ic, etc.)\n"
        "- summaries: list of IcRichSummaryResult dicts (total_summary + user segments)")


def test_layout_with_three_groups():
    t = cross_sections(day(0), day(1), x=[[1, 2, 3, 4]] * 2, y=[[0.1, 0.2, 0.3, 0.4]] * 2)
    r = analyze(t, groups=3)
    assert list(r) == ["atomic", "summaries"]
    assert list(r["atomic"]) == ["dt", "ic", "rank_ic", "cross_section_count", "benchmark",
                                 "qret_g0", "qret_g1", "qret_g2", "q_long_short"]
    assert r["atomic"]["dt"] == ["2020-01-01", "2020-01-02"]
    assert r["atomic"]["cross_section_count"] == [4, 4]
    assert all(type(v) is int for v in r["atomic"]["cross_section_count"])
    (total,) = r["summaries"]
    assert list(total) == SUMMARY_KEYS + ["qaggret_g0", "qaggret_g1", "qaggret_g2"]
    assert type(total["observation_count"]) is int and type(total["ic_mean"]) is float
    # Breakpoints at positions 0..3 of 1, 2, 3, 4: ties on a breakpoint fall in the lower group.
    assert r["atomic"]["qret_g0"] == [pytest.approx(0.15)] * 2
    assert r["atomic"]["qret_g1"] == [0.3, 0.3] and r["atomic"]["qret_g2"] == [0.4, 0.4]


def test_bare_field_name_is_a_field_and_missing_field_is_nan():
    t = cross_sections(day(0), x=[[1, 2, 3]], y=[[3, 1, 2]])
    assert m._analyze_ic_arrow(t, "x", "$y")["atomic"]["ic"] == m._analyze_ic_arrow(
        t, "$x", "y")["atomic"]["ic"]
    r = m._analyze_ic_arrow(t, "$nope", "y")
    assert math.isnan(r["atomic"]["ic"][0]) and r["atomic"]["cross_section_count"] == [3]


# ---------------------------------------------------------------- hand-worked cases


def test_five_groups_of_one_instrument_each():
    t = cross_sections(day(0), x=[[3, 1, 5, 2, 4]], y=[[30.0, 10.0, 50.0, 20.0, 40.0]])
    a = analyze(t)["atomic"]
    assert [a[f"qret_g{g}"][0] for g in range(5)] == [10.0, 20.0, 30.0, 40.0, 50.0]
    assert a["q_long_short"] == [40.0] and a["ic"] == [1.0] and a["rank_ic"] == [1.0]


def test_equal_factor_values_give_nan_ic_and_one_group():
    # 0.1 three times leaves a rounding residue in the raw sums; the IC must still be NaN.
    t = cross_sections(day(0), x=[[0.1, 0.1, 0.1]], y=[[1.0, 2.0, 4.0]])
    a = analyze(t)["atomic"]
    assert math.isnan(a["ic"][0]) and math.isnan(a["rank_ic"][0])
    assert a["qret_g0"] == [7.0 / 3] and all(math.isnan(a[f"qret_g{g}"][0]) for g in (1, 2, 3, 4))
    assert math.isnan(a["q_long_short"][0])


def test_winsorisation_clips_the_tails():
    x = [float(v) for v in range(1, 12)]
    y = [math.sin(v) for v in x]
    a = analyze(cross_sections(day(0), x=[x], y=[y]), winsor=0.1)["atomic"]
    clipped = [min(max(v, 2.0), 10.0) for v in x]
    assert a["ic"][0] == pytest.approx(np.corrcoef(clipped, y)[0, 1], rel=1e-12)
    for w in (0.0, 0.5, 0.7):
        assert analyze(cross_sections(day(0), x=[x], y=[y]), winsor=w)["atomic"]["ic"][0] == \
            pytest.approx(np.corrcoef(x, y)[0, 1], rel=1e-12)


def test_factor_return_needs_five_pairs():
    four = analyze(cross_sections(day(0), x=[[1, 2, 3, 4]], y=[[2, 4, 6, 9]]))
    five = analyze(cross_sections(day(0), x=[[1, 2, 3, 4, 5]], y=[[2, 4, 6, 9, 10]]))
    assert four["summaries"][0]["factor_aggregate_return"] == 0.0
    assert five["summaries"][0]["factor_aggregate_return"] == pytest.approx(
        (2 + 8 + 18 + 36 + 50) / 55, rel=1e-15)


def test_all_nan_labels_keep_their_date_unless_dropna():
    t = cross_sections(day(0), day(1), x=[[1, 2, 3], [1, 2, 3]], y=[[NAN] * 3, [1, 3, 2]])
    a = analyze(t)["atomic"]
    assert a["dt"] == ["2020-01-01", "2020-01-02"] and a["cross_section_count"] == [3, 3]
    assert all(math.isnan(a[k][0]) for k in ("ic", "rank_ic", "benchmark", "qret_g0"))
    assert analyze(t, dropna=True)["atomic"]["dt"] == ["2020-01-02"]


def test_ranks_before_pairing_unless_dropna():
    t = cross_sections(day(0), x=[[1, 2, 3, 4]], y=[[4, NAN, 1, 2]])
    kept = analyze(t)["atomic"]["rank_ic"][0]
    dropped = analyze(t, dropna=True)["atomic"]["rank_ic"][0]
    # Without dropna x is ranked over all four values (0, 2, 3), y over its three (2, 0, 1).
    assert kept == pytest.approx(np.corrcoef([0, 2, 3], [2, 0, 1])[0, 1], rel=1e-14)
    assert dropped == pytest.approx(stats.spearmanr([1, 3, 4], [4, 1, 2])[0], rel=1e-14)


def test_all_nan_factor_date_with_winsor_and_last_date_without_labels():
    # Winsorising a date without factor values and grouping a date without valid pairs (the
    # forward label's last date) must give NaN, not fail.
    t = cross_sections(day(0), day(1), day(2), x=[[NAN] * 3, [1, 2, 3], [1, 2, 3]],
                       y=[[1, 2, 3], [1, 2, 3], [NAN] * 3])
    r = analyze(t, winsor=0.1, groups=7)
    a = r["atomic"]
    assert a["cross_section_count"] == [3, 3, 3]
    assert all(math.isnan(a[f"qret_g{g}"][d]) for g in range(7) for d in (0, 2))
    assert a["ic"][1] == pytest.approx(1.0)


def test_single_instrument_has_no_dates():
    t = cross_sections(day(0), day(1), day(2), x=[[1], [2], [3]], y=[[1], [2], [3]])
    r = analyze(t)
    assert all(v == [] for v in r["atomic"].values()) and "qret_g4" in r["atomic"]
    (s,) = r["summaries"]
    assert (s["observation_count"], s["start_date"], s["end_date"]) == (0, "", "")
    assert s["factor_annual_volatility"] == 0.0 and s["factor_downside_volatility"] == 0.0
    assert math.isnan(s["ic_mean"]) and math.isnan(s["factor_aggregate_return"])
    assert math.isnan(s["qaggret_g0"]) and s["monotonicity_5"] == 0.0
    assert math.isnan(s["factor_rank_autocorr"])


def returns_table(factor_returns):
    # y = r * x gives a regression slope of exactly r on each date.
    x = [1.0, 2.0, 3.0, 4.0, 5.0]
    return cross_sections(*[day(d) for d in range(len(factor_returns))], x=[x] * len(factor_returns),
                          y=[[r * v for v in x] for r in factor_returns])


def test_drawdown_and_degenerate_sharpe():
    s = analyze(returns_table([0.5, -2.0]))["summaries"][0]
    assert s["factor_max_drawdown"] == (1.5 - (-0.5)) / 1.5
    s = analyze(returns_table([0.5] * 4))["summaries"][0]
    assert s["factor_sharpe"] == pytest.approx(math.sqrt(252) * 0.5 / 1e-8, rel=1e-15)
    assert s["factor_annual_volatility"] == 0.0 and s["factor_annual_return"] == 126.0
    one = analyze(returns_table([0.5]), segments={"one": ["2020-01-01", None]})["summaries"][1]
    assert (one["factor_annual_volatility"], one["factor_sharpe"]) == (0.0, 0.0)
    assert math.isnan(one["ic_ir"]) and one["factor_downside_volatility"] == 0.0


def test_monotonicity_with_fewer_instruments_than_groups():
    # Five instruments cannot fill ten groups; the empty groups must not count as returns of 0.
    s = analyze(returns_table([0.5, 0.25]))["summaries"][0]
    assert s["monotonicity_5"] == s["monotonicity_8"] == s["monotonicity_10"] == 1.0
    assert s["factor_rank_autocorr"] == 1.0


def test_intraday_dates_repeat_and_bounds_keep_the_time():
    times = [day(0, 9, 0), day(0, 9, 30), day(0, 10, 0)]
    t = cross_sections(*times, x=[[1, 2, 3]] * 3, y=[[1, 3, 2]] * 3)
    r = analyze(t, segments={"from 9:30": ["2020-01-01 09:30:00", None]})
    assert r["atomic"]["dt"] == ["2020-01-01"] * 3
    assert r["summaries"][1]["observation_count"] == 2


def test_segments():
    dates = [dt.datetime(2020, 1, 1), dt.datetime(2020, 6, 30), dt.datetime(2020, 7, 1),
             dt.datetime(2020, 9, 1)]
    t = cross_sections(*dates, x=[[1, 2, 3]] * 4, y=[[1, 3, 2]] * 4)
    segments = {
        "h1": ["2020-01-01", "2020-07-01"],
        "open end": ("2020-07-01",),
        "bad bounds": ["2020/01/01", "July"],
        "after": [None, None, "ignored"],
        "later": ["2021-01-01", None],
    }
    s = analyze(t, segments=segments)["summaries"]
    assert [x["segment"] for x in s] == ["total_summary", *segments]
    assert (s[1]["start_date"], s[1]["end_date"], s[1]["observation_count"]) == (
        "2020-01-01", "2020-06-30", 2)
    assert (s[2]["start_date"], s[2]["end_date"]) == ("2020-07-01", "2020-09-01")
    for whole in (s[3], s[4]):
        assert all(equal_or_both_nan(whole[k], s[0][k]) for k in s[0] if k != "segment")
    assert (s[5]["observation_count"], s[5]["cross_section_count"], s[5]["start_date"]) == (0, 0, "")


def test_stored_arguments_change_nothing():
    t = cross_sections(day(0), day(1), x=[[1, 2, 3, 5]] * 2, y=[[1, 3, 2, 4], [2, 1, 4, 3]])
    base = analyze(t)
    other = analyze(t, by_date=False, workers=7, cs_zscore=np.bool_(True), norm="robust",
                    norm_q=0.3)
    assert repr(base) == repr(other)


def test_root_cross_section_factor():
    t = cross_sections(day(0), x=[[10, 20, 20, 30]], y=[[1, 2, 3, 4]])
    a = m._analyze_ic_arrow(t, "CSRank($x)", "y")["atomic"]
    assert a["ic"][0] == pytest.approx(np.corrcoef([0.25, 0.625, 0.625, 1.0], [1, 2, 3, 4])[0, 1])


def test_nested_cross_sections_belong_to_their_call():
    f = "Mean(CSRank($x), 1)"
    for x, want in (([1, 2, 3], 1.0), ([3, 2, 1], -1.0), ([1, 3, 2], 0.5)):
        t = cross_sections(day(0), day(1), x=[x, x], y=[[1, 2, 3]] * 2)
        assert m._analyze_ic_arrow(t, f, "y")["atomic"]["ic"] == [pytest.approx(want)] * 2


# ---------------------------------------------------------------- offsets, scales, constant series


def two_pass_corr(a, b):
    """Pearson correlation from centred values (numpy's pairwise sums), each side divided by its
    largest deviation first so that tiny or huge scales neither underflow nor overflow. Far from
    zero the mean itself rounds (by 1e-4 at 1e12), so the deviations' own sums correct the
    co-moments (the corrected two-pass form): without that the reference is off by 4e-9 at an
    offset of 1e12, against exact rational arithmetic."""
    da, db = a - a.mean(), b - b.mean()
    da, db = da / np.abs(da).max(), db / np.abs(db).max()
    n = len(a)
    cab = (da * db).sum() - da.sum() * db.sum() / n
    caa, cbb = (da * da).sum() - da.sum() ** 2 / n, (db * db).sum() - db.sum() ** 2 / n
    return cab / np.sqrt(caa * cbb)


# factor = x_offset + x_scale * N(0, 1) (rounded as stored), label = y_offset + y_scale * (...).
@pytest.mark.parametrize("x_offset, x_scale, y_offset, y_scale", [
    (0.0, 1.0, 0.0, 1.0),
    (1.0, 1.0, 0.0, 0.01),
    (1e4, 1.0, 0.0, 1.0),
    (1e8, 1.0, 0.0, 1.0),
    (-1e12, 1.0, 0.0, 1.0),
    (1e12, 1.0, 100.0, 0.01),       # prices near 100 as the label
    (0.0, 1e-170, 0.0, 1.0),        # squares below the smallest double
    (0.0, 1e150, 0.0, 1e-150),
    (5e149, 1e145, 0.0, 1.0),
    (0.0, 1e-300, 1e-290, 1e-300),
])
def test_ic_at_offsets_and_scales_matches_a_two_pass_reference(x_offset, x_scale, y_offset,
                                                               y_scale):
    rng = np.random.default_rng(17)
    n_sym, n_day = 150, 3
    z = rng.normal(size=(n_day, n_sym))
    x = x_offset + x_scale * z
    y = y_offset + y_scale * (0.4 * z + rng.normal(size=(n_day, n_sym)))
    a = analyze(cross_sections(*[day(d) for d in range(n_day)], x=x.tolist(), y=y.tolist(),
                               symbols=[f"s{i:03d}" for i in range(n_sym)]))["atomic"]
    want = [two_pass_corr(x[d], y[d]) for d in range(n_day)]
    assert np.all(np.abs(np.array(a["ic"]) - want) <= 1e-12), (a["ic"], want)
    # Stored values can tie (1e12 + N(0, 1) keeps about four decimals): the ranks of the
    # stored values.
    want = [two_pass_corr(stats.rankdata(x[d]), stats.rankdata(y[d])) for d in range(n_day)]
    np.testing.assert_allclose(a["rank_ic"], want, rtol=0, atol=1e-13)


@pytest.mark.parametrize("x, y", [
    ([100.01, 100.02], [100.3, 100.1]),            # two instruments priced near 100
    ([1e8 + 1, 1e8 + 2, 1e8 + 4], [1, 2, 4]),      # a straight line far from the origin
    ([0.1 * k + 1e6 for k in range(50)], [0.3 * k - 7 for k in range(50)]),
])
def test_perfect_correlations_stay_within_one(x, y):
    ic = analyze(cross_sections(day(0), x=[x], y=[y], symbols=[f"s{i:02d}" for i in range(len(x))]))
    value = ic["atomic"]["ic"][0]
    want = two_pass_corr(np.array(x), np.array(y))
    assert abs(value) <= 1.0 and value == pytest.approx(want, abs=1e-13)


def test_constant_ic_series_has_no_information_ratio():
    # The same cross-section every day: ic, rank_ic and the factor return never vary, so their
    # deviations are 0 and the ratios over them are undefined, however the means round.
    x, y = [0.3, 0.1, 0.7, 0.9, 0.2], [0.013, -0.02, 0.011, 0.04, -0.007]
    s = analyze(cross_sections(*[day(d) for d in range(6)], x=[x] * 6, y=[y] * 6))["summaries"][0]
    assert math.isnan(s["ic_ir"]) and math.isnan(s["rank_ic_ir"])
    assert s["factor_annual_volatility"] == 0.0
    factor_return = sum(a * b for a, b in zip(x, y)) / sum(a * a for a in x)
    assert s["factor_sharpe"] == pytest.approx(math.sqrt(252) * factor_return / 1e-8, rel=1e-12)


# Factor ranks 1-2-3 on the first and last date, the middle date's factor as given; its labels
# missing (NaN). The chain of dates follows the factor alone, so dropna, which leaves the middle
# date without pairs, changes nothing.
@pytest.mark.parametrize("middle, want", [
    ([1, 2, 3], 1.0),
    ([3, 2, 1], -1.0),                 # two reversals: -1 and -1
    ([NAN, NAN, NAN], NAN),            # no common instruments on either link
    ([1, NAN, 3], 1.0),                # links over the two common instruments
])
def test_rank_autocorrelation_follows_the_factor_alone(middle, want):
    t = cross_sections(day(0), day(1), day(2), x=[[1, 2, 3], middle, [1, 2, 3]],
                       y=[[0.1, 0.3, 0.2], [NAN] * 3, [0.2, 0.1, 0.3]])
    for dropna in (False, True):
        s = analyze(t, dropna=dropna)["summaries"][0]
        assert equal_or_both_nan(s["factor_rank_autocorr"], want), (dropna, s["factor_rank_autocorr"])
    # A segment holding the last two dates holds one link, as long as the whole chain here.
    seg = analyze(t, dropna=True, segments={"late": ["2020-01-02", None]})["summaries"][1]
    assert equal_or_both_nan(seg["factor_rank_autocorr"], want)


# ---------------------------------------------------------------- seeded panel vs pandas


@pytest.fixture(scope="module")
def panel():
    rng = np.random.default_rng(7)
    n_sym, n_day = 30, 60
    dates = pd.date_range("2021-01-04", periods=n_day, freq="D")
    frame = pd.DataFrame({
        "dt": np.repeat(dates, n_sym),
        "symbol": np.tile([f"S{i:02d}" for i in range(n_sym)], n_day),
        "close": 100 * np.exp(np.cumsum(rng.normal(0, 0.02, (n_day, n_sym)), axis=0)).ravel(),
        "x": rng.normal(size=n_day * n_sym),
    })
    frame.loc[rng.random(len(frame)) < 0.05, "x"] = np.nan
    frame = frame.sample(frac=1.0, random_state=3).sort_values("dt", kind="stable")
    ref = frame.sort_values(["symbol", "dt"])
    ref["y"] = ref.groupby("symbol")["close"].shift(-1) / ref["close"] - 1
    return pa.Table.from_pandas(frame, preserve_index=False), ref


LABEL = "Ref($close, -1) / $close - 1"


def reference_dates(ref, groups=5):
    rows = []
    for date, g in ref.groupby("dt", sort=True):
        v = g.dropna(subset=["x", "y"])
        if len(v) < 2:
            continue
        out = {"dt": date, "count": len(v), "ic": stats.pearsonr(v.x, v.y)[0],
               "rank_ic": stats.spearmanr(v.x, v.y)[0], "benchmark": v.y.mean(),
               "factor_return": (v.x * v.y).sum() / (v.x * v.x).sum()}
        bins = pd.qcut(v.x, groups, labels=False)
        means = v.y.groupby(bins).mean()
        for k in range(groups):
            out[f"qret_g{k}"] = means.get(k, np.nan)
        rows.append(out)
    return pd.DataFrame(rows)


def test_seeded_panel_per_date(panel):
    table, ref = panel
    r = m._analyze_ic_arrow(table, "x", LABEL, dropna=True)
    got = pd.DataFrame(r["atomic"])
    want = reference_dates(ref)
    assert list(got.dt) == [d.strftime("%Y-%m-%d") for d in want.dt]
    assert list(got.cross_section_count) == list(want["count"])
    for key in ["ic", "rank_ic", "benchmark"] + [f"qret_g{k}" for k in range(5)]:
        np.testing.assert_allclose(got[key], want[key], rtol=1e-10, atol=1e-14, err_msg=key)
    np.testing.assert_allclose(got.q_long_short, want.qret_g4 - want.qret_g0, rtol=1e-10)


def test_seeded_panel_summary(panel):
    table, ref = panel
    r = m._analyze_ic_arrow(table, "x", LABEL, dropna=True, ann_factor=250)
    s = r["summaries"][0]
    want = reference_dates(ref)
    fr = want.factor_return
    sd = fr.std()
    equity = 1 + fr.cumsum()
    peak = np.maximum.accumulate(np.maximum(equity, 1.0))
    expected = {
        "observation_count": len(want), "cross_section_count": want["count"].sum(),
        "ic_mean": want.ic.mean(), "ic_ir": want.ic.mean() / want.ic.std(),
        "rank_ic_mean": want.rank_ic.mean(), "rank_ic_ir": want.rank_ic.mean() / want.rank_ic.std(),
        "factor_annual_return": 250 * fr.mean(),
        "factor_sharpe": math.sqrt(250) * fr.mean() / (sd + 1e-8),
        "factor_annual_volatility": math.sqrt(250) * sd,
        "factor_downside_volatility": math.sqrt(250) * fr[fr < 0].std(),
        "factor_max_drawdown": ((peak - equity) / peak).max(),
        "long_annual_return": 250 * want.qret_g4.mean(),
        "benchmark_aggregate_return": want.benchmark.sum(),
        "excess_aggregate_return": (fr - want.benchmark).sum(),
        "long_short_aggregate_return": (want.qret_g4 - want.qret_g0).sum(),
    }
    for k in range(5):
        expected[f"qaggret_g{k}"] = want[f"qret_g{k}"].sum()
    for key, value in expected.items():
        assert s[key] == pytest.approx(value, rel=1e-9), key

    # Monotonicity and rank autocorrelation over all dates with pairs.
    wide = ref.pivot(index="dt", columns="symbol", values="x")
    autocorr = [stats.spearmanr(a, b, nan_policy="omit")[0]
                for a, b in zip(wide.values[:-1], wide.values[1:])]
    common = [(~np.isnan(a) & ~np.isnan(b)) for a, b in zip(wide.values[:-1], wide.values[1:])]
    autocorr = [stats.spearmanr(a[c], b[c])[0]
                for a, b, c in zip(wide.values[:-1], wide.values[1:], common)]
    # Every link, the last date's too: the chain of dates follows the factor, not the pairs.
    assert s["factor_rank_autocorr"] == pytest.approx(np.mean(autocorr), rel=1e-9)
    for k in (5, 8, 10):
        acc = np.zeros(k)
        for _, g in ref.dropna(subset=["x", "y"]).groupby("dt"):
            acc += g.y.groupby(pd.qcut(g.x, k, labels=False)).mean().reindex(range(k)).values
        assert s[f"monotonicity_{k}"] == pytest.approx(
            stats.spearmanr(np.arange(k), acc)[0], rel=1e-9)


# ---------------------------------------------------------------- errors

T = cross_sections(day(0), day(1), x=[[1, 2, 3]] * 2, y=[[1, 3, 2]] * 2)


class EmptyBatches:
    """A table-like object with one batch of no rows (pyarrow tables drop empty batches)."""

    schema = T.schema

    def to_batches(self):
        return [T.to_batches()[0].slice(0, 0)]


ERROR_CASES = [
    ("factor int", lambda: m._analyze_ic_arrow(T, 1, "y"), TypeError, "argument 'factor': "),
    ("label None", lambda: m._analyze_ic_arrow(T, "x", None), TypeError, "argument 'label': "),
    ("dropna int", lambda: analyze(T, dropna=1), TypeError,
     "argument 'dropna': 'int' object cannot be converted to 'PyBool'"),
    ("by_date str", lambda: analyze(T, by_date="yes"), TypeError, "argument 'by_date': "),
    ("cs_zscore int", lambda: analyze(T, cs_zscore=0), TypeError, "argument 'cs_zscore': "),
    ("ann_factor str", lambda: analyze(T, ann_factor="x"), TypeError,
     "argument 'ann_factor': must be real number, not str"),
    ("winsor None", lambda: analyze(T, winsor=None), TypeError, "argument 'winsor': "),
    ("norm_q str", lambda: analyze(T, norm_q="x"), TypeError, "argument 'norm_q': "),
    ("norm int", lambda: analyze(T, norm=1), TypeError, "argument 'norm': "),
    ("groups float", lambda: analyze(T, groups=2.5), TypeError,
     "argument 'groups': 'float' object cannot be interpreted as an integer"),
    ("workers negative", lambda: analyze(T, workers=-1), OverflowError, None),
    ("groups huge", lambda: analyze(T, groups=2**64), OverflowError, None),
    ("segments list", lambda: analyze(T, segments=[("a", ["2020-01-01"])]), TypeError,
     "argument 'segments': 'list' object cannot be converted to 'PyDict'"),
    ("segment value str", lambda: analyze(T, segments={"a": "2020-01-01"}), TypeError,
     "a `str` cannot be extracted into a list of bounds"),
    ("segment value int", lambda: analyze(T, segments={"a": 5}), TypeError,
     "'int' object cannot be converted to 'Sequence'"),
    ("segment bound int", lambda: analyze(T, segments={"a": [20200101]}), TypeError,
     "'int' object cannot be converted to 'PyString'"),
    ("segment key int", lambda: analyze(T, segments={1: []}), TypeError,
     "'int' object cannot be converted to 'PyString'"),
    ("missing label", lambda: m._analyze_ic_arrow(T, "x"), TypeError,
     "_analyze_ic_arrow() missing 1 required positional argument: 'label'"),
    ("unknown keyword", lambda: analyze(T, group=3), TypeError,
     "_analyze_ic_arrow() got an unexpected keyword argument 'group'"),
    ("empty table", lambda: analyze(T.schema.empty_table()), ValueError, "empty input"),
    ("no rows", lambda: analyze(EmptyBatches()), E,
     "evaluation error: no data in ComputeResult"),
    ("no dt", lambda: analyze(T.drop_columns(["dt"])), E, "evaluation error: column 'dt' not found"),
    ("bad factor", lambda: m._analyze_ic_arrow(T, "Mean($x", "y"), E, "parse error at position"),
    ("bad label", lambda: m._analyze_ic_arrow(T, "x", "Foo($y)"), E, "unknown operator: Foo"),
    ("groups beyond memory", lambda: analyze(T, groups=2**62), MemoryError, None),
]


@pytest.mark.parametrize("call, exc, message", [c[1:] for c in ERROR_CASES],
                         ids=[c[0] for c in ERROR_CASES])
def test_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    if message is not None:
        text = str(info.value)
        assert text.startswith(message) if message.endswith(": ") or message.startswith(
            "parse") else text == message, text


def test_compile_error_comes_before_segment_errors():
    with pytest.raises(E):
        m._analyze_ic_arrow(T, "Foo(1)", "y", segments={"a": "bad"})
