"""The data ecosystem around the engine: Arrow PyCapsule producers in, time zones kept, polars
out without copies, progress bars."""

from __future__ import annotations

import datetime as dt
import json
import sys
from zoneinfo import ZoneInfo

import pyarrow as pa
import pyarrow.compute as pc
import pytest

import vorel_factor as vf
from vorel_factor import _io, _vorel_factor
from conftest import INPUT_KINDS, ArrayOnly, bit_identical, grid_panel

FORMULAS = {
    "gap": "Mean($close, 3) / $close - 1",
    "rank": "CSRank($close / Ref($close, 1))",
    "nested": "Std(CSZscore($volume), 4)",
}


def panel(unit="ns", tz=None):
    return grid_panel(unit=unit, tz=tz)


@pytest.fixture(scope="module")
def expected():
    return _vorel_factor._compute_arrow(panel(), list(FORMULAS.values()), list(FORMULAS))


def _reader(t):
    return pa.RecordBatchReader.from_batches(t.schema, t.to_batches(max_chunksize=5))


def _ic(data):
    return vf.analyze_ic(data, factor="Mean($close, 3) / $close",
                         label="Ref($close, -1) / $close - 1", groups=2)


def _same_ic(a, b):
    dump = lambda r: json.dumps(r.summary, sort_keys=True, default=str)
    return dump(a) == dump(b) and bit_identical(a.per_date, b.per_date)


# Each entry point that reads `data`, and how two of its results are compared.
ENTRY_POINTS = {
    "compute": (lambda data: vf.compute(data, FORMULAS), bit_identical),
    "analyze_ic": (_ic, _same_ic),
    "weights.sorting": (lambda data: vf.weights.sorting(data, "close", top_pct=0.4,
                                                        bottom_pct=0.4), bit_identical),
    "weights.direct_exposure": (lambda data: vf.weights.direct_exposure(data, "close"),
                                bit_identical),
    "ts_norm": (lambda data: vf.ts_norm(data, "close", ["sma", "rank_norm"]), bit_identical),
}


@pytest.mark.parametrize("entry", list(ENTRY_POINTS))
@pytest.mark.parametrize("make", [k[1] for k in INPUT_KINDS], ids=[k[0] for k in INPUT_KINDS])
def test_every_kind_of_input_gives_the_same_result(make, entry, tmp_path):
    run, agree = ENTRY_POINTS[entry]
    assert agree(run(make(panel(), tmp_path)), run(panel()))


def test_weights_and_ts_norm_give_polars_frames():
    pl = pytest.importorskip("polars")
    frame = vf.weights.direct_exposure(pl.from_arrow(panel()), "close", output="polars")
    assert isinstance(frame, pl.DataFrame)
    assert frame["weight"].to_list() == vf.weights.direct_exposure(
        panel(), "close").column("weight").to_pylist()
    frame = vf.ts_norm(pl.from_arrow(panel()), "close", "sma", output="polars")
    assert isinstance(frame, pl.DataFrame)
    assert frame["signal"].to_list() == vf.ts_norm(panel(), "close", "sma").column(
        "signal").to_pylist()


@pytest.mark.parametrize("make", [k[1] for k in INPUT_KINDS if k[2]],
                         ids=[k[0] for k in INPUT_KINDS if k[2]])
def test_module_reads_the_capsules(make, expected, tmp_path):
    data = make(panel(), tmp_path)
    assert hasattr(data, "__arrow_c_stream__") or hasattr(data, "__arrow_c_array__")
    out = _vorel_factor._compute_arrow(data, list(FORMULAS.values()), list(FORMULAS))
    assert bit_identical(out, expected)


class StreamOf:
    """A minimal producer: whatever `__arrow_c_stream__` should hand over."""

    def __init__(self, make):
        self.make = make

    def __arrow_c_stream__(self, requested_schema=None):
        return self.make()


class BatchesOnly:
    """A table-like object without the protocol: read through pyarrow's reader."""

    def __init__(self, table):
        self.schema = table.schema
        self._table = table

    def to_batches(self):
        return self._table.to_batches()


def _raise():
    raise OSError("producer failed")


STREAM_ERRORS = [
    ("schema capsule", lambda: panel().schema.__arrow_c_schema__(), ValueError,
     "Expected name 'arrow_array_stream' in PyCapsule, instead got 'arrow_schema'"),
    ("not a capsule", lambda: 42, ValueError,
     "Expected name 'arrow_array_stream' in PyCapsule, instead got ''"),
    ("producer raises", _raise, OSError, "producer failed"),
    ("no batches", lambda: pa.RecordBatchReader.from_batches(panel().schema, [])
     .__arrow_c_stream__(), ValueError, "empty input"),
]


def test_single_batch_must_be_a_struct():
    with pytest.raises(TypeError, match="Expected Struct type from __arrow_c_array."):
        _vorel_factor._compute_arrow(ArrayOnly(pa.array([1.0, 2.0])), ["$close"])


@pytest.mark.parametrize("make, error, text", [c[1:] for c in STREAM_ERRORS],
                         ids=[c[0] for c in STREAM_ERRORS])
def test_capsule_stream_errors(make, error, text):
    with pytest.raises(error) as info:
        _vorel_factor._compute_arrow(StreamOf(make), ["$close"])
    assert str(info.value) == text


def test_objects_without_the_protocol_still_read(expected):
    out = _vorel_factor._compute_arrow(BatchesOnly(panel()), list(FORMULAS.values()),
                                       list(FORMULAS))
    assert bit_identical(out, expected)


def test_stream_is_released_once_consumed():
    # The engine takes the stream over from the capsule; dropping the capsule afterwards must
    # not release it a second time (a crash or a leak under the sanitizers otherwise).
    reader = _reader(panel())
    _vorel_factor._compute_arrow(reader, ["$close"])
    with pytest.raises(Exception):
        reader.read_next_batch()


ZONES = ["Asia/Shanghai", "America/New_York", "UTC"]


@pytest.mark.parametrize("zone", ZONES)
@pytest.mark.parametrize("unit", ["s", "us"])
def test_zone_aware_dt_comes_back_in_its_zone(zone, unit, expected):
    table = panel(unit, zone)
    out = vf.compute(table, FORMULAS)
    assert out.schema.field("dt").type == pa.timestamp("ns", zone)
    # Same instants as the input rows, so the result joins back onto the input.
    table = table.set_column(0, "dt", table.column("dt").cast(pa.timestamp("ns", zone)))
    assert out.column("dt").equals(table.column("dt"))
    assert out.column("dt")[0].as_py() == dt.datetime(2024, 1, 1, tzinfo=ZoneInfo(zone))
    plain = vf.compute(panel(), FORMULAS)
    assert bit_identical(out.drop_columns(["dt"]), plain.drop_columns(["dt"]))
    joined = table.join(out.set_column(1, "symbol", out.column("symbol").cast(pa.string())),
                        keys=["dt", "symbol"])
    assert joined.num_rows == table.num_rows


def test_cross_sections_compare_instants_when_buckets_follow_the_wall_clock():
    """New York's clocks go back at 02:00 on 3 November 2024, so 01:30 comes twice: `a` has a
    row at the first (05:30 UTC), `b` at the second (06:30 UTC). A resampling formula sees the
    wall clock, but a cross-section over it still ranks rows of one instant together: here the
    same as on the UTC instants (the hourly buckets split the same rows either way): a table in
    which two instants show one wall time keeps its UTC buckets, and says so."""
    utc = [dt.datetime(2024, 11, 3, h, 30) for h in (4, 5, 4, 6)]
    naive = pa.table({"dt": pa.array(utc, pa.timestamp("s")), "symbol": ["a", "a", "b", "b"],
                      "close": [1.0, 2.0, 3.0, 4.0]})
    zoned = naive.set_column(0, "dt", naive.column("dt").cast(pa.timestamp("s", "UTC"))
                             .cast(pa.timestamp("s", "America/New_York")))
    formulas = {"bucket_rank": "CSRank(TResample($close, 'H', 'last'))",
                "nested": "Mean(CSRank(TResample($close, 'H', 'last')), 1)",
                "rank": "CSRank($close)"}
    with pytest.warns(vf.VorelFactorWarning, match="repeated hour of a clock change"):
        got = vf.compute(zoned, formulas, allow_lookahead=True)
    want = vf.compute(naive, formulas, allow_lookahead=True)
    assert bit_identical(got.drop_columns(["dt"]), want.drop_columns(["dt"]))
    assert got.column("dt").cast(pa.int64()).equals(want.column("dt").cast(pa.int64()))
    # Ranked together only at 04:30 UTC.
    ranks = got.column("bucket_rank").to_pylist()
    assert ranks[0] != ranks[1] and ranks[1] == ranks[3]


def test_zone_kept_through_frames():
    pd = pytest.importorskip("pandas")
    pl = pytest.importorskip("polars")
    zone = "Asia/Shanghai"
    frame = panel("ns", zone).to_pandas()
    out = vf.compute(frame, FORMULAS, output="pandas")
    assert str(out["dt"].dt.tz) == zone
    pd.testing.assert_series_equal(out["dt"], frame["dt"], check_names=False)
    out_pl = vf.compute(pl.from_pandas(frame), FORMULAS, output="polars")
    assert out_pl.schema["dt"] == pl.Datetime("ns", zone)
    assert out_pl["dt"].to_list() == frame["dt"].dt.to_pydatetime().tolist()


def test_module_output_stays_naive():
    out = _vorel_factor._compute_arrow(panel("s", "Asia/Shanghai"), ["$close"])
    assert out.schema.field("dt").type == pa.timestamp("ns")
    # Shanghai midnight is 16:00 UTC the day before.
    assert out.column("dt")[0].as_py() == dt.datetime(2023, 12, 31, 16)


def _address(array):
    return array.buffers()[-1].address


def test_zone_restored_without_copy(expected):
    zoned = _io.restore_zone(expected, "Asia/Shanghai")
    assert _address(zoned.column("dt").chunk(0)) == _address(expected.column("dt").chunk(0))


def test_polars_output_shares_the_buffers(expected):
    pl = pytest.importorskip("polars")
    frame = _io.convert_output(expected, "polars")
    assert isinstance(frame, pl.DataFrame)
    assert frame.columns == expected.column_names
    for name in ["dt", *FORMULAS]:
        theirs = frame[name].to_arrow()
        ours = expected.column(name).chunk(0)
        assert _address(theirs) == _address(ours), name
    assert frame["symbol"].to_list() == expected.column("symbol").to_pylist()
    assert frame.equals(pl.from_arrow(expected))


def test_output_polars_through_compute(expected):
    pl = pytest.importorskip("polars")
    out = vf.compute(panel(), FORMULAS, output="polars")
    assert isinstance(out, pl.DataFrame)
    assert out["symbol"].to_list() == expected.column("symbol").to_pylist()
    assert out["dt"].to_list() == expected.column("dt").to_pylist()
    for name in FORMULAS:
        assert bit_identical(pa.table({name: out[name].to_arrow()}), pa.table([expected.column(name)], [name]))


def test_progress_bar_gives_the_same_result(capsys):
    pytest.importorskip("tqdm")
    formulas = [f"Mean($close, {w})" for w in range(1, 24)] + ["CSRank($close)"]
    plain = vf.compute(panel(), formulas, fill_na=0.0)
    shown = vf.compute(panel(), formulas, fill_na=0.0, progress=True)
    assert bit_identical(shown, plain)
    err = capsys.readouterr().err
    assert "vorel_factor" in err and f"{len(formulas)}/{len(formulas)}" in err
    single = vf.compute(panel(), "$close", names=["c"], progress=True)
    assert bit_identical(single, vf.compute(panel(), "$close", names=["c"]))


def test_progress_needs_tqdm(monkeypatch):
    monkeypatch.setitem(sys.modules, "tqdm.auto", None)
    with pytest.raises(ImportError, match="progress=True needs tqdm"):
        vf.compute(panel(), "$close", progress=True)
    # Off by default: tqdm is never imported.
    assert vf.compute(panel(), "$close").num_rows == panel().num_rows


SYMBOL_KINDS = {
    "string": (pa.string(), ["A", "B", "C"]),
    "large_string": (pa.large_string(), ["A", "B", "C"]),
    "dictionary": (pa.dictionary(pa.int32(), pa.string()), ["A", "B", "C"]),
    "int64": (pa.int64(), [600000, 7, 12]),
    "int32": (pa.int32(), [9, 10, 300]),
}
DT_KINDS = {
    "timestamp_s": lambda d: pa.array(d, pa.timestamp("s")),
    "timestamp_ns_zone": lambda d: pa.array(d, pa.timestamp("ns", "Asia/Shanghai")),
    "date32": lambda d: pa.array([x.date() for x in d], pa.date32()),
}


def _dask_compute(table, formulas):
    dd = pytest.importorskip("dask.dataframe")
    import dask

    import vorel_factor.dask as vfd

    frame = dd.from_pandas(table.to_pandas(), npartitions=2, sort=False)
    with dask.config.set({"scheduler": "synchronous", "dataframe.shuffle.method": "tasks"}):
        out = pa.Table.from_pandas(vfd.compute(frame, formulas).compute(), preserve_index=False)
    if pa.types.is_large_string(out.schema.field("symbol").type):  # pandas text in Arrow
        out = out.set_column(1, "symbol", out.column("symbol").cast(pa.string()))
    return out


# Every entry point that returns (dt, symbol, values): its result and the column it fills.
JOIN_ENTRY_POINTS = {
    "compute": (lambda t: vf.compute(t, {"ma": "Mean($close, 2)"}), "ma"),
    "plan": (lambda t: vf.compile({"ma": "Mean($close, 2)"}).compute(t), "ma"),
    "dask": (lambda t: _dask_compute(t, {"ma": "Mean($close, 2)"}), "ma"),
    "sorting": (lambda t: vf.weights.sorting(t, "close", 0.4, 0.4), "weight"),
    "direct_exposure": (lambda t: vf.weights.direct_exposure(t, "close"), "weight"),
    "event_driven": (lambda t: vf.weights.event_driven(t, "sig", "close"), "weight"),
    "ts_norm": (lambda t: vf.ts_norm(t, "close", "sma"), "signal"),
}


@pytest.mark.parametrize("entry", JOIN_ENTRY_POINTS)
@pytest.mark.parametrize("symbol_kind", SYMBOL_KINDS)
@pytest.mark.parametrize("dt_kind", DT_KINDS)
def test_result_joins_back_onto_its_input(entry, symbol_kind, dt_kind):
    # The result's keys are the input's: integer codes stay integers, text of any encoding is a
    # plain string column that pyarrow can sort, so an inner join on (dt, symbol) finds every row.
    symbol_type, codes = SYMBOL_KINDS[symbol_kind]
    days = [dt.datetime(2024, 1, d) for d in range(1, 6)]
    rows = [(c, d) for c in codes for d in days]
    table = pa.table({"dt": DT_KINDS[dt_kind]([d for _, d in rows]),
                      "symbol": pa.array([c for c, _ in rows]).cast(symbol_type),
                      "close": [float(i) for i in range(len(rows))],
                      "sig": [float(i % 3 - 1) for i in range(len(rows))]})
    run, column = JOIN_ENTRY_POINTS[entry]
    out = run(table)
    plain = symbol_type if pa.types.is_integer(symbol_type) else pa.string()
    assert out.schema.field("symbol").type == plain
    assert out.sort_by("symbol").num_rows == len(rows)
    # Dates come back as midnight timestamps, every unit as nanoseconds.
    left = table.set_column(0, "dt", table.column("dt").cast(out.schema.field("dt").type))
    left = left.set_column(1, "symbol", left.column("symbol").cast(plain))
    joined = left.join(out, keys=["dt", "symbol"])
    assert joined.num_rows == len(rows)
    assert joined.column(column).null_count == 0
    if column == "ma":
        by_key = {(r["symbol"], r["close"]): r["ma"] for r in joined.to_pylist()}
        first = codes[0]
        assert by_key[(first, 0.0)] == 0.0 and by_key[(first, 1.0)] == 0.5


def test_integer_symbols_merge_in_pandas():
    pd = pytest.importorskip("pandas")
    frame = pd.DataFrame({"dt": pd.to_datetime(["2024-01-01", "2024-01-02"] * 2),
                          "symbol": [1, 1, 20, 20], "close": [1.0, 2.0, 3.0, 5.0]})
    out = vf.compute(frame, {"ma": "Mean($close, 2)"}, output="pandas")
    assert out["symbol"].dtype == "int64"
    merged = frame.merge(out, on=["dt", "symbol"])
    assert merged["ma"].tolist() == [1.0, 1.5, 3.0, 4.0]


@pytest.mark.parametrize("zone", ["Asia/Shanghai", "America/New_York"])
@pytest.mark.parametrize("chunk", [None, 1])
def test_resample_buckets_in_the_zone_of_dt(zone, chunk):
    # Daily bars at local midnight: in UTC each Monday of Shanghai falls in the previous week.
    days = [d for d in (dt.datetime(2024, 1, 1) + dt.timedelta(days=i) for i in range(21))
            if d.weekday() < 5]
    local = pa.table({"dt": pa.array(days * 2, pa.timestamp("s")),
                      "symbol": ["b"] * len(days) + ["a"] * len(days),
                      "close": [float(i) for i in range(2 * len(days))]})
    zoned = local.set_column(0, "dt", pc.assume_timezone(local.column("dt"), zone))
    formulas = {"n": "TResample($close, 'W', 'count')", "last": "TResample($close, 'M', 'last')",
                "rank": "CSRank($close)"}
    got = vf.compute(zoned, formulas, allow_lookahead=True, chunk_instruments=chunk)
    want = vf.compute(local, formulas, allow_lookahead=True)
    counts = [v for v in got.column("n").to_pylist()[:len(days)] if v == v]
    assert counts == [5.0, 5.0, 5.0]
    assert bit_identical(got.drop_columns(["dt"]), want.drop_columns(["dt"]))
    # The instants are the input's, so the result still joins back onto it.
    assert got.schema.field("dt").type == pa.timestamp("ns", zone)
    zoned = zoned.set_column(0, "dt", zoned.column("dt").cast(pa.timestamp("ns", zone)))
    assert zoned.join(got, keys=["dt", "symbol"]).num_rows == zoned.num_rows


@pytest.mark.parametrize("zone", ["Asia/Shanghai", "America/New_York"])
def test_analyze_ic_buckets_in_the_zone_of_dt(zone):
    # As compute does: the analysis of zone-aware bars equals that of the same bars given as
    # naive local times, with the dates back as the input's instants and segment bounds read
    # as instants.
    days = [d for d in (dt.datetime(2024, 1, 1) + dt.timedelta(days=i) for i in range(28))
            if d.weekday() < 5]
    symbols = ["a", "b", "c", "d", "e", "f"]
    local = pa.table({"dt": pa.array(days * len(symbols), pa.timestamp("s")),
                      "symbol": [s for s in symbols for _ in days],
                      "close": [10.0 + (i * 7919 % 23) for i in range(len(symbols) * len(days))]})
    zoned = local.set_column(0, "dt", pc.assume_timezone(local.column("dt"), zone))
    factor = "TResample($close, 'W', 'sum') / $close"
    start = dt.datetime(2024, 1, 8)
    got = vf.analyze_ic(zoned, factor, groups=3, allow_lookahead=True,
                        segments={"late": (start.replace(tzinfo=ZoneInfo(zone)), None)})
    want = vf.analyze_ic(local, factor, groups=3, allow_lookahead=True,
                         segments={"late": (start, None)})
    # One IC per week: the factor is set on the week's first day only.
    assert sum(v == v for v in got.per_date.column("ic").to_pylist()) == 4
    assert bit_identical(got.per_date.drop_columns(["dt"]), want.per_date.drop_columns(["dt"]))
    assert got.per_date.column("dt").equals(
        pc.assume_timezone(want.per_date.column("dt"), zone))
    assert bit_identical(got.summaries, want.summaries)
    assert got.usable_pairs == want.usable_pairs
    assert got.rank_autocorr.column("dt").equals(
        pc.assume_timezone(want.rank_autocorr.column("dt"), zone))
    # Rows in the repeated hour of a clock change: UTC buckets, as compute keeps them, and a
    # warning.
    utc = [dt.datetime(2024, 11, 3, h, 30) for h in (4, 5, 6)]
    naive = pa.table({"dt": pa.array(utc * 3, pa.timestamp("s")),
                      "symbol": [s for s in "abc" for _ in utc],
                      "close": [1.0, 2.0, 4.0, 3.0, 1.0, 2.0, 2.0, 5.0, 1.0]})
    ny = naive.set_column(0, "dt", naive.column("dt").cast(pa.timestamp("s", "UTC"))
                          .cast(pa.timestamp("s", "America/New_York")))
    with pytest.warns(vf.VorelFactorWarning, match="repeated hour of a clock change"):
        got = vf.analyze_ic(ny, "TResample($close, 'H', 'last')", groups=2, allow_lookahead=True)
    want = vf.analyze_ic(naive, "TResample($close, 'H', 'last')", groups=2, allow_lookahead=True)
    assert bit_identical(got.per_date.drop_columns(["dt"]), want.per_date.drop_columns(["dt"]))
