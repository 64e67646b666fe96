"""A numeric column read only as group keys is taken in per instrument like text labels (one
shared run for an instrument whose key never changes): every result must be the one of the
same column read as an ordinary field, bit for bit, in any row order."""

from __future__ import annotations

import numpy as np
import pyarrow as pa
import pytest

from vorel_factor import _vorel_factor as m
from conftest import assert_bit_identical

GROUP_OPS = ["CSNeutralize", "CSGroupMean", "CSGroupRank", "CSGroupZScore"]


def panel(seed: int = 5, dates: int = 30, symbols: int = 60) -> pa.Table:
    """Rows by date with gaps. `code`: most symbols keep one key; some move between groups
    over time, some hold NaN on some rows or on all of them, and group 0 is written as -0.0 on
    some rows and +0.0 on others (one group). `icode`: integer keys with nulls."""
    rng = np.random.default_rng(seed)
    days = np.arange(np.datetime64("2024-01-01"), np.datetime64("2024-01-01") + dates)
    dt, sym = np.meshgrid(days, np.arange(symbols), indexing="ij")
    keep = rng.random(dt.size) > 0.1
    dt, sym = dt.ravel()[keep], sym.ravel()[keep]
    n = len(sym)
    base = rng.integers(0, 5, symbols).astype(float)
    code = base[sym]
    moving = (sym % 7 == 3) & (rng.random(n) < 0.4)
    code[moving] = rng.integers(0, 5, moving.sum())
    code[(sym % 11 == 4) & (rng.random(n) < 0.3)] = np.nan
    code[sym % 17 == 9] = np.nan
    code[(code == 0) & ((sym % 2 == 0) | (rng.random(n) < 0.3))] = -0.0
    close = np.round(rng.normal(10, 2, n), 1)  # ties within groups
    close[rng.random(n) < 0.05] = np.nan
    icode = pa.array(np.nan_to_num(code, nan=-1).astype(np.int64), mask=np.isnan(code))
    return pa.table({
        "dt": pa.array(dt.astype("datetime64[ns]")),
        "symbol": pa.array([f"S{s:03d}" for s in sym]),
        "close": close, "code": code, "icode": icode,
    })


def orders(table: pa.Table) -> dict[str, pa.Table]:
    rng = np.random.default_rng(1)
    return {"dates": table,
            "symbols": table.sort_by([("symbol", "ascending"), ("dt", "ascending")]),
            "shuffled": table.take(pa.array(rng.permutation(table.num_rows)))}


FORMULAS = ([f"{op}($close, {key})" for op in GROUP_OPS for key in ("$code", "$icode")]
            + ["0 + CSNeutralize($close, $CODE)", "CSRank(CSGroupRank(Mean($close, 3), $code))",
               "CSGroupZScore($close, $code) * CSNeutralize($close, $icode)"])


@pytest.mark.parametrize("order", ["dates", "symbols", "shuffled"])
def test_keys_only_columns_equal_the_fields_read_as_numbers(order):
    table = orders(panel())[order]
    for formula in FORMULAS:
        keys_only = m._compute_arrow(table, [formula])
        # Also read as numbers in the same call: the column is then taken in as a field.
        both = m._compute_arrow(table, [formula, "$code + $icode"])
        assert_bit_identical(keys_only, both.select([0, 1, 2]))
    together = m._compute_arrow(table, FORMULAS)
    assert_bit_identical(together, m._compute_arrow(table, FORMULAS + ["$code + $icode"])
                         .select(list(range(2 + len(FORMULAS)))))


def test_keys_only_column_skips_the_gathered_fields():
    table = panel()
    m._compute_arrow(table, ["CSGroupRank($close, $code)"])
    keys_only = m._test_last_intake()
    m._compute_arrow(table, ["CSGroupRank($close, $code)", "$code"])
    read_too = m._test_last_intake()
    assert keys_only["gathered"] == table.num_rows  # $close alone
    assert read_too["gathered"] == 2 * table.num_rows


@pytest.mark.parametrize("order", ["dates", "symbols"])
def test_field_read_as_number_and_as_keys_gives_the_number(order):
    table = orders(panel())[order]
    out = m._compute_arrow(table, ["CSGroupMean($code, $code)", "$code", "$Code * 1",
                                   "CSNeutralize($close, $code) + $code"])
    code = out.column(3).to_numpy()
    # Each group's mean of its own key is the key (NaN keys no group: NaN).
    assert np.array_equal(out.column(2).to_numpy(), code, equal_nan=True)
    assert np.array_equal(out.column(4).to_numpy(), code, equal_nan=True)
    assert np.signbit(code).any()  # the -0.0 keys came through as written
    alone = m._compute_arrow(table, ["CSNeutralize($close, $code)"]).column(2).to_numpy()
    assert np.array_equal(out.column(5).to_numpy(), alone + code, equal_nan=True)


def test_zero_signs_nan_and_moving_keys_are_grouped_by_value():
    table = panel()
    got = m._compute_arrow(table, ["CSGroupMean($close, $code)"])
    # The key as an expression reads $code as a number (every -0 becomes +0 there).
    summed = m._compute_arrow(table, ["CSGroupMean($close, $code + 0)"])
    assert_bit_identical(got, summed.rename_columns(got.column_names))
    frame = table.to_pandas()
    frame = frame.assign(k=frame["code"] + 0.0).dropna(subset=["k", "close"])
    frame["want"] = frame.groupby(["dt", "k"])["close"].transform("mean")
    got = got.to_pandas().astype({"symbol": str})
    merged = got.merge(frame[["dt", "symbol", "want"]], on=["dt", "symbol"], how="left")
    np.testing.assert_allclose(merged.iloc[:, 2].to_numpy(float), merged["want"].to_numpy(float),
                               rtol=1e-12)


def test_inspect_names_fields_read_only_as_keys_ignoring_case():
    info = m._inspect_formulas(["CSGroupRank($close, $code) + $CODE",
                                "CSGroupRank($close, $Code)"])
    assert info[0]["group_fields"] == [] and info[1]["group_fields"] == ["Code"]
