"""Streams: the rows `update` returns are those of a batch `compute` on the history with the new
bars appended, bit for bit, for every operator of the catalogue and the 32-factor workload, on
messy panels replayed one date at a time and in batches of dates, across save and load."""

from __future__ import annotations

import datetime as dt
import importlib.util
import threading
import warnings
from pathlib import Path

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc
import pytest

import vorel_factor as vf
from conftest import assert_bit_identical, other_thread_ran_during

ROOT = Path(__file__).resolve().parents[2]


def _load(name, path):
    spec = importlib.util.spec_from_file_location(name, ROOT / path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


# ---------------------------------------------------------------- panels and replays

DAYS = 64
FIELDS = ("open", "high", "low", "close", "volume")


def messy_panel(seed=7, days=DAYS) -> pa.Table:
    """Instruments that start late, stop early, skip days, hold NaN, a tick far off the rest and
    constant stretches; rows shuffled. B is also the instrument `ChangeInstrument('B', ...)` and
    `Mask(..., 'B')` name; E first appears after the history a replay starts from."""
    rng = np.random.default_rng(seed)
    start = dt.datetime(2024, 1, 1, 15)
    shapes = {"A": (0, days), "B": (0, days), "C": (9, days), "D": (0, days - 14),
              "E": (days - 20, days), "F": (3, days)}
    rows = []
    for symbol, (first, end) in shapes.items():
        close = 20 * np.exp(np.cumsum(rng.normal(0, 0.02, days)))
        if symbol == "F":
            close = np.round(close, 0)  # many ties
        for d in range(first, end):
            if symbol == "B" and d % 7 == 3:
                continue  # gaps
            c = float(close[d])
            o = c * (1 + rng.normal(0, 0.01))
            h, lo = max(o, c) * 1.01, min(o, c) * 0.99
            v = float(rng.integers(1_000, 9_000))
            if symbol == "A" and d == 30:
                c = 1e10  # a bad tick, far larger than the window around it
            if symbol == "B" and d in (12, 13, 40):
                c = float("nan")
            if symbol == "C" and d == 25:
                v = float("nan")
            rows.append((start + dt.timedelta(days=d), symbol, o, h, lo, c, v))
    order = rng.permutation(len(rows))
    rows = [rows[i] for i in order]
    columns = {"dt": pa.array([r[0] for r in rows], pa.timestamp("ns")),
               "symbol": pa.array([r[1] for r in rows])}
    for k, field in enumerate(FIELDS):
        columns[field] = pa.array([r[2 + k] for r in rows], pa.float64())
    return pa.table(columns)


def dates_of(panel):
    return sorted(set(panel.column("dt").cast(pa.int64()).to_pylist()))


def rows_between(panel, low, high):
    """Rows with low <= dt <= high (ns), in the panel's order."""
    ticks = panel.column("dt").cast(pa.int64())
    return panel.filter(pc.and_(pc.greater_equal(ticks, low), pc.less_equal(ticks, high)))


def batch_rows(plan, panel, bars, **options):
    """What `compute` gives for `bars` on every row up to the latest bar (each instrument in time
    order), in the order `update` returns rows."""
    upto = rows_between(panel, -(2**63), max(bars.column("dt").cast(pa.int64()).to_pylist()))
    upto = upto.sort_by([("symbol", "ascending"), ("dt", "ascending")])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        out = plan.compute(upto, allow_lookahead=True, **options)
    wanted = set(zip(bars.column("symbol").to_pylist(),
                     bars.column("dt").cast(pa.int64()).to_pylist()))
    keep = [(s, t) in wanted for s, t in zip(out.column("symbol").to_pylist(),
                                              out.column("dt").cast(pa.int64()).to_pylist())]
    return out.filter(pa.array(keep))


def replay(plan, panel, tmp_path, history_days=24, single=8, batch=5, **options):
    """Streams `panel` from its first `history_days` dates: then one date per update, a save
    and load, then `batch` dates per update; every update compared to the batch rows.
    Returns the names of the result columns that ever differed (checked column by column so a
    failure names every operator at fault)."""
    days = dates_of(panel)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        stream = plan.stream(rows_between(panel, days[0], days[history_days - 1]),
                             allow_lookahead=True, **options)
    steps = [days[i:i + 1] for i in range(history_days, history_days + single)]
    steps += [days[i:i + batch] for i in range(history_days + single, len(days), batch)]
    differ = set()
    for k, step in enumerate(steps):
        if k == single:
            stream.save(tmp_path / "mid.vfs")
            stream = vf.Stream.load(tmp_path / "mid.vfs")
        bars = rows_between(panel, step[0], step[-1])
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            got = stream.update(bars)
        want = batch_rows(plan, panel, bars, **options)
        assert got.schema == want.schema and got.num_rows == want.num_rows == bars.num_rows
        assert got.column("symbol").equals(want.column("symbol"))
        assert got.column("dt").equals(want.column("dt"))
        for name in want.column_names[2:]:
            a = got.column(name).combine_chunks().view(pa.int64())
            b = want.column(name).combine_chunks().view(pa.int64())
            if not a.equals(b):
                differ.add(name)
    return differ


# ---------------------------------------------------------------- every operator

_DOCS = _load("gen_operator_docs", "scripts/gen_operator_docs.py")


def catalogue_formulas(category):
    """One formula per operator of a category, as the operator reference writes its example;
    those the language cannot call are left out."""
    out = {}
    for op in vf.get_operators(category):
        form, _ = _DOCS.call_form(op["name"], op["desc"])
        formula = _DOCS.example(op["name"], _DOCS.parameters(op["name"], form))
        try:
            vf.compile(formula)
        except vf.FormulaError:
            continue
        out[op["name"]] = formula
    return out


CATEGORIES = sorted({op["category"] for op in vf.get_operators()})


@pytest.mark.parametrize("category", CATEGORIES)
def test_every_operator_streams_bit_for_bit(category, tmp_path):
    formulas = catalogue_formulas(category)
    if not formulas:
        pytest.skip(f"no callable operator in {category}")
    plan = vf.compile(formulas)
    assert replay(plan, messy_panel(), tmp_path) == set()


def test_operators_nested_below_cross_sections_and_in_groups(tmp_path):
    """Levels: time series over cross-sections over time series, a group operator, a
    resampled series, an expanding statistic and a switch to another instrument, together."""
    plan = vf.compile({
        "nested": "Mean(CSRank(Std($close, 5)), 4)",
        "twice": "CSZscore(Corr(CSRank($open), CSRank($volume), 6))",
        "group": "CSGroupRank(EMA($close, 5), $close > $open)",
        "weekly": "CSRank(TResample($close, 'W', 'mean'))",
        "switch": "ChangeInstrument('B', Std($close, 4))",
        "scale": "CSScale(Delta($close, 3))",
        # A window of 0 spans the whole series, a period of 0 reads the first row.
        "expanding": "Max($close, 0) + Rank($low, 0)",
        "first": "Ref($close, 0) - Delta($open, 0)",
        "spaced": "Quantile( $close , 4 , 0.5 ) * If($close >= $open, Max($high, 2), 1)",
    })
    assert replay(plan, messy_panel(seed=11), tmp_path, single=5, batch=7) == set()


def test_workload_streams_bit_for_bit(tmp_path):
    workload = _load("workload", "bench/peers/workload.py")
    plan = vf.compile(dict(workload.FACTORS))
    panel = messy_panel(seed=3, days=90)
    assert replay(plan, panel, tmp_path, history_days=50, single=6, batch=4) == set()
    assert replay(plan, panel, tmp_path, history_days=70, single=2, batch=9, fill_na=0.0) == set()


def test_signed_zeros_ties_and_gaps_in_order_statistics(tmp_path):
    """Windows of +0, -0, ties and NaN: which zero an extreme, a quantile or a rank returns
    depends on the order the window's values came in, as in the batch kernels, so a carried
    window gives the batch bits only if it evolves as they do from the first row."""
    rng = np.random.default_rng(11)
    days = 48
    start = dt.datetime(2024, 1, 1)
    choices = np.array([0.0, -0.0, 1.0, -1.0, float("nan"), 2.0])
    rows = [(start + dt.timedelta(days=d), symbol, float(rng.choice(choices)))
            for symbol in ("P", "Q", "R") for d in range(days)]
    panel = pa.table({"dt": pa.array([r[0] for r in rows], pa.timestamp("ns")),
                      "symbol": pa.array([r[1] for r in rows]),
                      "close": pa.array([r[2] for r in rows], pa.float64())})
    plan = vf.compile(["Quantile($close, 4, 0.5)", "Med($close, 3)", "Quantile($close, 5, 0.25)",
                       "Rank($close, 5)", "Max($close, 3)", "Min($close, 4)", "Count($close, 3)",
                       "Max($close, 3) - Min($close, 2)", "CSRank(Min($close, 3))",
                       "Mean(CSZscore($close), 3)", "If($close > 0, -0.0, Med($close, 2))"])
    assert plan.stream(panel).keep == "window"
    assert replay(plan, panel, tmp_path) == set()


def test_a_long_history_goes_in_pieces_of_dates(tmp_path, monkeypatch):
    """A history longer than the program steps over at once is fed a span of dates at a time:
    the same states as one feed, cross-sections included."""
    from vorel_factor import stream as stream_module

    monkeypatch.setattr(stream_module, "_HISTORY_ROWS", 7)
    plan = vf.compile(["CSRank(Mean($close, 4) / $close)", "Corr(CSRank($open), $volume, 5)",
                       "Quantile($low, 6, 0.3) - Ref($close, 3)", "Rsquare($close, 30)"])
    assert plan.stream(messy_panel()).keep == "window"
    assert replay(plan, messy_panel(seed=3), tmp_path) == set()


def test_windowed_formulas_keep_only_their_windows(tmp_path):
    """Formulas of fixed windows keep each instrument's last `lookback` rows, whatever the
    history's length; one formula that runs from the first row keeps everything."""
    windowed = vf.compile({"r": "CSRank($close / Ref($close, 5) - 1)", "q": "Quantile($low, 4, 0.2)",
                           "x": "Max($high, 3) - Min($low, 6)"})
    panel = messy_panel()
    days = dates_of(panel)
    stream = windowed.stream(rows_between(panel, days[0], days[40]))
    # Every window is carried (the last rows of each kernel's input): no rows are kept.
    assert (stream.keep, stream.window, stream.rows) == ("window", 0, 0)
    assert stream.nbytes < 4096 * len(stream.instruments)
    assert replay(windowed, panel, tmp_path) == set()
    # Running kernels (Mean, Std, Corr, EMA...) over windowed inputs carry their state; other
    # kernels, windows of 0 (the whole series) and periods of 0 (its first row) keep every row.
    kinds = {"Max($close, 0)": "all", "Ref($close, 0)": "all", "Delta(Max($close, 3), 0)": "all",
             "Skew($close, 4)": "all", "EMA(Mean($close, 3), 0)": "all",
             "Mean(Max($close, 0), 3)": "all", "Abs(ref($close, 2) >= 1)": "window",
             "max( $close ,2)": "window", "Mean($close, 2)": "window",
             "Corr(CSRank($open), Std($close, 3), 5)": "window",
             "mean(Mean($close, 3), 3) / EMA($close, 2.5)": "window"}
    assert {f: vf.compile(f).stream(panel).keep for f in kinds} == kinds
    assert replay(vf.compile(list(kinds)), panel, tmp_path) == set()
    mixed = vf.compile(["Max($high, 3)", "Skew($close, 3)"])
    assert mixed.stream(panel).keep == "all" and mixed.stream(panel).rows == panel.num_rows
    # A late bar needs other instruments' rows of its date for the cross-section: refused when
    # they are no longer kept, taken with keep="all".
    early = rows_between(panel, days[0], days[20])
    held_back = pc.and_(pc.equal(early.column("symbol"), "A"),
                        pc.greater(early.column("dt").cast(pa.int64()), days[18]))
    for keep in ("window", "all"):
        stream = windowed.stream(early.filter(pc.invert(held_back)), keep=keep)
        if keep == "window":
            before = stream.rows
            with pytest.raises(ValueError, match="is not after the latest date of the stream"):
                stream.update(early.filter(held_back))
            assert stream.rows == before
            continue
        got = stream.update(early.filter(held_back))
        assert_bit_identical(got, batch_rows(windowed, early, early.filter(held_back)))
    with pytest.raises(ValueError, match="keep must be 'window' or 'all'"):
        windowed.stream(panel, keep="some")


def test_dotted_and_cased_call_names_decide_as_the_plain_names(tmp_path):
    """A call resolves by the part of its name after the last dot, in any case: what a stream
    keeps and carries is decided on that, so `ta.TSRsi` runs from the first row as `TSRsi`
    does and `ta.Mean` is carried as `Mean` is."""
    panel = messy_panel(seed=5)
    forms = {
        "TSRsi($close, 14)": ["ta.TSRsi($close, 14)", "TA.tsrsi($close, 14)",
                              "Abs(ext.TSRsi($close, 14))"],
        "Max($close, 0)": ["ta.Max($close, 0)"],
        "Mean($close, 5) - Ref($close, 2)": ["ta.Mean($close, 5) - x.y.REF($close, 2)"],
        "CSRank(Std($close, 4))": ["ta.CSRank(ta.Std($close, 4))"],
    }
    for plain, dotted in forms.items():
        want = vf.compile(plain).stream(panel)
        for formula in dotted:
            got = vf.compile(formula).stream(panel)
            assert (got.keep, got.window) == (want.keep, want.window), formula
    assert vf.compile("ta.TSRsi($close, 14)").stream(panel).keep == "all"
    plan = vf.compile([f for dotted in forms.values() for f in dotted])
    assert replay(plan, panel, tmp_path) == set()


def test_many_instruments_listing_late(tmp_path):
    """Hundreds of instruments, a third listing after the first day and some delisting, rows
    by date then symbol as a daily file grows: every instrument's bars land in its own block."""
    rng = np.random.default_rng(5)
    days, count = 40, 300
    rows = []
    for d in range(days):
        for k in range(count):
            if (k % 3 == 0 and d < k % 17) or (k % 11 == 0 and d > 30):
                continue
            rows.append((dt.datetime(2024, 1, 1) + dt.timedelta(days=d), f"S{k:04d}",
                         float(np.exp(rng.normal(3, 0.5)))))
    panel = pa.table({"dt": pa.array([r[0] for r in rows], pa.timestamp("ns")),
                      "symbol": [r[1] for r in rows], "close": [r[2] for r in rows]})
    for plan in (vf.compile(["CSRank(Delta($close, 3))", "Max($close, 4)"]),
                 vf.compile(["CSZscore(Mean($close, 5))", "Std($close, 3)"])):
        assert replay(plan, panel, tmp_path, history_days=12, single=3, batch=6) == set()


# ---------------------------------------------------------------- inputs and outputs


def test_frames_in_and_out_and_new_or_missing_instruments():
    pd = pytest.importorskip("pandas")
    pl = pytest.importorskip("polars")
    panel = messy_panel()
    days = dates_of(panel)
    plan = vf.compile({"r": "CSRank(Delta($close, 2))", "m": "Mean($volume, 3)"})
    stream = plan.stream(rows_between(panel, days[0], days[30]))
    assert "E" not in stream.instruments
    for k, (kind, output) in enumerate([("pandas", "pandas"), ("polars", "polars"),
                                        ("arrow", "pyarrow")]):
        bars = rows_between(panel, days[31 + k], days[31 + k])
        want = batch_rows(plan, panel, bars)
        given = bars.to_pandas() if kind == "pandas" else pl.from_arrow(bars) \
            if kind == "polars" else bars
        got = stream.update(given, output=output)
        if output == "pandas":
            pd.testing.assert_frame_equal(got, want.to_pandas())
        elif output == "polars":
            assert_bit_identical(got.to_arrow(), pl.from_arrow(want).to_arrow())
        else:
            assert_bit_identical(got, want)
    # E appears; D has stopped; B skips some dates: only the instruments given come back.
    stream.update(rows_between(panel, days[34], days[49]))
    bars = rows_between(panel, days[50], days[50])
    got = stream.update(bars)
    assert sorted(got.column("symbol").to_pylist()) == sorted(bars.column("symbol").to_pylist())
    assert "E" in got.column("symbol").to_pylist() and "D" not in got.column("symbol").to_pylist()
    assert_bit_identical(got, batch_rows(plan, panel, bars))
    # No bars: no rows, the result's columns all the same.
    empty = stream.update(bars.slice(0, 0))
    assert empty.num_rows == 0 and empty.schema == got.schema


def test_a_late_bar_at_a_date_others_already_have():
    """An instrument's bar may arrive for a date already in the stream for others: its
    cross-section then holds their values at that date, as in batch."""
    panel = messy_panel()
    days = dates_of(panel)
    plan = vf.compile({"r": "CSRank($close)", "z": "CSZscore(Mean($close, 3))"})
    early = rows_between(panel, days[0], days[20])
    held_back = pc.and_(pc.equal(early.column("symbol"), "A"),
                        pc.greater(early.column("dt").cast(pa.int64()), days[17]))
    stream = plan.stream(early.filter(pc.invert(held_back)), keep="all")
    bars = early.filter(held_back)
    got = stream.update(bars)
    assert got.num_rows == 3
    assert_bit_identical(got, batch_rows(plan, early, bars))


def test_a_late_bar_below_a_carried_kernel_rebuilds_its_states():
    """A late bar joins the cross-section of a date others have passed: the running kernels
    over that cross-section (kept from every row) start again, so later rows of the other
    instruments stay those of batch."""
    panel = messy_panel()
    days = dates_of(panel)
    plan = vf.compile({"c": "Corr(CSRank($open), CSRank($volume), 5)",
                       "z": "CSZscore(Mean($close, 3))"})
    early = rows_between(panel, days[0], days[30])
    held_back = pc.and_(pc.equal(early.column("symbol"), "A"),
                        pc.greater(early.column("dt").cast(pa.int64()), days[26]))
    stream = plan.stream(early.filter(pc.invert(held_back)), keep="all")
    assert_bit_identical(stream.update(early.filter(held_back)),
                         batch_rows(plan, early, early.filter(held_back)))
    for day in days[31:36]:
        bars = rows_between(panel, day, day)
        assert_bit_identical(stream.update(bars), batch_rows(plan, panel, bars))


def test_zone_aware_and_integer_symbols(tmp_path):
    panel = messy_panel()
    days = dates_of(panel)
    zoned = panel.set_column(0, "dt", panel.column("dt").cast(pa.timestamp("ns", "Asia/Shanghai")))
    plan = vf.compile({"w": "TResample($close, 'W', 'last')", "s": "Sum($close, 4)"})
    assert replay(plan, zoned, tmp_path, single=3, batch=10) == set()
    codes = {"A": 1, "B": 2, "C": 3, "D": 4, "E": 5, "F": 600000}
    numbered = panel.set_column(1, "symbol", pa.array(
        [codes[s] for s in panel.column("symbol").to_pylist()], pa.int64()))
    stream = plan.stream(rows_between(numbered, days[0], days[40]), allow_lookahead=True)
    stream.save(tmp_path / "n.vfs")
    got = vf.Stream.load(tmp_path / "n.vfs").update(rows_between(numbered, days[41], days[41]))
    assert got.schema.field("symbol").type == pa.int64()
    assert_bit_identical(got, batch_rows(plan, numbered, rows_between(numbered, days[41],
                                                                      days[41])))


# ---------------------------------------------------------------- refusals


def _fresh():
    panel = messy_panel()
    days = dates_of(panel)
    plan = vf.compile({"m": "Mean($close, 3)", "r": "CSRank($close)"})
    return panel, days, plan, plan.stream(rows_between(panel, days[0], days[30]))


def _bars(symbol, tick, close=1.0, **extra):
    row = {"dt": pa.array([tick], pa.timestamp("ns")), "symbol": pa.array([symbol], pa.string()),
           "close": [close]}
    row.update(extra)
    return pa.table(row)


@pytest.mark.parametrize("bars, error, message", [
    (lambda d: _bars("A", d[30]), ValueError, "bar of 'A' at 2024-01-31 15:00:00 is not after its "
     "last bar (2024-01-31 15:00:00)"),
    (lambda d: _bars("A", d[10]), ValueError, "is not after its last bar"),
    (lambda d: pa.concat_tables([_bars("Z", d[31]), _bars("Z", d[31])]), ValueError,
     "bars hold instrument 'Z' twice at 2024-02-01 15:00:00"),
    (lambda d: _bars("A", d[31]).drop_columns(["close"]), ValueError,
     "bars have no column 'close', which the formulas read"),
    (lambda d: _bars("A", d[31], close="x"), ValueError, "bars do not convert to the stream's"),
    (lambda d: _bars("A", d[31]).set_column(0, "dt", pa.array([d[31]],
                                                             pa.timestamp("ns", "UTC"))),
     ValueError, "bars' dt is timestamp[ns, tz=UTC], the stream's is timestamp[ns]"),
    (lambda d: _bars(None, d[31]), ValueError, "bars: column 'symbol' holds a null at row 0"),
    (lambda d: 5, TypeError, "data must be a pyarrow.Table"),
])
def test_refused_bars_leave_the_stream_unchanged(bars, error, message):
    panel, days, plan, stream = _fresh()
    before = (stream.rows, stream.last)
    with pytest.raises(error, match=message.replace("(", r"\(").replace(")", r"\)")
                       .replace("[", r"\[").replace("]", r"\]")):
        stream.update(bars(days))
    assert (stream.rows, stream.last) == before
    nxt = rows_between(panel, days[31], days[33])
    assert_bit_identical(stream.update(nxt), batch_rows(plan, panel, nxt))


def test_refused_history_and_options():
    panel = messy_panel()
    with pytest.raises(vf.FormulaError, match="field not found: nope"):
        vf.compile("Mean($nope, 3)").stream(panel)
    with pytest.raises(TypeError, match="fill_na must be a number"):
        vf.compile("$close").stream(panel, fill_na="0")
    with pytest.warns(vf.LookaheadWarning):
        vf.compile("Ref($close, -1)").stream(panel)
    stream = vf.compile("$close").stream(panel)
    with pytest.raises(ValueError, match="output must be one of"):
        stream.update(panel.slice(0, 0), output="numpy")


def test_a_failed_update_leaves_the_carried_states_as_they_were(monkeypatch):
    """An update that fails after the running kernels have stepped (here: while assembling its
    result) puts their states back, so the next update continues from the last good one."""
    from vorel_factor import stream as stream_module

    panel = messy_panel()
    days = dates_of(panel)
    plan = vf.compile({"m": "Mean($close, 4) / EMA($close, 3)", "c": "Corr($close, $open, 5)",
                       "s": "Rsquare($low, 30)"})
    stream = plan.stream(rows_between(panel, days[0], days[30]))
    assert stream.keep == "window"

    def fail(*args):
        raise KeyboardInterrupt

    # One date (the states alone are put back) and two (the rows kept are too).
    for first, last in ((31, 31), (32, 33)):
        bars = rows_between(panel, days[first], days[last])
        with monkeypatch.context() as patch:
            patch.setattr(stream_module, "_assemble", fail)
            with pytest.raises(KeyboardInterrupt):
                stream.update(bars)
        assert_bit_identical(stream.update(bars), batch_rows(plan, panel, bars))


def test_concurrent_updates_are_refused_and_the_gil_is_released():
    panel, days, plan, stream = _fresh()
    stream._lock.acquire()  # as an update running in another thread holds it
    try:
        with pytest.raises(vf.StreamBusyError, match="being updated by another thread"):
            stream.update(rows_between(panel, days[31], days[31]))
        with pytest.raises(vf.StreamBusyError):
            stream.save("/nonexistent/never-written")
    finally:
        stream._lock.release()
    # Two threads racing: each update either lands whole or is refused whole.
    outcomes = []
    barrier = threading.Barrier(2)

    def run(k):
        barrier.wait()
        try:
            outcomes.append(stream.update(rows_between(panel, days[31 + k], days[31 + k])))
        except vf.StreamBusyError:
            outcomes.append(None)
        except ValueError:  # the later date landed first: the earlier one is out of order
            outcomes.append(None)

    threads = [threading.Thread(target=run, args=(k,)) for k in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    landed = sum(o is not None for o in outcomes)
    assert landed >= 1
    # Enough dates that a quick update never runs out of them before the other thread is let in.
    big = messy_panel(days=2400)
    big_days = dates_of(big)
    long_stream = plan.stream(rows_between(big, big_days[0], big_days[380]))
    upcoming = iter(big_days[381:])

    def one_day():
        day = next(upcoming)
        long_stream.update(rows_between(big, day, day))

    assert other_thread_ran_during(one_day)


def test_damaged_and_foreign_files_are_refused(tmp_path):
    panel, days, plan, stream = _fresh()
    good = tmp_path / "s.vfs"
    stream.save(good)
    data = good.read_bytes()
    cases = {
        "foreign": (b"PAR1" + data[4:], "is not a vorel_factor stream file"),
        "empty": (b"", "is not a vorel_factor stream file"),
        "truncated": (data[:len(data) // 2], "is truncated or corrupt"),
        "short": (data[:12], "is truncated"),
        "flipped": (data[:100] + bytes([data[100] ^ 1]) + data[101:], "checksum mismatch"),
        "version": (data[:8] + (4).to_bytes(4, "little") + data[12:],
                    "has format version 4; this vorel_factor reads version 3"),
    }
    for name, (content, message) in cases.items():
        path = tmp_path / f"{name}.vfs"
        path.write_bytes(content)
        with pytest.raises(vf.StreamFileError, match=message):
            vf.Stream.load(path)
    loaded = vf.Stream.load(good)
    assert loaded.last == stream.last and loaded.plan.formulas == plan.formulas
    nxt = rows_between(panel, days[31], days[31])
    assert_bit_identical(loaded.update(nxt), stream.update(nxt))


def test_readme_example(tmp_path, monkeypatch):
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    code = readme.split("## Live factors", 1)[1].split("```python\n", 1)[1].split("```", 1)[0]
    monkeypatch.chdir(tmp_path)
    exec(compile(code, "README.md", "exec"), {})
    assert (tmp_path / "live.vfs").exists()
