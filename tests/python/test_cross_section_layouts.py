"""Cross-sections and element-wise chains on messy panels: the date-major layout that dense
panels take gives the bits of the row-by-row layout that sparse or unordered panels take; a
plan, which computes chains of element-wise steps block by block, gives the bits of formulas
evaluated node by node, one per call; ranks match a reference written here (ties, NaN, late
starters)."""

import datetime as dt
import warnings

import numpy as np
import pyarrow as pa
import pytest

import vorel_factor as vf
from vorel_factor import _vorel_factor

FORMULAS = {
    "root_rank": "CSRank($close)",
    "root_zscore": "CSZscore($close - $open)",
    "root_scale": "CSScale($volume, 2)",
    "root_median": "CSMedian($close)",
    "nested_rank": "CSRank($close) + 0",
    "nested_rank_of_chain": "CSRank(($close - $open) / ($high - $low + 0.001)) * 2 - 1",
    "nested_zscore": "CSZscore(Mean($close, 3)) - CSMean($close)",
    "nested_scale": "CSScale(Delta($close, 1), 3) + CSStd($volume)",
    "nested_stats": "CSSkew($close) + CSKurt($open) * CSMedian($volume)",
    "corr_of_ranks": "Corr(CSRank($close), CSRank($volume), 4)",
    "chain": "Abs(-($close * 2 + $open) / ($volume - 3)) + Log(Abs($high) + 1) - Sqrt($low * $low)",
    "logic": "If($close > $open, $close - $open, Sign($open - $close) * 0.5) + ($volume >= 5)",
    "chain_over_windows": "-1 * Exp(-Abs(Mean($close, 3) - $open) / 10) ** 2 + Greater($low, "
                          "Less($high, $close * 1.01))",
    "shared_chain": "($close - $open) * 2 + Abs($close - $open) - Log1p(Abs($close - $open))",
    "chain_of_scalars": "$close * (2 + 3) - Sqrt(4) / -(1 + 1) + Sign(-2) * ($open > 3)",
    "chain_over_shift": "Ref($close, 2) / ($close + 1) - 1 + Abs(Ref($close, 2) / ($close + 1))",
}
DAY = 86_400 * 10**9


def messy_panel(instruments=13, days=40, seed=3) -> pa.Table:
    """Instruments starting late and ending early, NaN values, many ties (values on a coarse
    grid); rows in time order, instruments interleaved."""
    rng = np.random.default_rng(seed)
    rows = []
    for k in range(instruments):
        first = int(rng.integers(0, days // 3)) if k % 3 else 0
        last = days - (int(rng.integers(0, days // 4)) if k % 4 == 1 else 0)
        for d in range(first, last):
            if rng.random() < 0.1:
                continue  # a missing day
            rows.append((d * DAY, f"S{k:02d}"))
    n = len(rows)

    def field(scale):
        v = np.round(rng.normal(10, 2, n) * scale) / scale  # coarse: ties on most dates
        v[rng.random(n) < 0.08] = np.nan
        return v

    order = np.argsort([t for t, _ in rows], kind="stable")
    return pa.table({
        "dt": pa.array([rows[i][0] for i in order], pa.timestamp("ns")),
        "symbol": [rows[i][1] for i in order],
        "open": field(2)[order], "close": field(2)[order], "high": field(1)[order] + 3,
        "low": field(1)[order] - 3, "volume": field(1)[order],
    })


def with_sparse_instrument(table: pa.Table, dates=6000) -> pa.Table:
    """The panel plus an instrument of NaN rows at dates of its own: the other instruments'
    cross-sections are unchanged, but the panel becomes too sparse for a date-major layout."""
    extra = pa.table({
        "dt": pa.array([(1000 + d) * DAY for d in range(dates)], pa.timestamp("ns")),
        "symbol": ["ZZZ"] * dates,
        **{name: pa.array(np.full(dates, np.nan)) for name in table.column_names[2:]},
    })
    return pa.concat_tables([table, extra])


def compute(table: pa.Table) -> pa.Table:
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return _vorel_factor._compute_arrow(table, list(FORMULAS.values()), list(FORMULAS), None)


def one_per_call(table: pa.Table) -> pa.Table:
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        out = None
        for name, formula in FORMULAS.items():
            part = _vorel_factor._compute_arrow(table, [formula], [name], None)
            out = part if out is None else out.append_column(part.field(2), part.column(2))
        return out


def keyed(result: pa.Table) -> dict:
    """Per factor, {(dt, symbol): bits}."""
    keys = list(zip(result.column("dt").cast(pa.int64()).to_pylist(),
                    [str(s) for s in result.column("symbol").to_pylist()]))
    return {name: dict(zip(keys, result.column(name).to_numpy().view(np.uint64).tolist()))
            for name in FORMULAS}


@pytest.mark.parametrize("seed", [3, 4])
def test_dense_layout_gives_the_bits_of_the_row_layout(seed):
    table = messy_panel(seed=seed)
    dense = keyed(compute(table))
    sparse = keyed(compute(with_sparse_instrument(table)))
    for name in FORMULAS:
        mine = {k: v for k, v in sparse[name].items() if k[1] != "ZZZ"}
        assert dense[name] == mine, name


@pytest.mark.parametrize("layout", ["dense", "sparse", "unordered"])
def test_plan_chains_give_the_bits_of_one_formula_per_call(layout):
    table = messy_panel(seed=5)
    if layout == "sparse":
        table = with_sparse_instrument(table)
    elif layout == "unordered":
        table = table.take(np.random.default_rng(0).permutation(table.num_rows))
    want = keyed(one_per_call(table))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        got = keyed(pa.table(vf.compile(FORMULAS).compute(table)))
    for name in FORMULAS:
        assert got[name] == want[name], name


def test_repeated_timestamps_keep_the_row_layout_rules():
    # The second row of S00 at day 1 joins the root cross-section as a row of its own; the
    # nested one takes each instrument's last row at a date.
    day = [d * DAY for d in (0, 1, 1, 0, 1, 0, 1)]
    table = pa.table({
        "dt": pa.array(day, pa.timestamp("ns")),
        "symbol": ["S00", "S00", "S00", "S01", "S01", "S02", "S02"],
        "close": [1.0, 3.0, 2.0, 5.0, 2.0, 4.0, np.nan],
    })
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        got = _vorel_factor._compute_arrow(table, ["CSRank($close)", "CSRank($close) + 0"],
                                           ["root", "nested"], None)
    assert got.column("root").to_pylist()[:5] == [1 / 3, 1.0, 0.5, 1.0, 0.5]
    nested = got.column("nested").to_pylist()
    # Day 1 holds S00's last row (2.0) and S01's 2.0: a tie; S00's earlier row (3.0) is ranked
    # in S00's place among them.
    assert nested[1:3] == [1.0, 0.75] and nested[4] == 0.75


def reference_rank(values: np.ndarray) -> np.ndarray:
    """Average ranks over n, NaN kept out, ties within 2**-52."""
    out = np.full(len(values), np.nan)
    valid = ~np.isnan(values)
    v = values[valid]
    below = np.array([np.sum((v < x) & ~(np.abs(v - x) < 2.0**-52)) for x in v])
    ties = np.array([np.sum(np.abs(v - x) < 2.0**-52) for x in v])
    out[valid] = (below + (ties + 1) / 2) / len(v)
    return out


def test_ranks_match_a_reference_on_a_messy_panel():
    table = messy_panel()
    got = compute(table).to_pandas()
    for name in ("root_rank", "nested_rank"):
        for _, day in got.groupby("dt"):
            rows = table.filter(pa.compute.equal(table.column("dt"), day["dt"].iloc[0]))
            close = dict(zip(rows.column("symbol").to_pylist(), rows.column("close").to_pylist()))
            values = np.array([close[str(s)] for s in day["symbol"]], dtype=float)
            np.testing.assert_array_equal(day[name].to_numpy(), reference_rank(values))
