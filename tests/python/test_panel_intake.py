"""The columnar panel: only the fields a call reads are taken in."""

from __future__ import annotations

import pyarrow as pa
import pytest

import vorel_factor as vf
from vorel_factor import _vorel_factor as m

from conftest import assert_bit_identical, grid_panel, with_string_symbols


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


# ---------------------------------------------------------------- fields read in place

FORMULAS = ["$close", "Mean($close, 3) - $open", "CSRank($close)", "CSZscore(Delta($close, 1))",
            "Corr(CSRank($close), CSRank($volume), 4)", "CSRank($close) * $f32",
            "Ref($nulls, 1)", "CSGroupRank($close, $sector)", "Sum($ints, 2)"]


def panel_columns(rows, rng, nan_share: float, symbol: str) -> dict:
    """dt, symbol, open, close (that share of it NaN) and an int64 volume for (instrument, day)
    rows; `symbol` formats an instrument's number."""
    import numpy as np
    n = len(rows)
    close = rng.normal(10, 1, n)
    close[rng.random(n) < nan_share] = np.nan
    return {
        "dt": pa.array(np.array([d for _, d in rows]) * 86_400_000_000_000 + 1_704_067_200 * 10**9,
                       pa.timestamp("ns")),
        "symbol": [symbol.format(k) for k, _ in rows],
        "open": rng.normal(10, 1, n),
        "close": close,
        "volume": pa.array(rng.integers(100, 1000, n), pa.int64()),
    }


def messy_panel(seed=0) -> pa.Table:
    """Unordered rows, repeated timestamps, NaN, late-starting instruments, nulls in a field,
    integer, float32 and text columns."""
    import numpy as np
    rng = np.random.default_rng(seed)
    rows = []
    for k in range(9):
        first = int(rng.integers(0, 6)) if k % 3 == 0 else 0
        for d in range(first, 20):
            rows.append((k, d))
    rows += [rows[i] for i in rng.choice(len(rows), 6, replace=False)]  # repeated timestamps
    order = rng.permutation(len(rows))
    rows = [rows[i] for i in order]
    n = len(rows)
    return pa.table({
        **panel_columns(rows, rng, 0.08, "S{}"),
        "f32": pa.array(rng.random(n), pa.float32()),
        "nulls": pa.array(rng.normal(0, 1, n), mask=rng.random(n) < 0.1),
        "ints": pa.array(rng.integers(-3, 3, n), pa.int32()),
        "sector": pa.array(["a", "b", "c"]).take(pa.array(rng.integers(0, 3, n))),
    })


def grouped(table: pa.Table) -> pa.Table:
    """The rows of each instrument together, instruments in order of first appearance, each
    instrument's rows in their input order: the same panels, read in place."""
    symbols = table.column("symbol").to_pylist()
    first = {}
    for i, s in enumerate(symbols):
        first.setdefault(s, len(first))
    order = sorted(range(len(symbols)), key=lambda i: (first[symbols[i]], i))
    return table.take(pa.array(order))


def in_batches(table: pa.Table, sizes) -> pa.Table:
    batches, at = [], 0
    for size in sizes:
        batches.append(table.slice(at, size).to_batches()[0])
        at += size
    batches.append(pa.concat_tables([table.slice(at)]).combine_chunks().to_batches()[0])
    return pa.Table.from_batches(batches)


@pytest.mark.filterwarnings("ignore::vorel_factor.DataOrderWarning")
@pytest.mark.parametrize("seed", [0, 1, 2])
def test_views_and_gathered_fields_give_the_same_bits(seed):
    from conftest import assert_bit_identical
    messy = messy_panel(seed)
    together = grouped(messy)
    gathered = m._compute_arrow(messy, FORMULAS)
    assert m._test_last_intake()["viewed"] == 0
    viewed = m._compute_arrow(together, FORMULAS)
    stats = m._test_last_intake()
    assert stats["viewed"] > 0
    assert_bit_identical(viewed, gathered)
    # Instruments whose rows straddle two batches of the input.
    split = in_batches(together, [7, 30, 1])
    assert split.column("close").num_chunks > 1
    assert_bit_identical(m._compute_arrow(split, FORMULAS), gathered)
    ic_gathered = vf.analyze_ic(messy, "CSRank($close)", "Ref($open, -1) / $open - 1")
    ic_viewed = vf.analyze_ic(together, "CSRank($close)", "Ref($open, -1) / $open - 1")
    assert repr(ic_viewed.raw) == repr(ic_gathered.raw)


def by_date_panel(instruments=40, days=60, seed=0) -> pa.Table:
    """Rows by date, then symbol, as most panels come: some instruments start late, end early
    or skip days (so an instrument's rows are not evenly spaced), some values are NaN."""
    import numpy as np
    rng = np.random.default_rng(seed)
    first = {k: int(rng.integers(0, 20)) if k % 5 == 0 else 0 for k in range(instruments)}
    last = {k: days - int(rng.integers(1, 15)) if k % 7 == 3 else days for k in range(instruments)}
    rows = [(k, d) for d in range(days) for k in range(instruments)
            if first[k] <= d < last[k] and not (k % 11 == 4 and d % 9 == 2)]
    return pa.table({
        **panel_columns(rows, rng, 0.05, "S{:03d}"),
        "sector": pa.array(["a", "b", "c"]).take(pa.array(rng.integers(0, 3, len(rows)))),
    })


@pytest.mark.filterwarnings("ignore::vorel_factor.DataOrderWarning")
@pytest.mark.parametrize("shape", ["by_date", "by_date_in_batches", "few_long_instruments",
                                   "messy"])
def test_fields_gathered_when_read_give_the_bits_of_fields_read_in_place(shape):
    """Rows in another order than instrument after instrument: each field is gathered for a
    few instruments at a time as formulas read it, nothing laid out beforehand."""
    table = {"by_date": lambda: by_date_panel(),
             "by_date_in_batches": lambda: in_batches(by_date_panel(seed=1), [333, 1000, 5]),
             # Instruments longer than a tile's rows: each is gathered on its own.
             "few_long_instruments": lambda: by_date_panel(instruments=3, days=40_000, seed=2),
             "messy": lambda: messy_panel(4)}[shape]()
    formulas = ["$close", "Mean($close, 3) - $open", "CSRank($close)",
                "Corr(CSRank($close), CSRank($volume), 4)", "CSGroupRank($close, $sector)",
                "Std($open, 5) * $close", "Sum($volume, 2)"]
    want = m._compute_arrow(grouped(table), formulas)
    assert m._test_last_intake()["gathered"] == 0
    got = m._compute_arrow(table, formulas)
    stats = m._test_last_intake()
    # Every numeric field is gathered when read; the text labels are coded into a block at once.
    assert stats["viewed"] == 0 and stats["gathered"] == table.num_rows * 3
    # Copied: the converted integer column and the labels' codes.
    assert stats["copied"] == 2 * table.num_rows
    assert_bit_identical(got, want)
    # The same through a compiled plan, whose formulas share their fields.
    assert_bit_identical(vf.compile(formulas).compute(table), with_string_symbols(want))


def test_no_field_value_is_copied_when_rows_are_grouped_and_float64():
    table = grid_panel(symbols=("B", "A", "C"), days=30)
    m._compute_arrow(table, ["$close", "CSRank($open)", "Mean($close, 5)"])
    stats = m._test_last_intake()
    assert stats == {"fields": ["open", "close"], "copied": 0, "viewed": 2 * table.num_rows,
                     "gathered": 0}
    # Converted fields (an integer column) are copied once; the others still read in place.
    m._compute_arrow(table, ["$close + $volume"])
    assert m._test_last_intake() == {"fields": ["close", "volume"], "copied": table.num_rows,
                                     "viewed": table.num_rows, "gathered": 0}


def test_fields_read_in_place_outlive_nothing_of_the_input():
    import gc
    table = grid_panel(days=40)
    want = m._compute_arrow(table, ["Mean($close, 3)", "CSRank($open)"]).to_pylist()
    got = m._compute_arrow(pa.table({c: table.column(c) for c in table.column_names}),
                           ["Mean($close, 3)", "CSRank($open)"])
    del table
    gc.collect()
    assert got.to_pylist() == want


# ---------------------------------------------------------------- one date index per panel


@pytest.mark.parametrize("seed", [0, 3])
def test_dates_group_rows_as_a_plain_group_by_does(seed):
    """Root and nested cross-sections and the analysis walk dates through one index of the
    panel; each date's rows are those of a pandas group-by on `dt`."""
    import numpy as np
    table = messy_panel(seed)
    n = table.num_rows
    # Distinct values, so a row's rank within its date is (values below + 1) / count exactly.
    values = np.random.default_rng(seed).permutation(n).astype(float)
    table = table.append_column("u", pa.array(values))
    out = m._compute_arrow(table, ["$u", "CSRank($u)", "CSRank($u) + 0"]).to_pandas()
    frame = table.select(["dt", "symbol", "u"]).to_pandas()
    want = frame.groupby("dt")["u"].rank(pct=True)
    by_value = dict(zip(frame["u"], want))
    got = out["CSRank($u)"].to_numpy()
    assert [by_value[u] for u in out["$u"]] == list(got)
    # Nested: each instrument's last row at a date takes part, so the other rows of a repeated
    # timestamp see the date with themselves in that place; the count is the instruments'.
    last = frame.groupby(["dt", "symbol"]).tail(1)
    counts = last.groupby("dt")["symbol"].count()
    dt_of = dict(zip(frame["u"], frame["dt"]))
    for u, rank in zip(out["$u"], out["CSRank($u) + 0"]):
        assert rank * counts[dt_of[u]] == pytest.approx(round(rank * counts[dt_of[u]]))


def test_a_field_at_an_odd_address_is_copied_not_read_in_place():
    import numpy as np
    table = grid_panel(days=30)
    values = np.asarray(table.column("close").to_numpy(), dtype="<f8")
    raw = pa.py_buffer(b"\0" + values.tobytes())
    odd = pa.Array.from_buffers(pa.float64(), len(values), [None, raw.slice(1)])
    shifted = table.set_column(table.schema.get_field_index("close"), "close", odd)
    formulas = ["Mean($close, 4)", "CSRank($close)", "$close * 2"]
    want = m._compute_arrow(table, formulas)
    got = m._compute_arrow(shifted, formulas)
    assert m._test_last_intake()["copied"] == table.num_rows
    assert got.equals(want)
