"""Alias templates from the package: `compute(..., aliases=...)` and `analyze_ic(..., aliases=...)`
end to end, and the module entry point that carries the table."""

from __future__ import annotations

import inspect

import pytest

import vorel_factor as vf
import vorel_factor._vorel_factor as m
from conftest import equal_or_both_nan, rows_panel

ALIASES = {
    "Dev(x, n)": "x / Mean(x, n) - 1",
    "Dbl(x)": "x + x",
    "Agg(x, f)": "TResample(x, '1d', f)",
    "Z(x)": "(x - CSMean(x)) / CSStd(x)",
    "ns.Ret(x, n)": "x / Ref(x, n) - 1",
}


def panel():
    closes = {"a": [1.0, 2.0, 4.0, 3.0, 5.0], "b": [10.0, 9.0, 12.0, 11.0, 8.0],
              "c": [5.0, 6.0, 6.5, 7.0, 2.0]}
    return rows_panel([(day + 1, s, c) for s, series in closes.items()
                       for day, c in enumerate(series)])


# An aliased formula and the formula written out by hand.
EQUIVALENT = [
    ("Dev($close, 3)", "$close / Mean($close, 3) - 1"),
    ("DEV($close, 3) + x.dev($close, 2)",
     "($close / Mean($close, 3) - 1) + ($close / Mean($close, 2) - 1)"),
    ("Dbl($close) * 2", "($close + $close) * 2"),
    ("Agg($close, 'sum')", "TResample($close, '1d', 'sum')"),
    ("Z(Ret($close, 1))", "($close / Ref($close, 1) - 1 - CSMean($close / Ref($close, 1) - 1)) / "
                          "CSStd($close / Ref($close, 1) - 1)"),
    ("Dev(Dbl($close), 2)", "($close + $close) / Mean($close + $close, 2) - 1"),
    ("r = $close\n(r - Ref(r, 1)) / Ref(r, 1)", "r = $close; (r - Ref(r, 1)) / Ref(r, 1)"),
    ("Abs(" * 40 + "$close" + ")" * 40, "$close"),
    ("Mean($close, 2)", "Mean($close, 2)"),
]


@pytest.mark.parametrize("aliased, plain", EQUIVALENT, ids=[e[0][:30] for e in EQUIVALENT])
def test_aliased_formulas_compute_like_their_expansion(aliased, plain):
    got = vf.compute(panel(), {"f": aliased}, aliases=ALIASES, allow_lookahead=True)
    want = vf.compute(panel(), {"f": plain}, allow_lookahead=True)
    assert got.column_names == ["dt", "symbol", "f"]
    assert equal_or_both_nan(got.column("f").to_pylist(), want.column("f").to_pylist())


def test_aliases_reach_every_output_form():
    got = vf.compute(panel(), ["Dbl($close)"], names=["d"], fill_na=0, output="pandas",
                     aliases={"Dbl(x)": "x + x"})
    assert list(got["d"]) == [2 * v for v in panel().column("close").to_pylist()]


BAD = [
    ("bad signature", {"Dev": "1"}, "1", vf.VorelFactorError,
     "invalid alias template signature: Dev"),
    ("recursion", {"F(x)": "G(x)", "G(x)": "F(x)"}, "F(1)", vf.VorelFactorError,
     "alias template expansion exceeded max depth; check recursive aliases"),
    ("growth", {"Sq(x)": "x * x"}, "Sq(" * 20 + "$close" + ")" * 20, vf.VorelFactorError,
     "alias template expansion exceeded the limit of"),
    # Positions point into the formula as written: at the call whose body is at fault.
    ("unmatched in body", {"F(x)": "Mean(x, 2"}, "1 + F($close)", vf.VorelFactorError,
     "parse error at position 4: unmatched '(' in expression"),
    ("not a mapping", [("F(x)", "x")], "F(1)", TypeError, "aliases must be a mapping"),
    ("body not str", {"F(x)": 1}, "F(1)", TypeError,
     "argument 'aliases': value 0: expected str, got int"),
]


@pytest.mark.parametrize("aliases, formula, error, text", [b[1:] for b in BAD],
                         ids=[b[0] for b in BAD])
def test_alias_errors(aliases, formula, error, text):
    with pytest.raises(error) as info:
        vf.compute(panel(), [formula], aliases=aliases)
    assert text in str(info.value)


def test_module_entry_point_keeps_compute_arrow_as_it_is():
    assert str(inspect.signature(m._compute_arrow)) == (
        "(table, factors, factor_names=None, fill_na_value=None, output='pyarrow')")
    assert str(inspect.signature(m._compute_arrow_aliased)) == (
        "(table, factors, aliases, factor_names=None, fill_na_value=None, output='pyarrow', "
        "report=None)")
    with pytest.raises(vf.VorelFactorError, match="unknown operator: Dbl"):
        m._compute_arrow(panel(), ["Dbl($close)"])
    out = m._compute_arrow_aliased(panel(), ["Dbl($close)"], {"Dbl(x)": "x + x"}, ["d"], None,
                                   "pyarrow")
    assert out.column_names == ["dt", "symbol", "d"]
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'aliases'"):
        m._compute_arrow_aliased(panel(), ["$close"])
    with pytest.raises(TypeError, match="argument 'aliases': expected a mapping of str to str"):
        m._compute_arrow_aliased(panel(), ["$close"], ["x"])


def test_analyze_ic_takes_aliases():
    data = vf.sample.generate_panel(instruments=12, days=40, seed=5)
    aliases = {"Dev(x, n)": "x / Mean(x, n) - 1", "Fwd(x)": "Ref(x, -1) / x - 1"}
    got = vf.analyze_ic(data, {"dev": "Dev($close, 5)"}, label="Fwd($close)", aliases=aliases)
    want = vf.analyze_ic(data, {"dev": "$close / Mean($close, 5) - 1"},
                         label="Ref($close, -1) / $close - 1")
    # Same values, NaN included.
    assert str(got["dev"].per_date.to_pylist()) == str(want["dev"].per_date.to_pylist())
    assert str(got["dev"].raw["summaries"]) == str(want["dev"].raw["summaries"])
    with pytest.raises(vf.VorelFactorError, match="unknown operator: Dev"):
        vf.analyze_ic(data, "Dev($close, 5)")
    # No templates at all is no table: the formulas compile as they are.
    with pytest.raises(vf.VorelFactorError, match="unknown operator: Dev"):
        vf.analyze_ic(data, "Dev($close, 5)", aliases={})
