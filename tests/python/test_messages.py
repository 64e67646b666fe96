"""What the package says about bad input: one table of error cases (exception type and the text
that names the problem and the way out), data-order warnings beyond `compute`, and the bound
on `groups`."""

from __future__ import annotations

import datetime as dt
import warnings

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc
import pytest

import vorel_factor as vf
from conftest import walk_panel


def panel(instruments: int = 4, days: int = 30) -> pa.Table:
    """Instrument-major rows in time order, distinct dates per instrument, and a signal."""
    day = np.tile(np.arange(days), instruments)
    return walk_panel(instruments, days, seed=3).append_column(
        "sig", pa.array((day % 7 == 0).astype(float) - (day % 11 == 0)))


DATA = panel()
NULL_DT = DATA.set_column(0, "dt", pa.array([None] + DATA.column("dt").to_pylist()[1:],
                                            pa.timestamp("ns")))
ALIAS = {"Dev(x, n)": "x / Mean(x, n) - 1"}

# (id, call, exception type, texts the message must hold)
CASES = [
    # Aliases.
    ("alias named like an operator", lambda: vf.compute(DATA, "Mean($close)",
                                                        aliases={"Mean(x)": "x"}),
     ValueError, ["'Mean(x)' has the name of the operator Mean", "give the template a name"]),
    ("alias with another arity", lambda: vf.compute(DATA, "Dev($close, 5, 1)", aliases=ALIAS),
     vf.FormulaError, ["unknown operator: Dev", "none takes the number of arguments",
                       "call it as Dev(x, n)"]),
    ("alias body with statements",
     lambda: vf.compute(DATA, "D($close)", aliases={"D(x)": "m = Mean(x, 3); x / m"}),
     vf.VorelFactorError, ["'D(x)' body must be one expression", "local names such as 'm = ...'"]),
    ("alias error points into the formula",
     lambda: vf.compute(DATA, "Dev($close, 5) + #", aliases=ALIAS),
     vf.FormulaError, ["parse error at position 17: unexpected character: '#'",
                       "Dev($close, 5) + #\n                   ^"]),
    # Extension operators: argument counts and constant bounds, before any evaluation.
    ("too few arguments", lambda: vf.compute(DATA, "TSIv($close)"),
     vf.FormulaError, ["TSIv takes 2 arguments, as in TSIv($logret, window); this call gives 1",
                       "TSIv($close)\n  ^"]),
    ("too many arguments", lambda: vf.compute(DATA, "1 + tsmean($close, 5, 2)"),
     vf.FormulaError, ["TSMean takes 1 to 2 arguments, as in TSMean($x, window); this call "
                       "gives 3", "1 + tsmean($close, 5, 2)\n      ^"]),
    ("bounds out of order", lambda: vf.analyze_ic(DATA, "CSClip($close, 5, 1)"),
     vf.FormulaError, ["CSClip takes its bounds in order", "lower 5 and upper 1"]),
    # analyze_ic arguments.
    ("too many groups", lambda: vf.analyze_ic(DATA, "$close", groups=10**6),
     ValueError, ["groups=1000000 is more than the 4 instrument(s)", "at most 5 groups"]),
    ("segment NaT", lambda: vf.analyze_ic(DATA, "$close", segments={"a": (None, np.datetime64("NaT"))}),
     ValueError, ["segment 'a': NaT is not a date; give None for an open end"]),
    ("segment end first", lambda: vf.analyze_ic(DATA, "$close",
                                                segments={"a": ("2021-02-01", "2021-01-01")}),
     ValueError, ["segment 'a': its end '2021-01-01' comes before its start '2021-02-01'"]),
    ("segment named like the whole", lambda: vf.analyze_ic(DATA, "$close",
                                                           segments={"total_summary": (None, None)}),
     ValueError, ["'total_summary' is the whole period's summary"]),
    # Weights.
    ("null dt", lambda: vf.weights.sorting(NULL_DT, "close"),
     ValueError, ["column 'dt' has 1 missing value(s), the first at row 0", "drop or fill"]),
    ("factor is a key column", lambda: vf.weights.direct_exposure(DATA, "dt"),
     ValueError, ["'dt' is a key column, not a value column"]),
    ("negative timeout", lambda: vf.weights.event_driven(DATA, "sig", timeout_bars=-1),
     ValueError, ["timeout_bars must be a whole number of rows of at least 1", "not -1"]),
    ("negative stop-loss", lambda: vf.weights.event_driven(DATA, "sig", stoploss_bp=-100),
     ValueError, ["stoploss_bp must be at least 0", "not -100"]),
    ("huge leverage", lambda: vf.weights.direct_exposure(DATA, "close", leverage=1e308),
     ValueError, ["leverage must be a finite number of at most 1e+12"]),
    # ts_norm methods.
    ("unknown method", lambda: vf.ts_norm(DATA, "close", "SMA"),
     ValueError, ["unknown ts_norm method 'SMA' (did you mean 'sma'?)", "sma, ema, wma"]),
    ("unknown parameter", lambda: vf.ts_norm(DATA, "close", {"rank_norm": {"window": 10}}),
     ValueError, ["ts_norm method 'rank_norm' has no parameter 'window'; it takes n"]),
    # Input data.
    ("timestamps out of range",
     lambda: vf.compute(pa.table({"dt": pa.array([0, 2**62], pa.timestamp("s")),
                                  "symbol": ["a", "a"], "close": [1.0, 2.0]}), "$close"),
     ValueError, ["column 'dt' row 1 holds 4611686018427387904 s", "1677-09-21 to 2262-04-11"]),
    ("two columns of one name",
     lambda: vf.compute(pa.Table.from_arrays([DATA.column(0), DATA.column(1), DATA.column(2),
                                              DATA.column(2)], ["dt", "symbol", "close", "close"]),
                        "$close"),
     ValueError, ["more than one column named 'close'"]),
]


@pytest.mark.parametrize("call, error, texts", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_error_names_the_problem_and_the_way_out(call, error, texts):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with pytest.raises(error) as info:
            call()
    for text in texts:
        assert text in str(info.value)


def test_calls_the_module_still_takes():
    # The module keeps its own behaviour; only the package refuses these up front.
    import vorel_factor._vorel_factor as m

    out = m._compute_arrow(DATA, ["TSMean($close, 5, 2)", "TSMean($close, 5)"])
    assert out.column(2).equals(out.column(3))
    with pytest.raises(vf.VorelFactorError, match="alias templates cannot be empty"):
        m._compute_arrow_aliased(DATA, ["$close"], {})
    assert vf.compute(DATA, "$close", aliases={}).num_rows == DATA.num_rows


def test_alias_expansion_keeps_fields_and_numbers():
    # A parameter named like a field or like a number's exponent replaces neither.
    got = vf.compute(DATA, ["K($close * 2)", "E(2)"], names=["k", "e"],
                     aliases={"K(close)": "close - $close", "E(e)": "e * 1e-3"})
    close = DATA.column("close").to_numpy()
    assert np.allclose(got.column("k").to_numpy(), close)
    assert pc.all(pc.equal(got.column("e"), 2 * 1e-3)).as_py()


def test_out_of_range_segment_bounds_are_open_ends():
    whole = vf.analyze_ic(DATA, "$close", groups=np.int64(2),
                          segments={"all": ("0001-01-01", "9999-12-31"),
                                    "none": (dt.datetime(1, 1, 1), dt.date(1, 1, 2))})
    rows = whole.summaries.to_pylist()
    assert rows[1]["observation_count"] == rows[0]["observation_count"] > 0
    assert rows[2]["observation_count"] == 0


def test_empty_per_date_table_is_typed():
    empty = vf.analyze_ic(DATA, "$close", segments=None, label="$close * nan", dropna=True)
    for field in empty.per_date.schema:
        assert not pa.types.is_null(field.type), field


def _order_warnings(call) -> list[str]:
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        call()
    return [str(w.message) for w in seen if issubclass(w.category, vf.DataOrderWarning)]


def test_data_order_is_warned_about_and_sort_mends_it():
    shuffled = DATA.take(pa.array(np.random.default_rng(1).permutation(DATA.num_rows)))
    doubled = pa.concat_tables([DATA, DATA.slice(5, 1)])
    said = _order_warnings(lambda: vf.analyze_ic(shuffled, "-Mean($close, 5) / $close"))
    assert len(said) == 1 and "are not in time order" in said[0] and "sort=True" in said[0]
    assert _order_warnings(lambda: vf.analyze_ic(shuffled, "$close", sort=True)) == []
    # sort=True gives the analysis of the ordered data.
    got = vf.analyze_ic(shuffled, "-Mean($close, 5) / $close", sort=True).summary
    want = vf.analyze_ic(DATA, "-Mean($close, 5) / $close").summary
    assert str(got) == str(want)
    # The weight builders and ts_norm order the rows themselves: only repeated dates matter.
    for call in (lambda data, **kw: vf.weights.sorting(data, "close", **kw),
                 lambda data, **kw: vf.weights.direct_exposure(data, "close", **kw),
                 lambda data, **kw: vf.weights.event_driven(data, "sig", **kw),
                 lambda data, **kw: vf.ts_norm(data, "close", "sma", **kw)):
        assert _order_warnings(lambda: call(shuffled, sort=True)) == []
        said = _order_warnings(lambda: call(doubled))
        assert len(said) == 1 and "'s0' has more than one row at 2021-01-06" in said[0]


def test_groups_up_to_the_instruments():
    wide = panel(8, 10)
    assert vf.analyze_ic(wide, "$close", groups=8).summary["observation_count"] > 0
    with pytest.raises(ValueError, match="groups=9 is more than the 8 instrument"):
        vf.analyze_ic(wide, "$close", groups=9)
    # The default stays usable on a small panel.
    assert vf.analyze_ic(DATA, "$close").summary["observation_count"] > 0


def test_triple_sma_gives_short_instruments_zero():
    short = pa.concat_tables([DATA, panel(1, 10).set_column(
        1, "symbol", pa.array(["zz"] * 10))])
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        got = vf.ts_norm(short, "close", ["triple_sma", "sma"])
    assert any("'zz' have no more than m3=20 rows" in str(w.message) for w in seen)
    alone = vf.ts_norm(DATA, "close", ["triple_sma", "sma"])
    long_rows = got.filter(pc.not_equal(got["symbol"], "zz"))
    assert long_rows["signal"].equals(alone["signal"])
    sma = vf.ts_norm(short.filter(pc.equal(short["symbol"], "zz")), "close", "sma")
    zz = got.filter(pc.equal(got["symbol"], "zz"))["signal"].to_numpy()
    assert np.array_equal(zz, sma["signal"].to_numpy() / 2)


def test_files_and_long_formulas(tmp_path):
    # A CSV cell longer than pyarrow's read block, and an empty Parquet directory.
    big = tmp_path / "big.csv"
    big.write_text("dt,symbol,close,note\n2021-01-01,a,1.5," + "x" * (5 << 20) + "\n")
    assert vf.compute(big, "$close").column(2).to_pylist() == [1.5]
    (tmp_path / "empty.parquet").mkdir()
    with pytest.raises(ValueError, match="is a directory without any Parquet file in it"):
        vf.compute(tmp_path / "empty.parquet", "$close")
    # An error in a long formula shows the place, not the whole line.
    chain = " + ".join(["Abs($close)"] * 800) + " + #"
    with pytest.raises(vf.FormulaError) as info:
        vf.compute(DATA, chain)
    shown = str(info.value).splitlines()
    assert shown[1].startswith("  ...") and shown[1].endswith("+ #")
    assert len(shown[1]) < 140 and shown[2].endswith("^") and len(shown[2]) == len(shown[1])
