"""The columnar panel: only the fields a call reads are taken in."""

from __future__ import annotations

import pyarrow as pa
import pytest

import vorel_factor as vf
from vorel_factor import _vorel_factor as m

from conftest import grid_panel


def wide_panel() -> pa.Table:
    table = grid_panel(days=12)
    n = table.num_rows
    return (table.append_column("Amount", pa.array([float(i) for i in range(n)]))
                 .append_column("sector", pa.array(["a", "b"] * (n // 2)))
                 .append_column("unused", pa.array([1.5] * n)))


@pytest.mark.parametrize("formulas, fields", [
    (["$close"], ["close"]),
    (["Mean($CLOSE, 3)", "$$amount + $volume"], ["close", "volume", "Amount"]),
    (['Feature("$open") * 2'], ["open"]),
    (["CSGroupRank($close, $sector)"], ["close", "sector"]),
    ([], []),
])
def test_only_the_fields_read_are_taken_in(formulas, fields):
    table = wide_panel()
    m._compute_arrow(table, formulas)
    assert m._test_last_intake()["fields"] == fields
    vf.compile(formulas).compute(table)
    assert m._test_last_intake()["fields"] == fields


def test_analysis_takes_in_the_fields_of_factor_and_label():
    table = wide_panel()
    vf.analyze_ic(table, "CSRank($open)", "Ref($close, -1) / $close - 1")
    assert sorted(m._test_last_intake()["fields"]) == ["close", "open"]


def test_fields_are_all_taken_in_when_a_formula_does_not_compile():
    table = wide_panel()
    with pytest.raises(vf.VorelFactorError, match="unknown operator"):
        m._compute_arrow(table, ["$close", "Nope($open)"])
    assert m._test_last_intake()["fields"] == ["open", "close", "volume", "Amount", "unused",
                                              "sector"]


def test_unread_columns_are_still_checked_for_names_differing_in_case():
    table = wide_panel().append_column("AMOUNT", pa.array([0.0] * 36))
    with pytest.raises(vf.VorelFactorError, match="differ only in letter case"):
        m._compute_arrow(table, ["$close"])


def test_a_missing_field_is_reported_as_before():
    result = m._compute_arrow(wide_panel(), ["$nope"])
    assert result.column("$nope").null_count == 0
    with pytest.raises(vf.VorelFactorError, match="nope"):
        vf.compute(wide_panel(), "$nope")
