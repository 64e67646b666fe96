"""What `compute` and `analyze_ic` say besides their numbers: explained formula errors,
look-ahead, the reasons behind NaN, and rows out of time order."""

import warnings

import numpy as np
import pyarrow as pa
import pytest

import vorel_factor as vf
from vorel_factor import _vorel_factor as m
from conftest import assert_bit_identical, rows_panel, with_string_symbols


panel = rows_panel
CLEAN = panel([(d, s, float(d * (2 if s == "b" else 1))) for d in range(1, 8) for s in "ab"])


def quiet_compute(*args, **kwargs):
    """compute, failing the test on any warning."""
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        return vf.compute(*args, **kwargs)


@pytest.mark.parametrize("formula, ahead", [
    ("Ref($close, -1)", True),
    ("Mean(Delta($close, -2), 3) + $close", True),
    ("TResample($close, 'W', 'mean')", True),  # a bucket's value sits on its first row
    ("Ref($close, 1) / Mean($close, 5)", False),
    ("CSRank($close)", False),
])
def test_lookahead_warns_unless_allowed(formula, ahead):
    if ahead:
        with pytest.warns(vf.LookaheadWarning, match="allow_lookahead=True") as caught:
            vf.compute(CLEAN, formula)
        assert formula in str(caught[0].message)
        assert caught[0].filename == __file__
    else:
        quiet_compute(CLEAN, formula)
    quiet_compute(CLEAN, formula, allow_lookahead=True)


def test_analyze_ic_warns_about_factors_not_the_label():
    table = vf.sample.generate_panel(8, 30)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        vf.analyze_ic(table, "-Mean($close, 5)")  # the default label reads the next row
    with pytest.warns(vf.LookaheadWarning, match=r"Ref\(\$close, -2\)") as caught:
        vf.analyze_ic(table, {"a": "$close", "b": "Ref($close, -2)"})
    assert caught[0].filename == __file__  # points at the caller's line
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        vf.analyze_ic(table, "Ref($close, -2)", allow_lookahead=True)


def test_compile_errors_keep_the_engine_text_and_add_help():
    for formula, position, suggestions in [
        ("$close + CSRnak($close)", 9, ["CSRank", "TSRank", "Rank"]),
        ("Mean($close, 5) +", 17, []),
    ]:
        with pytest.raises(vf.VorelFactorError) as engine:
            m._compute_arrow(CLEAN, [formula])
        with pytest.raises(vf.FormulaError) as ours:
            vf.compute(CLEAN, ["$close", formula])
        e = ours.value
        assert e.args == engine.value.args  # the engine's text, unchanged
        assert (e.formula, e.position, e.suggestions) == (formula, position, suggestions)
        marked = " " * (position + 2) + "^"
        assert str(e).startswith(engine.value.args[0] + "\n  " + formula + "\n" + marked)
    assert str(e) != e.args[0]
    with pytest.raises(vf.VorelFactorError) as caught:  # the documented class still catches it
        vf.compute(CLEAN, "CSRnak($close)")
    assert str(caught.value).endswith("did you mean CSRank or TSRank or Rank?")
    with pytest.raises(vf.FormulaError, match="unknown operator: Reff"):
        vf.analyze_ic(CLEAN, "$close", label="Reff($close, -1)")


def test_names_listed_but_not_callable_are_never_suggested():
    # Mod and Negate are in the catalogue for their description only: no call resolves to
    # them, so the refusal stands and the hint must not send the user back to them.
    listed = {op["name"] for op in vf.get_operators()}
    assert {"Mod", "Negate"} <= listed
    uncallable = {n for n in listed if (m._compile_plan([n + "()"], None).info()[0]
                                        .get("error") or "").startswith("unknown operator")}
    assert uncallable == {"Mod", "Negate"}
    for formula, suggestions in [
        ("Mod($close, 3)", []),
        ("ta.mod($close, 3)", []),
        ("Modd($close, 3)", ["TSMode"]),
        ("Negate($close)", ["-$close"]),
        ("ta.Negate(Mean($close, 3))", ["-Mean($close, 3)"]),
        ("Negate(Mean($close, 3) + $close)", ["-(Mean($close, 3) + $close)"]),
        ("Negate($close * 2)", ["-($close * 2)"]),
        ("Negate($close, 1)", ["-$x"]),
    ]:
        with pytest.raises(vf.FormulaError) as caught:
            vf.compute(CLEAN, formula)
        e = caught.value
        name = formula.split("(")[0]
        assert e.args == (f"unknown operator: {name}",)
        assert e.suggestions == suggestions, formula
        assert not any(s in uncallable for s in e.suggestions)
        assert ("did you mean" in str(e)) == bool(suggestions)
        if suggestions and suggestions[0].startswith("-"):  # the rewrite itself computes
            hint = suggestions[0].replace("$x", "$close")
            quiet_compute(CLEAN, hint)


@pytest.mark.parametrize("formula, field, position, suggestions", [
    ("Ref($clse, 1)", "clse", 4, ["$close"]),
    ("$close + Feature('Clos')", "Clos", 17, ["$close"]),
    ("CSExtFeature('$nope')", "nope", 13, []),
    ("Mean($name, 3)", "name", 5, []),  # a string column is not a field
])
def test_fields_no_column_provides_are_refused_up_front(formula, field, position, suggestions):
    table = CLEAN.append_column("name", pa.array(["x"] * CLEAN.num_rows))
    with pytest.raises(vf.FormulaError) as caught:
        vf.compute(table, ["$close", formula])
    e = caught.value
    assert e.args == (f"field not found: {field}",)
    assert (e.formula, e.position, e.suggestions) == (formula, position, suggestions)
    if field == "name":
        assert "column 'name' is of type string" in str(e)
    # Field names ignore case and surrounding `$`, as the engine reads them.
    quiet_compute(table, ["$CLOSE + $$close + Feature(' $Close ')"])


def test_failures_are_warned_once_per_formula_with_the_first_message():
    # CSClip with lower > upper fails on an instrument's first non-NaN value: `a` has none.
    # (Written as literals, such bounds are refused before anything runs.)
    table = panel([(d, s, np.nan if s == "a" else float(d)) for d in range(1, 5) for s in "abc"])
    formulas = ["CSClip($close, 1, $close * 0)", "ChangeInstrument('NOPE', $close)",
                "$close * 2"]
    names = ["clip", "other", "ok"]
    with pytest.warns(vf.EvaluationWarning) as caught:
        got = vf.compute(table, formulas, names=names)
    texts = [str(w.message) for w in caught]
    assert len(texts) == 2
    assert texts[0].startswith("'clip' failed for 2 of 3 instrument(s), whose rows are NaN; "
                               "the first error: evaluation error: operator 'csclip' panicked")
    assert texts[1] == ("'other' failed for 3 of 3 instrument(s), whose rows are NaN; "
                        "the first error: instrument not found: NOPE")
    # The result is the engine's, NaN included.
    assert_bit_identical(got, with_string_symbols(m._compute_arrow(table, formulas, names)))
    # The report follows the columns when a progress bar splits the call.
    pytest.importorskip("tqdm")
    with pytest.warns(vf.EvaluationWarning) as caught:
        vf.compute(table, formulas, names=names, progress=True)
    assert [str(w.message) for w in caught] == texts


def test_rows_out_of_order_and_duplicates_are_named():
    rows = [(d, s, float(d)) for s in "ab" for d in range(1, 6)]
    unordered = panel(rows[:5] + [rows[6], rows[5]] + rows[7:])  # b: day 2 before day 1
    with pytest.warns(vf.DataOrderWarning) as caught:
        got = vf.compute(unordered, "Ref($close, 1)", names=["r"])
    assert len(caught) == 1
    assert str(caught[0].message).startswith(
        "the rows of instrument 'b' are not in time order (2024-01-01 comes after 2024-01-02)")
    # sort=True sorts by symbol and dt first: the previous day's close, as on sorted input.
    fixed = quiet_compute(unordered, "Ref($close, 1)", names=["r"], sort=True)
    assert_bit_identical(fixed, quiet_compute(panel(rows), "Ref($close, 1)", names=["r"]))
    # Without it the rows are read as given: day 1's "previous" close is day 2's.
    np.testing.assert_equal(got["r"].to_numpy()[5:8], [np.nan, 2.0, 1.0])

    duplicated = panel(rows + [(3, "a", 9.0)])  # a second row of `a` on day 3, at the end
    with pytest.warns(vf.DataOrderWarning) as caught:
        vf.compute(duplicated, "$close", sort=True)
    assert [str(w.message).split(":")[0] for w in caught] == \
        ["instrument 'a' has more than one row at 2024-01-03"]
    # Both problems in one instrument; zoned input shows its own wall time.
    zoned = panel([(2, "a", 1.0), (1, "a", 2.0), (1, "a", 3.0)])
    zoned = zoned.set_column(0, "dt", zoned["dt"].cast(pa.timestamp("ns", "Asia/Shanghai")))
    with pytest.warns(vf.DataOrderWarning) as caught:
        vf.compute(zoned, "$close")
    assert [str(w.message).split(":")[0] for w in caught] == [
        "the rows of instrument 'a' are not in time order (2024-01-01 08",
        "instrument 'a' has more than one row at 2024-01-01 08"]


def test_a_clean_panel_gives_no_warning():
    quiet_compute(vf.sample.generate_panel(20, 60),
                  ["CSRank(Mean($close, 5))", "TSRsi($close, 14)", "$volume"])
