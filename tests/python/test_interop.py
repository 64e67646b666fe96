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

FORMULAS = {
    "gap": "Mean($close, 3) / $close - 1",
    "rank": "CSRank($close / Ref($close, 1))",
    "nested": "Std(CSZscore($volume), 4)",
}


def panel(unit="ns", tz=None):
    # Instruments sorted by symbol and time, so the result rows line up with the input rows.
    symbols = ["AAA", "BBB", "CCC"]
    # Local midnights when a zone is given.
    start = dt.datetime(2024, 1, 1, tzinfo=ZoneInfo(tz)) if tz else dt.datetime(2024, 1, 1)
    days = [start + dt.timedelta(days=d) for d in range(8)]
    rows = [(s, d) for s in symbols for d in days]
    n = len(rows)
    return pa.table({
        "dt": pa.array([d for _, d in rows], pa.timestamp(unit, tz)),
        "symbol": [s for s, _ in rows],
        "close": [10.0 + (i * 7919 % 13) * 0.25 for i in range(n)],
        "volume": pa.array([1000 + (i * 104729 % 17) * 10 for i in range(n)], pa.int64()),
    })


def _plain_symbols(t: pa.Table) -> pa.Table:
    # The module gives symbols dictionary-encoded, the package in the input's string type.
    i = t.schema.get_field_index("symbol")
    return t if i < 0 else t.set_column(i, "symbol", t.column(i).cast(pa.string()))


def same(a: pa.Table, b: pa.Table) -> bool:
    """Equal tables, float columns compared bit for bit (so NaN rows compare equal)."""
    a, b = _plain_symbols(a), _plain_symbols(b)
    if a.schema != b.schema:
        return False
    for x, y in zip(a.columns, b.columns):
        x, y = x.combine_chunks(), y.combine_chunks()
        if pa.types.is_float64(x.type):
            x, y = x.view(pa.int64()), y.view(pa.int64())
        if not x.equals(y):
            return False
    return True


@pytest.fixture(scope="module")
def expected():
    return _vorel_factor._compute_arrow(panel(), list(FORMULAS.values()), list(FORMULAS))


def _reader(t):
    return pa.RecordBatchReader.from_batches(t.schema, t.to_batches(max_chunksize=5))


def _polars(t):
    return pytest.importorskip("polars").from_arrow(t)


def _pandas(t):
    pd = pytest.importorskip("pandas")
    if tuple(int(p) for p in pd.__version__.split(".")[:2]) < (2, 2):
        pytest.skip("pandas frames export Arrow streams from 2.2 on")
    return t.to_pandas()


def _duckdb(t):
    return pytest.importorskip("duckdb").from_arrow(t)


def _nanoarrow(t):
    return pytest.importorskip("nanoarrow").ArrayStream(t)


class ArrayOnly:
    """A producer of one batch through `__arrow_c_array__` alone."""

    def __init__(self, batch):
        self.batch = batch

    def __arrow_c_array__(self, requested_schema=None):
        return self.batch.__arrow_c_array__(requested_schema)


PRODUCERS = {
    "pyarrow table": lambda t: t,
    "pyarrow reader": _reader,
    "pyarrow record batch": lambda t: t.combine_chunks().to_batches()[0],
    "array protocol only": lambda t: ArrayOnly(t.combine_chunks().to_batches()[0]),
    "polars": _polars,
    "pandas": _pandas,
    "duckdb": _duckdb,
    "nanoarrow": _nanoarrow,
}
# polars exports strings as string views, which only the package converts.
MODULE_PRODUCERS = [p for p in PRODUCERS if p != "polars"]


@pytest.mark.parametrize("producer", list(PRODUCERS))
def test_every_producer_gives_the_same_result(producer, expected):
    out = vf.compute(PRODUCERS[producer](panel()), FORMULAS)
    assert same(out, expected)


@pytest.mark.parametrize("producer", list(PRODUCERS))
def test_every_producer_gives_the_same_ic_analysis(producer):
    if not hasattr(vf, "analyze_ic"):
        pytest.skip("no analyze_ic in this build")
    args = dict(factor="Mean($close, 3) / $close", label="Ref($close, -1) / $close - 1",
                groups=2)
    ours = vf.analyze_ic(PRODUCERS[producer](panel()), **args)
    reference = vf.analyze_ic(panel(), **args)
    dump = lambda a: json.dumps(a.summary, sort_keys=True, default=str)
    assert dump(ours) == dump(reference)
    assert same(ours.per_date, reference.per_date)


@pytest.mark.parametrize("producer", list(PRODUCERS))
def test_every_producer_gives_the_same_weights(producer):
    if not hasattr(vf, "weights"):
        pytest.skip("no weights in this build")
    reference = vf.weights.sorting(panel(), "close", top_pct=0.4, bottom_pct=0.4)
    ours = vf.weights.sorting(PRODUCERS[producer](panel()), "close", top_pct=0.4, bottom_pct=0.4)
    assert same(ours, reference)
    frame = vf.weights.direct_exposure(PRODUCERS[producer](panel()), "close", output="polars")
    assert frame["weight"].to_list() == vf.weights.direct_exposure(
        panel(), "close").column("weight").to_pylist()


@pytest.mark.parametrize("producer", list(PRODUCERS))
def test_every_producer_gives_the_same_ts_norm(producer):
    if not hasattr(vf, "ts_norm"):
        pytest.skip("no ts_norm in this build")
    pl = pytest.importorskip("polars")
    reference = vf.ts_norm(panel(), "close", ["sma", "rank_norm"])
    ours = vf.ts_norm(PRODUCERS[producer](panel()), "close", ["sma", "rank_norm"])
    assert same(ours, reference)
    frame = vf.ts_norm(PRODUCERS[producer](panel()), "close", "sma", output="polars")
    assert isinstance(frame, pl.DataFrame)
    assert frame["signal"].to_list() == vf.ts_norm(panel(), "close", "sma").column(
        "signal").to_pylist()


@pytest.mark.parametrize("producer", MODULE_PRODUCERS)
def test_module_reads_the_capsules(producer, expected):
    data = PRODUCERS[producer](panel())
    assert hasattr(data, "__arrow_c_stream__") or hasattr(data, "__arrow_c_array__")
    out = _vorel_factor._compute_arrow(data, list(FORMULAS.values()), list(FORMULAS))
    assert same(out, expected)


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
    assert same(out, expected)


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
    assert same(out.drop_columns(["dt"]), expected.drop_columns(["dt"]))
    joined = table.join(out.set_column(1, "symbol", out.column("symbol").cast(pa.string())),
                        keys=["dt", "symbol"])
    assert joined.num_rows == table.num_rows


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
        assert same(pa.table({name: out[name].to_arrow()}), pa.table([expected.column(name)], [name]))


def test_progress_bar_gives_the_same_result(capsys):
    pytest.importorskip("tqdm")
    formulas = [f"Mean($close, {w})" for w in range(1, 24)] + ["CSRank($close)"]
    plain = vf.compute(panel(), formulas, fill_na=0.0)
    shown = vf.compute(panel(), formulas, fill_na=0.0, progress=True)
    assert same(shown, plain)
    err = capsys.readouterr().err
    assert "vorel_factor" in err and f"{len(formulas)}/{len(formulas)}" in err
    single = vf.compute(panel(), "$close", names=["c"], progress=True)
    assert same(single, vf.compute(panel(), "$close", names=["c"]))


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


@pytest.mark.parametrize("symbol_kind", SYMBOL_KINDS)
@pytest.mark.parametrize("dt_kind", DT_KINDS)
def test_result_joins_back_onto_its_input(symbol_kind, dt_kind):
    # The result's keys are the input's: integer codes stay integers, text of any encoding is a
    # plain string column that pyarrow can sort, so an inner join on (dt, symbol) finds every row.
    symbol_type, codes = SYMBOL_KINDS[symbol_kind]
    days = [dt.datetime(2024, 1, d) for d in range(1, 6)]
    rows = [(c, d) for c in codes for d in days]
    table = pa.table({"dt": DT_KINDS[dt_kind]([d for _, d in rows]),
                      "symbol": pa.array([c for c, _ in rows]).cast(symbol_type),
                      "close": [float(i) for i in range(len(rows))]})
    out = vf.compute(table, {"ma": "Mean($close, 2)"})
    plain = symbol_type if pa.types.is_integer(symbol_type) else pa.string()
    assert out.schema.field("symbol").type == plain
    assert out.sort_by("symbol").num_rows == len(rows)
    # Dates come back as midnight timestamps, every unit as nanoseconds.
    left = table.set_column(0, "dt", table.column("dt").cast(out.schema.field("dt").type))
    left = left.set_column(1, "symbol", left.column("symbol").cast(plain))
    joined = left.join(out, keys=["dt", "symbol"])
    assert joined.num_rows == len(rows)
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
    assert same(got.drop_columns(["dt"]), want.drop_columns(["dt"]))
    # The instants are the input's, so the result still joins back onto it.
    assert got.schema.field("dt").type == pa.timestamp("ns", zone)
    zoned = zoned.set_column(0, "dt", zoned.column("dt").cast(pa.timestamp("ns", zone)))
    assert zoned.join(got, keys=["dt", "symbol"]).num_rows == zoned.num_rows
