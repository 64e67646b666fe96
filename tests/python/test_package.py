"""The friendly package API: every kind of `data`, key-column conversions, argument checks,
the sample generator and the demo."""

from __future__ import annotations

import datetime as dt
import re
import sys

import pyarrow as pa
import pytest

import vorel_factor as vf
from vorel_factor._io import FILE_FORMATS, write_file
from conftest import ohlc_pair

pd = pytest.importorskip("pandas")

FORMULAS = {"ret": "($close - $open) / $open", "range": "($high - $low) / $open"}


def base_table():
    return ohlc_pair(("B", "A"), pa.array([dt.datetime(2024, 1, d) for d in (2, 3, 4, 2, 3)],
                                          pa.timestamp("ns")))


@pytest.fixture(scope="module")
def expected():
    return vf.compute(base_table(), FORMULAS)


def frame():
    return base_table().to_pandas()


# How the key columns may come: each gives the same result as the plain table. (The kinds of
# container, from record batches to files, are checked for every entry point in test_interop.)
DATA_KINDS = [
    ("dataframe dt string", lambda tmp: frame().assign(dt=frame()["dt"].dt.strftime("%Y-%m-%d"))),
    ("dt text yyyymmdd", lambda tmp: base_table().set_column(
        0, "dt", pa.chunked_array([pa.array(["20240102", "20240103", "20240104", "20240102",
                                             "20240103"])]))),
    ("dataframe dt index", lambda tmp: frame().set_index("dt")),
    ("dict symbol", lambda tmp: base_table().set_column(
        1, "symbol", pa.chunked_array([pa.array(["B", "B", "B", "A", "A"]).dictionary_encode()]))),
    ("date32 dt", lambda tmp: base_table().set_column(
        0, "dt", base_table().column("dt").cast(pa.date32()))),
    ("yyyymmdd dt", lambda tmp: base_table().set_column(
        0, "dt", pa.chunked_array([pa.array([20240102, 20240103, 20240104, 20240102, 20240103])]))),
    ("tz dt", lambda tmp: base_table().set_column(
        0, "dt", base_table().column("dt").cast(pa.timestamp("ms", "UTC")))),
]


@pytest.mark.parametrize("make", [k[1] for k in DATA_KINDS], ids=[k[0] for k in DATA_KINDS])
def test_every_kind_of_data(make, tmp_path, expected):
    out = vf.compute(make(tmp_path), FORMULAS)
    if out.schema.field("dt").type.tz is not None:  # a zone comes back; the instants are equal
        naive = out.field(0).with_type(pa.timestamp("ns"))
        out = out.set_column(0, naive, out.column("dt").cast(naive.type))
    assert out.equals(expected)


def test_csv_symbol_keeps_leading_zeros(tmp_path):
    path = tmp_path / "codes.csv"
    path.write_text("dt,symbol,close\n2024-01-02,000001,1.5\n2024-01-02,600000,2.5\n")
    out = vf.compute(path, "$close")
    assert out.column("symbol").to_pylist() == ["000001", "600000"]


def test_factor_forms_and_output():
    t = base_table()
    one = vf.compute(t, "$close", output="pandas")
    assert isinstance(one, pd.DataFrame) and list(one.columns) == ["dt", "symbol", "$close"]
    named = vf.compute(t, ["$close", "$open"], names=["c", "o"])
    assert named.column_names == ["dt", "symbol", "c", "o"]
    assert vf.compute(t, {"c": "$close", "o": "$open"}).equals(named)
    # A formula that fails for every instrument is filled too (and says why).
    with pytest.warns(vf.EvaluationWarning, match="instrument not found: NOPE"):
        filled = vf.compute(t, ["ChangeInstrument('NOPE', $close)"], names=["x"], fill_na=0)
    assert filled.column("x").to_pylist() == [0.0] * 5


BAD_CALLS = [
    ("no dt", lambda: vf.compute(base_table().drop_columns(["dt"]), "$close"), ValueError,
     "input data has no 'dt' column"),
    ("no symbol", lambda: vf.compute(base_table().drop_columns(["symbol"]), "$close"), ValueError,
     "input data has no 'symbol' column"),
    ("names count", lambda: vf.compute(base_table(), ["$close"], names=["a", "b"]), ValueError,
     "2 names given for 1 factors"),
    ("names twice", lambda: vf.compute(base_table(), {"a": "$close"}, names=["a"]), ValueError,
     "give names either"),
    ("output", lambda: vf.compute(base_table(), "$close", output="arrow"), ValueError,
     "output must be one of"),
    ("data type", lambda: vf.compute(42, "$close"), TypeError, "data must be a pyarrow.Table"),
    ("missing file", lambda: vf.compute("/nonexistent/x.parquet", "$close"), FileNotFoundError,
     "no such file"),
    ("bad dt text", lambda: vf.compute(base_table().set_column(
        0, "dt", pa.chunked_array([pa.array(["x"] * 5)])), "$close"), ValueError,
     "column 'dt' has text that is not a date"),
    ("dt text format", lambda: vf.compute(base_table().set_column(
        0, "dt", pa.chunked_array([pa.array(["2024/13/45"] * 5)])), "$close"), ValueError,
     "accepted forms are 2021-01-04, 2021-01-04 09:30:00"),
    ("unknown category", lambda: vf.get_operators(category="cs"), ValueError,
     "'cs' is an operator type"),
    ("weights method", lambda: vf.weights.sorting(base_table(), "close", method="rank"),
     ValueError, "method must be 'equal' or 'rank_weighted', not 'rank'"),
    ("exposure method", lambda: vf.weights.direct_exposure(base_table(), "close", method="z"),
     ValueError, "method must be 'zscore' or 'rank' or 'minmax', not 'z'"),
    ("float dt", lambda: vf.compute(base_table().set_column(
        0, "dt", pa.chunked_array([pa.array([1.0] * 5)])), "$close"), TypeError,
     "column 'dt' must hold timestamps"),
    ("engine error", lambda: vf.compute(base_table(), "Foo($close)"), vf.VorelFactorError,
     "unknown operator: Foo"),
]


@pytest.mark.parametrize("call, error, text", [c[1:] for c in BAD_CALLS],
                         ids=[c[0] for c in BAD_CALLS])
def test_bad_calls(call, error, text):
    with pytest.raises(error) as info:
        call()
    assert text in str(info.value)


@pytest.mark.parametrize("name", sorted(
    [f"t{suffix}" for suffix in FILE_FORMATS] + ["t.csv.gz", "t.tsv.bz2"]))
def test_every_file_suffix_is_written_as_it_is_read(tmp_path, name):
    # One suffix table serves reading and the command line's writing: what is written under a
    # suffix reads back as the same table.
    table = vf.compute(vf.sample.generate_panel(3, 4), {"c": "$close"})
    table = table.set_column(1, "symbol", pa.array(["000001", "000002", "000003"] * 4))
    write_file(table, tmp_path / name)
    got = vf.read_file(tmp_path / name)
    assert got.column("symbol").to_pylist() == table.column("symbol").to_pylist()
    assert got.column("c").to_pylist() == table.column("c").to_pylist()
    assert pa.compute.cast(got.column("dt"), pa.timestamp("ns")).equals(table.column("dt"))


def test_unknown_suffix(tmp_path):
    path = tmp_path / "data.xlsx"
    path.write_bytes(b"")
    with pytest.raises(ValueError, match="cannot tell the format"):
        vf.compute(path, "$close")


NAN, INF = float("nan"), float("inf")
D = dt.datetime
# Calendar buckets and EMA weights that once gave wrong results, on one instrument.
ONE_INSTRUMENT = [
    ("two-month buckets start in January",
     [D(2020, 11, 1), D(2020, 12, 1), D(2021, 1, 1), D(2021, 2, 1), D(2021, 3, 1)],
     [1, 2, 3, 4, 5], "TResample($close, '2M', 'sum')", [3, NAN, 7, NAN, 5]),
    ("quarters and years end with the year",
     [D(2020, 11, 1), D(2020, 12, 1), D(2021, 1, 1), D(2021, 2, 1), D(2021, 3, 1)],
     [1, 2, 3, 4, 5], "TResample($close, 'Q', 'sum') + TResample($close, 'Y', 'sum')",
     [6, NAN, 24, NAN, NAN]),
    ("minutes either side of 1970",
     [D(1969, 12, 31, 23, 59, 30), D(1969, 12, 31, 23, 59, 50), D(1970, 1, 1, 0, 0, 10),
      D(1970, 1, 1, 0, 0, 50)],
     [1, 2, 3, 4], "TResample($close, '1min', 'sum')", [3, NAN, 7, NAN]),
    ("EMA span 1 is the series",
     [D(2024, 1, d) for d in range(1, 7)], [1, INF, 3, NAN, -INF, 2], "EMA($close, 1)",
     [1, INF, 3, NAN, -INF, 2]),
]


@pytest.mark.parametrize("dates, close, formula, want", [c[1:] for c in ONE_INSTRUMENT],
                         ids=[c[0] for c in ONE_INSTRUMENT])
def test_one_instrument_results(dates, close, formula, want):
    t = pa.table({"dt": pa.array(dates, pa.timestamp("ns")), "symbol": ["A"] * len(dates),
                  "close": pa.array(close, pa.float64())})
    got = vf.compute(t, formula, allow_lookahead=True).column(formula).to_pylist()
    assert [str(v) for v in got] == [str(float(v)) for v in want]


def test_get_operators_passthrough():
    assert vf.get_operators() == vf._vorel_factor.get_operators()
    assert vf.get_operators("cross_section") == vf._vorel_factor.get_operators("cross_section")


def test_sample_panel_is_deterministic_and_sane():
    import pyarrow.compute as pc

    a = vf.sample.generate_panel(instruments=20, days=30, seed=3)
    assert a.equals(vf.sample.generate_panel(instruments=20, days=30, seed=3))
    assert not a.equals(vf.sample.generate_panel(instruments=20, days=30, seed=4))
    assert a.num_rows == 600
    assert a.schema.field("dt").type == pa.timestamp("ns")
    assert a.schema.field("volume").type == pa.int64()
    assert pc.count_distinct(a.column("symbol")).as_py() == 20
    ok = pc.and_(pc.greater_equal(a.column("high"), a.column("close")),
                 pc.less_equal(a.column("low"), a.column("open")))
    assert pc.all(ok).as_py()
    assert pc.min(a.column("close")).as_py() > 0


def test_demo_runs(capsys):
    vf.demo.main(["--instruments", "12", "--days", "40"])
    out = capsys.readouterr().out
    assert "computed" in out and "intraday_ret" in out


@pytest.mark.parametrize("module, call, extra", [
    ("pandas", lambda t: vf.compute(t, {"x": "$close"}, output="pandas"), "pandas"),
    ("polars", lambda t: vf.compute(t, {"x": "$close"}, output="polars"), "polars"),
    ("pandas", lambda t: vf.analyze_ic(t, "$close").to_pandas(), "pandas"),
    ("matplotlib", lambda t: vf.analyze_ic(t, "$close").plot(), "plot"),
    ("tqdm", lambda t: vf.compute(t, {"x": "$close", "y": "$close"}, progress=True), "progress"),
])
def test_missing_extra_names_what_to_install(monkeypatch, module, call, extra):
    # As in a virtual environment that holds only the wheel: the optional module cannot load.
    import builtins
    real_import = builtins.__import__

    def refuse(name, *args, **kwargs):
        if name == module or name.startswith(module + "."):
            raise ImportError(f"No module named '{name}'")
        return real_import(name, *args, **kwargs)

    monkeypatch.setattr(builtins, "__import__", refuse)
    for name in [m for m in sys.modules if m == module or m.startswith(module + ".")]:
        monkeypatch.delitem(sys.modules, name)
    table = pa.table({"dt": pa.array([dt.datetime(2024, 1, d) for d in (1, 2, 3)] * 2),
                      "symbol": ["a"] * 3 + ["b"] * 3, "close": [1.0, 2, 3, 4, 2, 1]})
    with pytest.raises(ImportError, match=re.escape(f"pip install 'vorel_factor[{extra}]'")):
        call(table)
