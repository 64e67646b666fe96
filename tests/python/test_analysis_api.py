"""`vorel_factor.analyze_ic`: every kind of data, several factors in one call, the per-date and
summary tables, segments given as dates, and the checks that keep a report from going wrong."""

from __future__ import annotations

import datetime as dt
import math

import pyarrow as pa
import pytest

import vorel_factor as vf
import vorel_factor._vorel_factor as m
from conftest import walk_panel

np = pytest.importorskip("numpy")
pd = pytest.importorskip("pandas")

FACTOR = "Mean($close, 3) / $close - 1"


@pytest.fixture(scope="module")
def table():
    return walk_panel(8, 40, seed=11, symbol="S{}", start=dt.datetime(2022, 3, 1), volume=True)


def same_raw(a, b):
    return repr(a) == repr(b)  # NaN compares unequal; its repr does not


# The kinds of container are checked for every entry point in test_interop; here the package's
# result is the module's, and dates given as text read as the dates.
@pytest.mark.parametrize("make", [lambda t: t, lambda t: t.to_pandas().assign(
    dt=lambda f: f.dt.dt.strftime("%Y-%m-%d"))], ids=["table", "dt strings"])
def test_the_package_gives_the_module_result(table, make):
    expected = m._analyze_ic_arrow(table, FACTOR, vf.analysis.DEFAULT_LABEL)
    result = vf.analyze_ic(make(table), FACTOR)
    assert isinstance(result, vf.IcAnalysis)
    assert same_raw(result.raw, expected)


def test_per_date_and_summary_tables(table):
    r = vf.analyze_ic(table, FACTOR, groups=3, segments={"march": ("2022-03-01", "2022-04-01")})
    assert r.per_date.schema.field("dt").type == pa.timestamp("ns")
    assert r.per_date.column_names == list(r.raw["atomic"])
    dates = r.per_date.column("dt").to_pylist()
    assert [d.strftime("%Y-%m-%d") for d in dates] == r.raw["atomic"]["dt"]
    frame = r.to_pandas()
    assert frame.index.name == "dt" and "qret_g2" in frame and len(frame) == len(dates)
    assert r.summaries.column("segment").to_pylist() == ["total_summary", "march"]
    assert r.summaries.num_columns == len(r.raw["summaries"][0])
    assert r.summary is r.raw["summaries"][0]
    assert r.summaries_to_pandas().loc["march", "observation_count"] == 31
    assert "IcAnalysis(factor=" in repr(r)


def test_several_factors_share_one_call(table):
    factors = {"mean": FACTOR, "vol": "$volume", "rank": "CSRank($close)"}
    results = vf.analyze_ic(table, factors, segments={"a": (dt.date(2022, 3, 10), None)})
    assert list(results) == list(factors)
    for name, formula in factors.items():
        single = m._analyze_ic_arrow(table, formula, vf.analysis.DEFAULT_LABEL,
                                     segments={"a": ["2022-03-10", None]})
        assert same_raw(results[name].raw, single), name
    listed = vf.analyze_ic(table, [FACTOR, "$volume"])
    assert list(listed) == [FACTOR, "$volume"]


def test_the_result_dict_from_the_per_date_tables_is_the_modules():
    # The package takes the per-date columns as Arrow and builds the dict on demand: its date
    # texts must drop the time of day as the engine does, also before 1970 (where truncating
    # towards zero would give the next day) and at the ends of the timestamp range.
    table = walk_panel(6, 9, seed=3, start=dt.datetime(1969, 12, 29, 18), step=dt.timedelta(
        hours=7))
    ends = pa.table({
        "dt": pa.array([dt.datetime(1677, 9, 22, 23)] * 3 + [dt.datetime(2262, 4, 10, 23)] * 3,
                       pa.timestamp("ns")),
        "symbol": ["a", "b", "c"] * 2, "close": [1.0, 3.0, 2.0, 2.0, 1.0, 4.0]})
    for data, factor in [(table, "Mean($close, 2) / $close - 1"), (ends, "$close")]:
        for groups in (2, 3):
            r = vf.analyze_ic(data, factor, "$close", groups=groups, segments={"s": (None, None)})
            expected = m._analyze_ic_arrow(data, factor, "$close", groups=groups,
                                           segments={"s": [None, None]})
            assert same_raw(r.raw, expected)
            assert r.per_date.column_names == list(expected["atomic"])
            assert [str(t) for t in r.per_date.schema.types] == (
                ["timestamp[ns]", "double", "double", "int64", "double"] + ["double"] * (groups + 1))
            assert r.summary is r.raw["summaries"][0]


def test_an_analysis_built_from_the_module_dict_equals_the_package_s(table):
    # The constructor still takes the documented result dict and the dates as nanoseconds.
    r = vf.analyze_ic(table, FACTOR, groups=3)
    raw = m._analyze_ic_arrow(table, FACTOR, vf.analysis.DEFAULT_LABEL, groups=3)
    nanos = r.per_date.column("dt").cast(pa.int64()).to_pylist()
    links = (r.rank_autocorr.column("dt").cast(pa.int64()).to_pylist(),
             r.rank_autocorr.column("rank_autocorr").to_pylist())
    built = vf.IcAnalysis(FACTOR, vf.analysis.DEFAULT_LABEL, raw, nanos, None, links)
    for name in ("per_date", "summaries", "rank_autocorr"):
        ours, theirs = getattr(built, name), getattr(r, name)
        assert ours.schema == theirs.schema and same_raw(ours.to_pydict(), theirs.to_pydict())
    assert same_raw(built.raw, r.raw) and same_raw(built.summary, r.summary)


BOUNDS = [
    ("iso date", "2022-03-10"),
    ("iso datetime", "2022-03-10 00:00:00"),
    ("iso T", "2022-03-10T00:00"),
    ("date", dt.date(2022, 3, 10)),
    ("datetime", dt.datetime(2022, 3, 10)),
    ("pandas", pd.Timestamp("2022-03-10")),
    ("numpy", np.datetime64("2022-03-10")),
    ("aware", dt.datetime(2022, 3, 10, 1, tzinfo=dt.timezone(dt.timedelta(hours=1)))),
]


@pytest.mark.parametrize("bound", [b[1] for b in BOUNDS], ids=[b[0] for b in BOUNDS])
def test_segment_bounds(table, bound):
    s = vf.analyze_ic(table, FACTOR, segments={"s": (bound, None)}).summaries.to_pylist()[1]
    assert s["start_date"] == "2022-03-10"


def test_intraday_bound_keeps_its_time():
    t = pa.table({
        "dt": pa.array([dt.datetime(2022, 1, 3, h, 30) for h in (9, 10, 11) for _ in range(3)],
                       pa.timestamp("ns")),
        "symbol": ["a", "b", "c"] * 3,
        "close": [1.0, 2.0, 3.0, 1.5, 2.5, 2.0, 1.2, 2.1, 3.3],
    })
    r = vf.analyze_ic(t, "$close", segments={"late": (dt.datetime(2022, 1, 3, 10, 30), None)})
    assert r.summaries.column("observation_count").to_pylist() == [3, 2]


REFUSED = [
    ("unparseable bound", dict(segments={"s": ("2020/01/01", None)}), ValueError, "cannot read"),
    ("bound of a wrong type", dict(segments={"s": (20200101, None)}), TypeError, "a bound must"),
    ("segment as a str", dict(segments={"s": "2020-01-01"}), TypeError, "pair"),
    ("three bounds", dict(segments={"s": ("2020-01-01", None, None)}), ValueError, "pair"),
    ("nan ann_factor", dict(ann_factor=float("nan")), ValueError, "ann_factor"),
    ("zero ann_factor", dict(ann_factor=0), ValueError, "ann_factor"),
    ("negative ann_factor", dict(ann_factor=-252.0), ValueError, "ann_factor"),
    ("one group", dict(groups=1), ValueError, "groups"),
    ("winsor half", dict(winsor=0.5), ValueError, "winsor"),
]


@pytest.mark.parametrize("kwargs, exc, text", [r[1:] for r in REFUSED], ids=[r[0] for r in REFUSED])
def test_refuses_what_would_give_a_wrong_report(table, kwargs, exc, text):
    with pytest.raises(exc, match=text):
        vf.analyze_ic(table, FACTOR, **kwargs)


def test_engine_errors_pass_through(table):
    with pytest.raises(vf.VorelFactorError, match="unknown operator: Foo"):
        vf.analyze_ic(table, ["$close", "Foo($close)"])
    with pytest.raises(ValueError, match="at least one"):
        vf.analyze_ic(table, [])


def test_dropna_and_winsor_reach_the_engine(table):
    r = vf.analyze_ic(table, FACTOR, dropna=True, winsor=0.2)
    expected = m._analyze_ic_arrow(table, FACTOR, vf.analysis.DEFAULT_LABEL, dropna=True,
                                   winsor=0.2)
    assert same_raw(r.raw, expected)
    assert not same_raw(r.raw, vf.analyze_ic(table, FACTOR, dropna=True).raw)


def test_zoned_input_keeps_its_zone(table):
    zoned = table.set_column(0, "dt", table.column("dt").cast(pa.timestamp("ns", "Asia/Shanghai")))
    r = vf.analyze_ic(zoned, FACTOR)
    assert r.per_date.schema.field("dt").type == pa.timestamp("ns", "Asia/Shanghai")
    assert same_raw(r.raw, vf.analyze_ic(table, FACTOR).raw)


def test_usable_pairs_beside_all_pairs():
    # Three instruments over four dates; the factor is missing on the first date for two of them
    # and the label (the next close) on the last date for all: the IC reads only full pairs.
    days = [dt.datetime(2024, 1, d) for d in (1, 2, 3, 4)]
    x = {"a": [math.nan, 1.0, 2.0, 3.0], "b": [math.nan, 3.0, 1.0, 2.0], "c": [5.0, 2.0, 3.0, 1.0]}
    rows = [(s, i) for s in x for i in range(4)]
    table = pa.table({"dt": pa.array([days[i] for _, i in rows], pa.timestamp("s")),
                      "symbol": [s for s, _ in rows], "f": [x[s][i] for s, i in rows],
                      "close": [10.0 + i + ord(s) % 3 for s, i in rows]})
    r = vf.analyze_ic(table, "$f", segments={"late": ("2024-01-03", None)})
    counts = r.per_date.column("cross_section_count").to_pylist()
    assert counts == [3, 3, 3, 3]
    # Dates 1..4: 1, 3, 3 and 0 usable pairs.
    assert r.usable_pairs == [7, 3]
    assert r.summary["cross_section_count"] == 12
    from vorel_factor import report
    page = report.render_html(r)
    assert "<th>pairs, all rows</th><td>12</td><td>6</td>" in page
    assert "<th>pairs, usable</th><td>7</td><td>3</td>" in page
