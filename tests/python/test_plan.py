"""A compiled plan against one engine call per formula, bit for bit; what the plan reports;
and other Python threads running while a plan computes."""

import datetime as dt
import pickle
import warnings

import numpy as np
import pyarrow as pa
import pytest
from conftest import assert_bit_identical, other_thread_ran_during, walk_panel, with_string_symbols
from test_scale_out import FORMULAS, make_panel

import vorel_factor as vf
from vorel_factor import _vorel_factor

# Sub-expressions repeated within and across formulas, nested cross-sections written twice,
# a formula given twice under two names, a formula's value read by later formulas (it is
# computed straight into its result column), and a failing formula beside working ones.
SHARED = {
    "a": "Mean($volume, 20) / $volume",
    "b": "Mean($volume, 20) - Std($close, 5)",
    "c": "CSRank(Mean($volume, 20)) + CSRank(Mean($volume, 20))",
    "d": "Corr(CSRank($close), CSRank($volume), 6)",
    "e": "Corr(CSRank($close), CSRank($volume), 6) * Std($close, 5)",
    "f": "CSRank(Mean($volume, 20) / $volume)",
    "g": "Mean($volume, 20) / $volume",
    "h": "TSRsi($close, 0) + Mean($volume, 20)",
    "i": "TSDecayLinear(CSRank($close), 3) + TSProd($close / $open, 2)",
    "j": "TSDecayLinear(CSRank($close), 3) - TSDecayLinear(CSRank($close), 4)",
    "k": "Mean($volume, 20) / $volume * 2",
    "l": "Std(Mean($volume, 20) / $volume, 5)",
}


def assert_same(got: pa.Table, want: pa.Table) -> None:
    """Bit for bit; the package gives the module's dictionary symbols as text."""
    assert_bit_identical(got, with_string_symbols(want))


def one_per_call(table: pa.Table, formulas: dict, fill_na=None) -> pa.Table:
    """The formulas computed one engine call each, then put side by side."""
    out = None
    for name, formula in formulas.items():
        part = _vorel_factor._compute_arrow(table, [formula], [name], fill_na)
        out = part if out is None else out.append_column(part.field(2), part.column(2))
    return out


@pytest.fixture(scope="module")
def table() -> pa.Table:
    return pa.Table.from_pandas(make_panel(), preserve_index=False)


@pytest.mark.parametrize("formulas", [FORMULAS, SHARED], ids=["mixed", "shared"])
@pytest.mark.parametrize("fill", [None, 0.25])
def test_plan_equals_one_call_per_formula(table, formulas, fill):
    want = one_per_call(table, formulas, fill)
    plan = vf.compile(formulas)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        assert_same(plan.compute(table, fill_na=fill), want)
        assert_same(vf.compute(table, formulas, fill_na=fill), want)
        # The same plan again, and in instrument chunks.
        assert_same(plan.compute(table, fill_na=fill, chunk_instruments=3), want)
        assert_same(plan.compute(table, fill_na=fill), want)


def test_plan_over_other_tables_and_orders(table):
    plan = vf.compile(SHARED)
    sorted_table = table.sort_by([("symbol", "ascending"), ("dt", "ascending")])
    for data in (table.slice(0, 90), sorted_table, table.to_batches()[0]):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            assert_same(plan.compute(data), one_per_call(pa.table(data), SHARED))


def test_what_the_plan_reports():
    plan = vf.compile({"m": "Mean($close, 5)", "n": "CSRank(Corr(CSRank($open), $volume, 3))",
                       "ahead": "Ref($close, -2)"})
    assert plan.formulas == ["Mean($close, 5)", "CSRank(Corr(CSRank($open), $volume, 3))",
                             "Ref($close, -2)"]
    assert plan.columns == ["m", "n", "ahead"]
    assert plan.fields == ["close", "open", "volume"]
    assert (plan.lookback, plan.lookahead) == (4, 2)
    assert plan.warnings == [
        "factor 'Ref($close, -2)' reads 2 rows after the current one (lookahead 2)"]
    assert plan.levels == 1
    assert plan.stages == [{"op": "CSRank", "level": 0, "formula": 1}]
    assert plan.root_cross_sections == [None, "CSRank", None]
    assert [i["lookback"] for i in plan.infos] == [4, 2, 0]
    assert "levels=1" in repr(plan)


def test_plan_errors_are_those_of_compute(table):
    for formula in ("Mean($close, ", "Nope($close)"):
        with pytest.raises(vf.FormulaError) as by_compute:
            vf.compute(table, [formula])
        with pytest.raises(vf.FormulaError) as by_compile:
            vf.compile([formula])
        assert str(by_compile.value) == str(by_compute.value)
        assert by_compile.value.args == by_compute.value.args
    plan = vf.compile(["$missing + 1"])
    with pytest.raises(vf.FormulaError, match="field not found: missing"):
        plan.compute(table)
    # The panel is out of order on purpose; only the look-ahead warning is under test here.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", vf.DataOrderWarning)
        with pytest.warns(vf.LookaheadWarning):
            vf.compile(["Ref($close, -1)"]).compute(table)
    with pytest.raises(ValueError, match="output must be one of"):
        plan.compute(table, output="csv")


def test_plan_pickles_to_the_same_results(table):
    plan = vf.compile(SHARED, aliases={"Twice(x)": "x + x"})
    again = pickle.loads(pickle.dumps(plan))
    assert again.formulas == plan.formulas and again.names == plan.names
    # A process restores a plan once and reuses it.
    assert pickle.loads(pickle.dumps(plan)) is again
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        assert_same(again.compute(table), plan.compute(table))


def test_internal_helpers_stay_private():
    assert not hasattr(vf, "prepare")
    assert callable(vf.compile) and "compile" in vf.__all__ and "Plan" in vf.__all__


def big_table(instruments=600, days=1500) -> pa.Table:
    return walk_panel(instruments, days, seed=3, symbol="s{:04d}", start=dt.datetime(1970, 1, 1),
                      volume=True)


def test_other_threads_run_while_a_plan_computes():
    table = big_table()
    formulas = ["CSRank(Corr($close, $volume, 20))", "Std($close, 30) / Mean($close, 30)"]
    plan = vf.compile(formulas)
    assert other_thread_ran_during(lambda: plan.compute(table))
    assert other_thread_ran_during(lambda: vf.compute(table, formulas))
    assert other_thread_ran_during(lambda: vf.analyze_ic(table, formulas[1]))


def test_explain_shows_shared_nodes():
    plan = vf.compile({"a": "Mean($volume, 20) / $volume", "b": "CSRank(Mean($volume, 20))",
                       "c": "Corr(CSRank($close), $volume, 5)"})
    lines = [line.rstrip() for line in plan.explain().splitlines()]
    # Per instrument a reads 3 nodes, b 2 (its root cross-section comes by date), c 4.
    assert lines[0] == "3 formulas, 9 nodes as written, 6 after merging, 2 shared"
    body = [line.split(None, 1) for line in lines[1:-3]]
    assert [text for _, text in body] == [
        "volume                           shared by 3 formulas",
        "Mean 20 (#0)                     shared by 2 formulas",
        "/ (#2, #0)",
        "CSRank (#2)                      by date, after every instrument",
        "close",
        "CSRank (#5)",
        "Corr 5 (#6, #0)",
    ]
    assert lines[-3:] == ["a = #3", "b = #4", "c = #8"]


def test_sort_puts_only_read_columns_in_order():
    # Shuffled rows with columns no formula reads (numeric and text), a field whose column is
    # written in another letter case, and a text column read as group keys.
    rng = np.random.default_rng(7)
    base = pa.Table.from_pandas(make_panel(), preserve_index=False)
    n = base.num_rows
    base = base.rename_columns(["Close" if c == "close" else c for c in base.column_names])
    base = base.append_column("unread", pa.array(rng.random(n)))
    base = base.append_column("note", pa.array(np.array(["x", "y", "z"])[rng.integers(0, 3, n)]))
    base = base.append_column("sector", pa.array(np.array(["a", "b"])[rng.integers(0, 2, n)]))
    shuffled = base.take(pa.array(rng.permutation(n)))
    formulas = {"r": "Ref($close, 1) / $close", "g": "CSGroupRank($close, $sector)",
                "v": "Mean($volume, 3)"}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the panel repeats some timestamps
        want = vf.compute(shuffled.sort_by([("symbol", "ascending"), ("dt", "ascending")]),
                          formulas)
        assert_bit_identical(vf.compile(formulas).compute(shuffled, sort=True), want)
        assert_bit_identical(vf.compute(shuffled, formulas, sort=True), want)


# Nested cross-sections inside nested ones, under a root one and side by side: a call lets each
# instrument's nested results go once it and every build over them are done.
NESTED = {
    "inner": "Corr(CSRank($close), CSRank($volume), 5)",
    "outer": "CSRank(Mean(CSRank($close), 3) * $volume) + 0",
    "outer_of_outer": "CSZscore(CSRank(Mean(CSRank($close), 3) * $volume) - CSRank($volume)) * 2",
    "root_over_nested": "CSRank(Std(CSRank($volume), 4))",
    "scale": "CSScale(Delta(CSRank($close), 1), 3) - 1",
}


@pytest.mark.parametrize("order", ["by_symbol", "by_date_reversed_symbols"])
def test_nested_results_let_go_early_keep_the_bits(order):
    # Results in blocks of about 130 instruments each; a Mask in the plan keeps every result to
    # the end of the call (it may read any instrument's), the reference here.
    table = big_table(600, 1000)
    if order != "by_symbol":
        table = table.sort_by([("dt", "ascending"), ("symbol", "descending")])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        got = pa.table(vf.compute(table, NESTED))
        kept = pa.table(vf.compute(table, {**NESTED, "mask": "Mask($close, 's0000')"}))
        alone = pa.table(vf.compute(table, {"outer_of_outer": NESTED["outer_of_outer"]}))
    for name in NESTED:
        values = got.column(name).to_numpy()
        assert np.isfinite(values).mean() > 0.5, name
        assert values.view(np.uint64).tolist() == kept.column(name).to_numpy().view(np.uint64).tolist(), name
    assert got.column("outer_of_outer").equals(alone.column("outer_of_outer"))
