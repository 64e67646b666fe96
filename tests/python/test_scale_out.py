"""The chunked local mode and the Dask mode against a single compute call, bit for bit."""

import warnings

import numpy as np
import pandas as pd
import pyarrow as pa
import pytest

import vorel_factor as vf
from vorel_factor import _vorel_factor
from conftest import assert_bit_identical

# Time-series, root and nested cross-sections (one inside another, one under a root one), a
# nested input that fails for every instrument (the formula must be NaN, not a count of NaN ranks), a truth
# value, every cross-section operator, and group cross-sections at the root, nested, under and
# over other cross-sections, on text labels (with nulls) and numeric codes.
# The panel is out of order on purpose and one formula fails for every instrument: the warnings
# those give are tested in test_checks.py; here the results are compared.
pytestmark = pytest.mark.filterwarnings("ignore::vorel_factor.DataOrderWarning",
                                        "ignore::vorel_factor.EvaluationWarning")

FORMULAS = {
    "mom": "Mean($close, 5) / $close - 1",
    "corr": "Corr($close, $volume, 10)",
    "up": "$close > $open",
    "rank": "CSRank(Mean($close, 5))",
    "z": "CSZscore($volume)",
    "scale": "CSScale($close - $open, 2)",
    "stats": "CSMean($close) + CSStd($open) + CSSkew($volume) + CSKurt($close) + CSMedian($open)",
    "nested": "Corr(CSRank($open), CSRank($volume), 10)",
    "deep": "Sum(CSScale(Mean(CSKurt($close), 3)), 4)",
    "root_over_nested": "CSRank(Mean(CSRank($close), 5) - CSMedian($volume))",
    "twice": "CSRank(CSRank($close))",
    "nested_z": "Mean(CSZscore($close), 3) + CSRank($open)",
    "failing": "Count(CSRank(TSRsi($close, 0)), 5)",
    "neutral": "CSNeutralize($close, $industry)",
    "group_rank": "Mean(CSGroupRank($open, $industry), 3)",
    "residual": "CSResidual($close, $open, $volume)",
    "group_z": "CSRank(CSGroupZScore(Mean($close, 3), $code))",
    "group_over_nested": "CSGroupMean(CSRank($volume), $Industry) + CSGroupMean($open, $code)",
}


def make_panel(seed: int = 7) -> pd.DataFrame:
    """Symbols whose first appearance is not their byte order (one differing only in case), ties
    and near-ties, NaN, missing dates, a repeated timestamp and rows out of time order."""
    rng = np.random.default_rng(seed)
    symbols = ["m", "C", "a", "b", "zz", "B", "k", "e"]
    dates = pd.date_range("2021-01-04", periods=40, freq="D")
    frames = []
    for i, s in enumerate(symbols):
        d = dates if i % 3 else dates[i:]  # some start late
        n = len(d)
        close = np.round(10 + rng.standard_normal(n).cumsum(), 1)  # rounding makes ties
        frame = pd.DataFrame({
            "dt": d, "symbol": s, "close": close,
            "open": np.round(close + rng.standard_normal(n) * 0.3, 1),
            "volume": rng.integers(1, 6, n).astype(float) * 100,
        })
        frame.loc[rng.random(n) < 0.08, "close"] = np.nan
        frames.append(frame)
    panel = pd.concat(frames, ignore_index=True)
    # Interleave by date (the usual file layout), then disturb: a repeated timestamp and two rows
    # of one instrument swapped in time.
    panel = panel.sort_values("dt", kind="stable").reset_index(drop=True)
    extra = panel.iloc[[5]].copy()
    extra["close"] = extra["close"] + 0.5
    panel = pd.concat([panel, extra], ignore_index=True)
    a, b = panel.index[panel.symbol == "k"][[10, 11]]
    panel.iloc[[a, b]] = panel.iloc[[b, a]].to_numpy()
    panel["volume"] = panel["volume"].astype(float)
    # Industries: mostly one per symbol, some rows moved or unlabelled; numeric codes beside.
    industry = np.array(["bank", "tech", "oil"], dtype=object)[
        panel.symbol.map({s: i % 3 for i, s in enumerate(symbols)}).to_numpy()]
    industry[rng.random(len(panel)) < 0.1] = "tech"
    industry[rng.random(len(panel)) < 0.08] = None
    panel["industry"] = industry
    panel["code"] = panel["industry"].map({"bank": 1.0, "tech": 2.0, "oil": -0.0})
    return panel


@pytest.fixture(scope="module")
def panel() -> pd.DataFrame:
    return make_panel()


@pytest.mark.parametrize("chunk", [1, 3, 100])
@pytest.mark.parametrize("fill", [None, -1.5])
def test_chunked_equals_single_call(panel, chunk, fill):
    want = vf.compute(panel, FORMULAS, fill_na=fill)
    got = vf.compute(panel, FORMULAS, fill_na=fill, chunk_instruments=chunk)
    assert_bit_identical(got, want)
    if fill is None:
        assert np.isnan(want.column("failing").to_numpy()).all()


# The panel has rows out of time order, a repeated timestamp and a formula that fails for every
# instrument: a plain call warns about each; the staged modes give neither warning.
QUIET_IN_STAGED_MODES = (vf.DataOrderWarning, vf.EvaluationWarning)


def assert_no_order_or_failure_warning(caught):
    assert [w.message for w in caught if issubclass(w.category, QUIET_IN_STAGED_MODES)] == []


def test_chunked_mode_gives_no_order_or_failure_warnings(panel):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        vf.compute(panel, FORMULAS)
    assert {w.category for w in caught} >= set(QUIET_IN_STAGED_MODES)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        vf.compute(panel, FORMULAS, chunk_instruments=3)
    assert_no_order_or_failure_warning(caught)


def test_chunked_names_aliases_and_zone(panel):
    zoned = panel.assign(dt=panel.dt.dt.tz_localize("Asia/Shanghai"))
    formulas = ["CSRank(Dev($close, 3))", "Dev(CSRank($open), 4)"]
    kwargs = dict(names=["a", "b"], aliases={"Dev(x, n)": "x / Mean(x, n) - 1"})
    want = vf.compute(zoned, formulas, **kwargs)
    got = vf.compute(zoned, formulas, chunk_instruments=2, **kwargs)
    assert got.schema.field("dt").type.tz == "Asia/Shanghai"
    assert_bit_identical(got, want)


@pytest.mark.parametrize("kwargs, error, message", [
    (dict(factors=["Mask($close, 'a')"], chunk_instruments=2), ValueError,
     "reads other instruments"),
    (dict(factors=["ChangeInstrument('a', CSRank($close))"], chunk_instruments=2), ValueError,
     "reads other instruments"),
    (dict(factors=["$close"], chunk_instruments=0), ValueError, "positive integer"),
    (dict(factors=["$close"], chunk_instruments=2, progress=True), ValueError, "progress"),
    (dict(factors=["Mean($close"], chunk_instruments=2), vf.VorelFactorError, ""),
])
def test_chunked_refusals(panel, kwargs, error, message):
    with pytest.raises(error, match=message or None):
        vf.compute(panel, **kwargs)


def with_unread_columns(panel: pd.DataFrame) -> pd.DataFrame:
    """The panel with columns no formula of FORMULAS reads: a number and text."""
    return panel.assign(unused=1.0, notes="x")


def engine_tables(monkeypatch):
    """Records the columns of every table the staged modes hand to the engine."""
    from vorel_factor._staged import StagedPlan

    seen: list[set] = []
    evaluate = StagedPlan.evaluate

    def recording(self, table, level):
        seen.append(set(table.column_names))
        return evaluate(self, table, level)

    monkeypatch.setattr(StagedPlan, "evaluate", recording)
    return seen


READ = {"dt", "symbol", "close", "open", "volume", "industry", "code"}


def test_chunked_mode_takes_only_the_fields_read(panel, monkeypatch):
    wide = with_unread_columns(panel)
    want = vf.compute(panel, FORMULAS)
    seen = engine_tables(monkeypatch)
    got = vf.compute(wide, FORMULAS, chunk_instruments=3)
    assert_bit_identical(got, want)
    assert seen and all({c for c in columns if not c.startswith("__")} <= READ
                        for columns in seen), seen
    # Columns whose names differ only in case are refused, read or not, as in a single call.
    for clash in (wide.assign(CLOSE=1.0), wide.assign(spare=2.0, Spare=3.0)):
        for chunk in (None, 3):
            with pytest.raises(vf.VorelFactorError, match="differ only in letter case"):
                vf.compute(clash, FORMULAS, chunk_instruments=chunk)


def test_plan_levels():
    plan = _vorel_factor._plan_stages(
        ["CSRank(Mean(CSScale(Mean(CSRank($x), 3), 2), 5))", "$x", "CSMean($y)"], ["a", "b"])
    assert plan["levels"] == 2
    assert [(s["level"], s["op"], s["target"]) for s in plan["stages"]] == [
        (0, "CSRank", 1.0), (1, "CSScale", 2.0)]
    assert [(o["name"], o["root_op"], o["stages"]) for o in plan["outputs"]] == [
        ("a", "CSRank", [0, 1]), ("b", None, [])]


def test_cross_section_by_date_rules():
    # One date, rows given out of order: instrument 0 has two rows (only its last, 0.05, counts
    # in a nested cross-section; both count at the root), and 0.1 and the next double up tie only
    # under the nested rules (within 2^-52). A second date holds a lone NaN.
    up = float(np.nextafter(0.1, 1.0))
    batch = pa.record_batch({
        "dt": pa.array([5, 5, 5, 5, 5, 9], pa.int64()),
        "instrument": pa.array([3, 0, 2, 1, 0, 1], pa.int64()),
        "seq": pa.array([40, 11, 30, 20, 10, 21], pa.int64()),
        "value": pa.array([0.3, 0.05, up, 0.1, 0.3, float("nan")])})
    root = _vorel_factor._cross_section_by_date(batch, "CSRank").to_pylist()
    nested = _vorel_factor._cross_section_by_date(batch, "CSRank", nested=True).to_pylist()
    assert root[:5] == [0.9, 0.2, 0.6, 0.4, 0.9] and np.isnan(root[5])
    assert nested[:5] == [1.0, 0.25, 0.625, 0.625, 0.875] and np.isnan(nested[5])
    with pytest.raises(ValueError, match="unknown cross-section operator 'CSFoo'"):
        _vorel_factor._cross_section_by_date(batch, "CSFoo")


def test_group_cross_section_by_date():
    # Date 5: instruments 0 (two rows), 1 and 2 in groups 1, 1, 2. The group's mean takes each
    # instrument's last row (0.5 and 0.1: 0.3); the earlier row 0.9 takes instrument 0's place
    # for its own result (mean 0.5). Instrument 2 is alone in group 2; a NaN group gives NaN.
    batch = pa.record_batch({
        "dt": pa.array([5, 5, 5, 5, 9, 9], pa.int64()),
        "instrument": pa.array([0, 1, 0, 2, 0, 1], pa.int64()),
        "seq": pa.array([10, 20, 11, 30, 12, 21], pa.int64()),
        "value": pa.array([0.9, 0.1, 0.5, 7.0, 1.0, 2.0]),
        "value_1": pa.array([1.0, 1.0, 1.0, 2.0, float("nan"), 3.0])})
    got = _vorel_factor._cross_section_by_date(batch, "CSNeutralize").to_pylist()
    assert got[:4] == [0.9 - 0.5, 0.1 - 0.3, 0.5 - 0.3, 0.0] and np.isnan(got[4]) and got[5] == 0
    ranks = _vorel_factor._cross_section_by_date(batch, "csgrouprank").to_pylist()
    assert ranks[:4] == [1.0, 0.5, 1.0, 1.0]
    # Too few value columns for the operator: said so, not taken for an unknown name.
    with pytest.raises(ValueError, match=r"cross-section operator 'CSNeutralize' expects 2 "
                                         r"arguments, got 1: .* value, value_1"):
        _vorel_factor._cross_section_by_date(batch.drop_columns(["value_1"]), "CSNeutralize")
    with pytest.raises(ValueError, match="unknown cross-section operator 'SignedPower'"):
        _vorel_factor._cross_section_by_date(batch, "SignedPower")


# --- Dask -----------------------------------------------------------------------------------

# Dask is optional: without it only these tests are skipped.
@pytest.fixture(scope="module")
def dd():
    return pytest.importorskip("dask.dataframe")


@pytest.fixture(scope="module")
def client():
    distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster, \
            distributed.Client(cluster) as c:
        yield c


def single_call_sorted(panel: pd.DataFrame, formulas, **kwargs) -> pd.DataFrame:
    out = vf.compute(panel, formulas, output="pandas", **kwargs)
    out["symbol"] = out["symbol"].astype(str)
    return out.sort_values(["symbol", "dt"], kind="stable").reset_index(drop=True)


def assert_frames_bitwise(got: pd.DataFrame, want: pd.DataFrame, columns) -> None:
    got = got.sort_values(["symbol", "dt"], kind="stable").reset_index(drop=True)
    assert list(got["symbol"].astype(str)) == list(want["symbol"])
    assert (got["dt"].to_numpy() == want["dt"].to_numpy()).all()
    for name in columns:
        np.testing.assert_array_equal(got[name].to_numpy(np.float64).view(np.uint64),
                                      want[name].to_numpy(np.float64).view(np.uint64),
                                      err_msg=name)


def test_dask_equals_single_call(client, dd, panel):
    import vorel_factor.dask as vfd

    # A categorical symbol column whose categories are not in text order.
    categories = sorted(panel.symbol.unique(), reverse=True)
    frame = dd.from_pandas(panel.astype({"symbol": pd.CategoricalDtype(categories)}),
                           npartitions=5, sort=False)
    lazy = vfd.compute(frame, FORMULAS, fill_na=0.25, npartitions=3)
    assert isinstance(lazy, dd.DataFrame)
    got = lazy.compute()
    assert list(got.columns) == ["dt", "symbol", *FORMULAS]
    assert_frames_bitwise(got, single_call_sorted(panel, FORMULAS, fill_na=0.25), FORMULAS)


def test_dask_mode_says_its_buckets_are_those_of_utc(dd, panel):
    import vorel_factor.dask as vfd

    zoned = panel.assign(dt=pd.to_datetime(panel.dt).dt.tz_localize("Asia/Shanghai"))
    frame = dd.from_pandas(zoned, npartitions=2, sort=False)
    with pytest.warns(vf.VorelFactorWarning, match="those of UTC, not of dt's zone Asia/Shanghai"):
        vfd.compute(frame, {"w": "TResample($close, 'W', 'last')"})
    with warnings.catch_warnings():
        warnings.simplefilter("error", vf.VorelFactorWarning)
        vfd.compute(frame, FORMULAS)  # nothing resamples: nothing to say
        vfd.compute(dd.from_pandas(panel, npartitions=2, sort=False),
                    {"w": "TResample($close, 'W', 'last')"})  # naive dt: buckets as given


def test_dask_mode_gives_no_order_or_failure_warnings(dd, panel):
    import vorel_factor.dask as vfd

    # In this process, so that a warning from the per-partition work would be seen here.
    import dask

    frame = dd.from_pandas(panel, npartitions=3, sort=False)
    with warnings.catch_warnings(record=True) as caught, \
            dask.config.set({"scheduler": "synchronous", "dataframe.shuffle.method": "tasks"}):
        warnings.simplefilter("always")
        got = vfd.compute(frame, FORMULAS, npartitions=2, shuffle_method="tasks").compute()
    assert len(got) == len(panel)
    assert_no_order_or_failure_warning(caught)


def test_dask_mode_takes_only_the_fields_read(dd, panel, monkeypatch):
    import dask

    import vorel_factor.dask as vfd

    frame = dd.from_pandas(with_unread_columns(panel), npartitions=3, sort=False)
    seen = engine_tables(monkeypatch)
    with dask.config.set(scheduler="sync"):
        got = vfd.compute(frame, FORMULAS, npartitions=2, shuffle_method="tasks").compute()
    assert_frames_bitwise(got, single_call_sorted(panel, FORMULAS), FORMULAS)
    assert seen and all({c for c in columns if not c.startswith("__")} <= READ
                        for columns in seen), seen


def test_dask_from_parquet_to_parquet(client, dd, panel, tmp_path):
    import vorel_factor.dask as vfd

    source = tmp_path / "bars"
    dd.from_pandas(panel, npartitions=4, sort=False).to_parquet(source)
    formulas = ["Mean($close, 3)", "Corr(CSRank($open), CSRank($volume), 10)", "CSRank($close)"]
    names = ["ts", "nested", "root"]
    vfd.compute(str(source), formulas, names).to_parquet(tmp_path / "out")
    got = dd.read_parquet(tmp_path / "out").compute()
    # The single call reads the same files in the same order.
    want = single_call_sorted(dd.read_parquet(source).compute(), formulas, names=names)
    assert_frames_bitwise(got, want, names)


def test_dask_refuses_what_cannot_be_staged(dd, panel):
    import vorel_factor.dask as vfd

    frame = dd.from_pandas(panel, npartitions=2)
    with pytest.raises(ValueError, match="reads other instruments"):
        vfd.compute(frame, ["Mask($close, 'a')"])
    with pytest.raises(vf.VorelFactorError):
        vfd.compute(frame, ["Mean($close"])


def test_dask_group_keys_as_categories(client, dd, panel):
    import vorel_factor.dask as vfd

    # Industries as a categorical column (a dictionary in the single call), coded per date
    # partition on the cluster.
    frame = panel.astype({"industry": pd.CategoricalDtype(["tech", "oil", "bank"])})
    formulas = {k: FORMULAS[k] for k in ("neutral", "group_rank", "group_over_nested")}
    got = vfd.compute(dd.from_pandas(frame, npartitions=3, sort=False), formulas,
                      npartitions=2).compute()
    assert_frames_bitwise(got, single_call_sorted(frame, formulas), formulas)
