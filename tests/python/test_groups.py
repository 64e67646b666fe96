"""Group cross-sections (CSNeutralize, CSGroupMean, CSGroupRank, CSGroupZScore), the
cross-sectional residual (CSResidual) and SignedPower, against pandas group-by and numpy least
squares on messy panels."""

from __future__ import annotations

import math
import warnings
from pathlib import Path

import numpy as np
import pandas as pd
import pyarrow as pa
import pytest

import vorel_factor as vf
from vorel_factor import _vorel_factor as m
from conftest import assert_bit_identical

ROOT = Path(__file__).resolve().parents[2]
GROUP_OPS = ["CSNeutralize", "CSGroupMean", "CSGroupRank", "CSGroupZScore"]
APPENDED = GROUP_OPS + ["CSResidual", "SignedPower"]


def messy_panel(seed: int = 7, dates: int = 12, symbols: int = 40) -> pd.DataFrame:
    """Rows missing at random, NaN values, labels with nulls, one-member groups, a group whose
    values are all NaN, ties, and the same labels as text, dictionary and numeric codes."""
    rng = np.random.default_rng(seed)
    days = pd.date_range("2024-01-01", periods=dates, freq="D")
    rows = [(d, f"S{s:03d}") for d in days for s in range(symbols) if rng.random() > 0.15]
    frame = pd.DataFrame(rows, columns=["dt", "symbol"])
    n = len(frame)
    labels = np.array(["bank", "tech", "energy", "retail", "solo", "ghost"], dtype=object)
    # Each symbol mostly in one group, sometimes moving (groups are per date).
    base = rng.integers(0, 4, symbols)
    sym = frame["symbol"].str[1:].astype(int).to_numpy()
    group = labels[base[sym]]
    move = rng.random(n) < 0.1
    group[move] = labels[rng.integers(0, 4, move.sum())]
    frame["x"] = np.round(rng.normal(0, 1, n), 1)  # rounded: ties within groups
    frame.loc[rng.random(n) < 0.1, "x"] = np.nan
    # "solo": one member a date; "ghost": members whose x is always NaN.
    first_of_date = ~frame["dt"].duplicated()
    group[first_of_date.to_numpy()] = "solo"
    ghost = (sym % 13 == 5)
    group[ghost] = "ghost"
    frame.loc[ghost, "x"] = np.nan
    nulls = rng.random(n) < 0.08
    group = group.astype(object)
    group[nulls] = None
    frame["industry"] = group
    codes = {"bank": 10.0, "tech": 20.0, "energy": -0.0, "retail": 0.0, "solo": 3.5, "ghost": 7.0}
    # energy (-0.0) and retail (+0.0) are one numeric group: compare on the codes as read.
    frame["code"] = [np.nan if g is None else codes[g] for g in group]
    frame["y"] = np.round(rng.normal(0, 1, n), 3)
    frame["z1"] = rng.normal(0, 1, n)
    frame["z2"] = rng.normal(0, 1, n)
    frame.loc[rng.random(n) < 0.07, "z1"] = np.nan
    return frame


def to_table(frame: pd.DataFrame, label: str = "text") -> pa.Table:
    table = pa.Table.from_pandas(frame, preserve_index=False)
    i = table.schema.get_field_index("industry")
    if label == "dictionary":
        table = table.set_column(i, "industry", pa.chunked_array(
            [table.column(i).combine_chunks().dictionary_encode()]))
    elif label == "large":
        table = table.set_column(i, "industry", table.column(i).cast(pa.large_string()))
    return table


def compute(table, formulas):
    out = vf.compute(table, formulas, names=[f"f{i}" for i in range(len(formulas))])
    frame = out.to_pandas()
    return frame


def pandas_reference(frame: pd.DataFrame, key: str) -> pd.DataFrame:
    """Per (dt, key): mean, neutralised, average rank / size and z-score (ddof=1) of x; NaN x
    and NaN keys take no part."""
    f = frame.copy()
    if key == "code":
        f["k"] = f["code"].where(f["code"] != 0.0, 0.0)  # -0 and +0 as one group
    else:
        f["k"] = f[key]
    valid = f["x"].notna() & f["k"].notna()
    v = f[valid]
    g = v.groupby([v["dt"], v["k"]])["x"]
    mean = g.transform("mean")
    size = g.transform("size")
    std = g.transform(lambda s: s.std(ddof=1))
    out = pd.DataFrame(index=f.index, columns=GROUP_OPS, dtype=float)
    out.loc[valid, "CSGroupMean"] = mean
    out.loc[valid, "CSNeutralize"] = v["x"] - mean
    out.loc[valid, "CSGroupRank"] = g.rank(method="average") / size
    z = (v["x"] - mean) / std
    z[(size < 2) | ~(std > 0)] = np.nan
    out.loc[valid, "CSGroupZScore"] = z
    out["dt"], out["symbol"] = f["dt"], f["symbol"]
    return out


def aligned(result: pd.DataFrame, frame: pd.DataFrame) -> pd.DataFrame:
    keys = frame[["dt", "symbol"]].copy()
    return keys.merge(result, on=["dt", "symbol"], how="left")


# "many": numeric keys with more groups than a date has rows (y, rounded: a few shared).
@pytest.mark.parametrize("label", ["text", "dictionary", "large", "code", "many"])
@pytest.mark.parametrize("symbols", [40, 1500])  # dates of over a thousand rows sort otherwise
def test_group_operators_match_pandas_groupby(label, symbols):
    frame = messy_panel(dates=12 if symbols < 100 else 3, symbols=symbols)
    if label == "many":
        frame["y"] = frame["y"].round(2)
    table = to_table(frame, label if label in ("dictionary", "large") else "text")
    key = {"code": "code", "many": "y"}.get(label, "industry")
    formulas = [f"{op}($x, ${key})" for op in GROUP_OPS]
    got = aligned(compute(table, formulas), frame)
    want = pandas_reference(frame, key)
    for i, op in enumerate(GROUP_OPS):
        a, b = got[f"f{i}"].to_numpy(float), want[op].to_numpy(float)
        assert np.array_equal(np.isnan(a), np.isnan(b)), op
        np.testing.assert_allclose(a, b, rtol=1e-12, atol=1e-12, err_msg=op)
    # Every kind of row was met: NaN keys, the lone group, the all-NaN group.
    assert frame["industry"].isna().any() and (frame["industry"] == "solo").any()


def test_root_and_nested_forms_are_equal_bit_for_bit():
    table = to_table(messy_panel(seed=3))
    for op in GROUP_OPS + ["CSResidual"]:
        args = "$y, $z1, $z2" if op == "CSResidual" else "$x, $industry"
        out = compute(table, [f"{op}({args})", f"0 + {op}({args})",
                              f"-(-{op}({args}))"])
        a, b, c = (out[f"f{i}"].to_numpy(float) for i in range(3))
        assert np.array_equal(a, b, equal_nan=True), op
        assert np.array_equal(a, c, equal_nan=True), op


@pytest.mark.parametrize("repeated", [False, True])
def test_results_do_not_depend_on_the_order_of_instruments(repeated):
    # The same rows with the instruments met in another order on each date (each instrument's
    # rows kept in their order): every date sums its instruments in symbol order, so the bits
    # agree. With rows repeated at their timestamp the dates are gathered without the date
    # matrix; that path must agree as well.
    frame = messy_panel(seed=5)
    if repeated:
        frame = pd.concat([frame, frame.iloc[::17].assign(x=lambda d: d.x + 0.3)])
    sym = frame["symbol"].str[1:].astype(int).to_numpy()
    formulas = [f"{op}($x, {key})" for op in GROUP_OPS for key in ("$industry", "$code")] + [
        "CSResidual($y, $z1, $z2)", "0 + CSResidual($y, $x, $z1, $z2)",
        "CSRank(CSNeutralize($y, $code)) + CSGroupZScore(Mean($y, 3), $industry)"]
    names = [f"f{i}" for i in range(len(formulas))]
    results = []
    for seed in (1, 2):
        rank = np.random.default_rng(seed).permutation(sym.max() + 1)
        order = frame.assign(r=rank[sym]).sort_values(["dt", "r"], kind="stable").drop(columns="r")
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", vf.DataOrderWarning)
            results.append(vf.compute(to_table(order), formulas, names=names))
    assert_bit_identical(results[0], results[1])


def test_every_gathering_of_the_dates_gives_the_same_bits():
    # A panel whose instruments each have one row a date is computed from the rows as they lie
    # (means and z-scores summed per date and group, ranks on the date matrix); one repeated
    # timestamp sends the whole call down the general path, which must agree on every other date.
    frame = messy_panel(seed=13, dates=30)
    first = frame["dt"].min()
    # Residuals on one regressor are summed from the rows as they lie too: a regressor with no
    # spread on some dates, and dates with one complete row or none.
    day = frame["dt"].dt.day.to_numpy()
    frame["flat"] = np.where(day % 3 == 0, 2.5, frame["z1"])
    lone = np.where(day % 5 == 0, np.nan, frame["z2"])
    lone[np.flatnonzero(day == 10)[:1]] = 1.0
    frame["lone"] = lone
    extra = frame[frame["dt"] == first].iloc[[0]].assign(x=5.0)
    formulas = [f"{op}($x, {key})" for op in GROUP_OPS for key in ("$industry", "$code")]
    formulas += [f"0 + {f}" for f in formulas] + ["CSResidual($y, $z1, $z2)"]
    formulas += ["CSResidual($y, $z1)", "0 + CSResidual($x, $flat)", "CSResidual($lone, $y)"]
    fits = aligned(compute(to_table(frame), formulas), frame)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", vf.DataOrderWarning)
        general = compute(to_table(pd.concat([frame, extra])), formulas)
    general = aligned(general.drop_duplicates(["dt", "symbol"], keep="last"), frame)
    later = (frame["dt"] != first).to_numpy()
    for i, formula in enumerate(formulas):
        a = fits[f"f{i}"].to_numpy(float)[later]
        b = general[f"f{i}"].to_numpy(float)[later]
        nan = np.isnan(a)
        assert np.array_equal(nan, np.isnan(b)), formula
        assert np.array_equal(a[~nan].view(np.int64), b[~nan].view(np.int64)), formula


def test_plan_and_failures_match_the_formula_on_its_own():
    # A compiled plan shares sub-expressions between formulas (the root's arguments among them):
    # its results are the single formulas' bits.
    table = to_table(messy_panel(seed=9))
    formulas = ["CSNeutralize($x, $industry)", "CSGroupRank(Mean($x, 2), $code)",
                "CSResidual($y, Mean($x, 2), $z1)", "CSNeutralize($x, $industry) * 2"]
    names = [f"f{i}" for i in range(len(formulas))]
    plan = vf.compile(formulas, names=names).compute(table)
    for name, formula in zip(names, formulas):
        alone = vf.compute(table, formula, names=[name])
        assert_bit_identical(plan.select(["dt", "symbol", name]), alone)
    # An argument that fails for some instruments fails the cross-section for all of them, at
    # the root as nested, with the first failing instrument's error.
    rows = pa.table({"dt": pa.array([d for d in range(1, 5) for _ in "abc"], pa.timestamp("s")),
                     "symbol": [s for _ in range(1, 5) for s in "abc"],
                     "close": [np.nan if s == "a" else float(d) for d in range(1, 5) for s in "abc"]})
    clip = "CSClip($close, 1, $close * 0)"  # fails where a value is not NaN: b and c
    for formula in [f"CSNeutralize({clip}, $close)", f"0 + CSNeutralize({clip}, $close)"]:
        with pytest.warns(vf.EvaluationWarning, match=r"failed for 3 of 3 .* 'csclip' panicked"):
            out = vf.compute(rows, formula, names=["g"])
        assert np.isnan(out["g"].to_numpy()).all()


def test_nested_group_cross_section_feeds_other_operators():
    frame = messy_panel(seed=11)
    table = to_table(frame)
    out = aligned(compute(table, ["CSMean(CSNeutralize($x, $industry))",
                                  "CSNeutralize(Ref($x, 1), $industry)",
                                  "CSGroupRank(CSRank($x), $industry)"]), frame)
    want = pandas_reference(frame, "industry")
    # Neutralised values sum to zero in every group, hence over the date.
    mean = out["f0"].dropna()
    assert len(mean) > 0 and np.allclose(mean, 0, atol=1e-12)
    # Ranking a rank within groups is ranking the value within groups.
    np.testing.assert_allclose(out["f2"], want["CSGroupRank"], rtol=1e-12)
    # The group argument is read at the same row as x, after any time shift of x.
    shifted = frame.copy()
    shifted["x"] = frame.groupby("symbol")["x"].shift(1)
    np.testing.assert_allclose(out["f1"], pandas_reference(shifted, "industry")["CSNeutralize"],
                               rtol=1e-12, atol=1e-12)


def test_lone_members_and_degenerate_groups():
    dt = pd.Timestamp("2024-01-02")
    frame = pd.DataFrame({
        "dt": [dt] * 6,
        "symbol": list("ABCDEF"),
        "x": [1.0, 2.0, 2.0, 5.0, np.nan, 4.0],
        "industry": ["a", "a", "a", "b", "b", None],
    })
    out = compute(pa.Table.from_pandas(frame, preserve_index=False),
                  [f"{op}($x, $industry)" for op in GROUP_OPS])
    nan = math.nan
    expected = {
        "CSNeutralize": [-2 / 3, 1 / 3, 1 / 3, 0.0, nan, nan],
        "CSGroupMean": [5 / 3, 5 / 3, 5 / 3, 5.0, nan, nan],
        "CSGroupRank": [1 / 3, 2.5 / 3, 2.5 / 3, 1.0, nan, nan],
        # group b has one member with a value: no spread, as CSZscore gives NaN
        "CSGroupZScore": [(1 - 5 / 3) / math.sqrt(1 / 3), (2 - 5 / 3) / math.sqrt(1 / 3),
                          (2 - 5 / 3) / math.sqrt(1 / 3), nan, nan, nan],
    }
    for i, op in enumerate(GROUP_OPS):
        np.testing.assert_allclose(out[f"f{i}"], expected[op], rtol=1e-14, err_msg=op)


def lstsq_residuals(frame: pd.DataFrame, y: str, xs: list[str]) -> np.ndarray:
    out = np.full(len(frame), np.nan)
    for _, rows in frame.groupby("dt").groups.items():
        part = frame.loc[rows, [y] + xs]
        ok = part.notna().all(axis=1)
        if ok.sum() < len(xs) + 1:
            continue
        a = np.column_stack([np.ones(ok.sum())] + [part.loc[ok, x].to_numpy() for x in xs])
        b = part.loc[ok, y].to_numpy()
        beta, *_ = np.linalg.lstsq(a, b, rcond=None)
        out[frame.index.get_indexer(part.index[ok])] = b - a @ beta
    return out


def test_residual_matches_numpy_least_squares():
    frame = messy_panel(seed=5)
    frame["z3"] = 2 * frame["z2"] - 1  # collinear with z2: the residual is still defined
    table = to_table(frame)
    cases = [("$y, $z1", ["z1"]), ("$y, $z1, $z2", ["z1", "z2"]),
             ("$y, $z1, $z2, $z3", ["z1", "z2", "z3"]), ("$y, $x, $code", ["x", "code"])]
    got = aligned(compute(table, [f"CSResidual({a})" for a, _ in cases]), frame)
    for i, (args, xs) in enumerate(cases):
        want = lstsq_residuals(frame, "y", xs)
        a = got[f"f{i}"].to_numpy(float)
        assert np.array_equal(np.isnan(a), np.isnan(want)), args
        np.testing.assert_allclose(a, want, rtol=0, atol=1e-10, err_msg=args)


def test_residual_with_too_few_rows_is_nan():
    dt = pd.Timestamp("2024-01-02")
    frame = pd.DataFrame({"dt": [dt] * 3, "symbol": list("ABC"), "y": [1.0, 2.0, 4.0],
                          "a": [1.0, 0.0, np.nan], "b": [0.0, 1.0, 3.0]})
    table = pa.Table.from_pandas(frame, preserve_index=False)
    out = compute(table, ["CSResidual($y, $a, $b)", "CSResidual($y, $b)"])
    assert out["f0"].isna().all()  # two complete rows for three coefficients
    want = lstsq_residuals(frame.assign(dt=dt), "y", ["b"])
    np.testing.assert_allclose(out["f1"], want, atol=1e-12)


def test_signed_power():
    x = np.array([-8.0, -0.5, 0.0, 0.5, 4.0, np.nan])
    frame = pd.DataFrame({"dt": pd.date_range("2024-01-01", periods=6), "symbol": "A", "x": x})
    out = compute(pa.Table.from_pandas(frame, preserve_index=False),
                  ["SignedPower($x, 2)", "SignedPower($x, 0.5)", "SignedPower($x, $x * 0 + 3)"])
    with np.errstate(invalid="ignore"):
        for i, e in enumerate([2.0, 0.5, 3.0]):
            np.testing.assert_array_equal(out[f"f{i}"], np.sign(x) * np.abs(x) ** e)


def test_text_column_is_no_number():
    table = to_table(messy_panel())
    # Read as a number it is what it was: not a field of the table.
    with pytest.raises(vf.FormulaError, match="industry"):
        vf.compute(table, "$industry + 1")
    with pytest.raises(vf.FormulaError, match="industry"):
        vf.compute(table, "CSNeutralize($x, $industry + 0)")
    raw = m._compute_arrow(table, ["$industry", "CSNeutralize($x, $industry)"])
    assert raw.column(2).to_pandas().isna().all()
    assert raw.column(3).to_pandas().notna().any()
    # The same field read both ways: the group argument reads the labels, the other stays NaN.
    both = m._compute_arrow(table, ["CSGroupMean($x, $industry) + 0 * $industry"])
    assert both.column(2).to_pandas().isna().all()


def test_arguments_are_checked_when_compiling():
    table = to_table(messy_panel())
    for formula, message in [("CSNeutralize($x)", "expects 2 arguments, got 1"),
                             ("CSGroupRank($x, $industry, $y)", "expects 2 arguments, got 3"),
                             ("CSGroupMean($x, 'industry')", "argument 1 must be an expression"),
                             ("CSResidual($y)", "expects at least 2 arguments, got 1")]:
        with pytest.raises(vf.VorelFactorError, match=message):
            vf.compute(table, formula)


@pytest.mark.parametrize("label", ["text", "dictionary", "large"])
def test_chunked_runs_equal_the_single_call(label):
    # Labels coded per chunk would differ between chunks: the driver codes them over the panel.
    # Rows shuffled, some repeated at their timestamp with another x.
    frame = messy_panel()
    frame = pd.concat([frame, frame.iloc[::17].assign(x=lambda d: d.x + 0.3)])
    table = to_table(frame.sample(frac=1, random_state=3), label)
    formulas = [f"{op}($x, $industry)" for op in GROUP_OPS] + [
        "CSResidual($y, $z1, $z2)", "CSRank(CSGroupZScore(Mean($x, 2), $code))",
        "CSGroupRank(CSRank($y), $industry) + Mean(CSNeutralize($y, $code), 3)"]
    names = [f"f{i}" for i in range(len(formulas))]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", vf.DataOrderWarning)
        want = vf.compute(table, formulas, names=names)
        for chunk in (1, 9):
            assert_bit_identical(vf.compute(table, formulas, names=names,
                                            chunk_instruments=chunk), want)


@pytest.mark.parametrize("order", ["dt", "symbol"])
@pytest.mark.parametrize("long_labels", [False, True])
def test_text_labels_in_any_chunking_equal_the_dictionary_form(order, long_labels):
    # Text labels are compared with the instrument's previous label before being looked up:
    # labels that change within an instrument, the empty label, nulls, long labels that share
    # their first and last bytes, and a label column chunked unlike the symbol column.
    frame = messy_panel(seed=11)
    frame = frame.sort_values([order, "symbol" if order == "dt" else "dt"], kind="stable")
    labels = frame["industry"].to_numpy(object)
    labels[3::11] = ""
    if long_labels:
        labels = np.array([g if g is None else f"sector of the panel: {g:<8} (as filed)"
                           for g in labels], dtype=object)
    frame = frame.assign(industry=labels).reset_index(drop=True)
    formulas = [f"{op}($x, $industry)" for op in GROUP_OPS]
    names = [f"f{i}" for i in range(len(formulas))]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", vf.DataOrderWarning)
        want = vf.compute(to_table(frame, "dictionary"), formulas, names=names)
        for label in ("text", "large"):
            table = to_table(frame, label)
            i = table.schema.get_field_index("industry")
            column = table.column(i).combine_chunks()
            cuts = [0, 1, 1, len(column) // 3, len(column) // 3 + 5, len(column)]
            table = table.set_column(i, "industry", pa.chunked_array(
                [column.slice(a, b - a) for a, b in zip(cuts, cuts[1:])], type=column.type))
            assert_bit_identical(vf.compute(table, formulas, names=names), want)
    reference = pandas_reference(frame, "industry")
    np.testing.assert_allclose(aligned(want.to_pandas(), frame)["f0"].to_numpy(float),
                               reference["CSNeutralize"].to_numpy(float), rtol=1e-12, atol=1e-12)


@pytest.mark.parametrize("order", ["dt", "symbol"])
def test_dictionary_chunks_with_dictionaries_of_their_own(order):
    # Each chunk's keys are read through its own dictionary (the second one in another order,
    # with a label no row uses); a key outside the dictionary fails the call unless its row
    # is null.
    frame = messy_panel(seed=5)
    frame = frame.sort_values([order, "symbol" if order == "dt" else "dt"], kind="stable")
    text = to_table(frame.reset_index(drop=True))
    i = text.schema.get_field_index("industry")
    labels = text.column(i).to_pylist()
    half = len(labels) // 3
    words = ["tech", "unused", "solo", "retail", "ghost", "energy", "bank"]
    second = pa.DictionaryArray.from_arrays(
        pa.array([None if g is None else words.index(g) for g in labels[half:]], pa.int32()),
        pa.array(words))
    column = pa.chunked_array([pa.array(labels[:half]).dictionary_encode(), second])
    formulas = [f"{op}($x, $industry)" for op in GROUP_OPS]
    names = [f"f{i}" for i in range(len(formulas))]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", vf.DataOrderWarning)
        want = vf.compute(text, formulas, names=names)
        assert_bit_identical(vf.compute(text.set_column(i, "industry", column), formulas,
                                        names=names), want)

    n = text.num_rows
    raw = np.zeros(n, np.int32)
    raw[[0, 1]] = [99, 9]
    valid = np.ones(n, bool)
    valid[0] = False
    keys = pa.Array.from_buffers(pa.int32(), n, [pa.array(valid).buffers()[1],
                                                 pa.py_buffer(raw.tobytes())], null_count=1)
    bad = pa.DictionaryArray.from_arrays(keys, pa.array(["bank", "tech"]), safe=False)
    with pytest.raises(vf.VorelFactorError,
                       match="dictionary key 9 at row 1 is outside a dictionary of 2"):
        vf.compute(text.set_column(i, "industry", bad), formulas, names=names)


def test_catalogue_and_manual_describe_them():
    ops = {d["name"]: d for d in m.get_operators("cross_section")}
    assert all(ops[name]["type"] == "cs" and ops[name]["desc"].startswith(name + "(")
               for name in APPENDED)
    manual = (ROOT / "docs" / "operators.md").read_text(encoding="utf-8")
    assert all(f"`{name}`" in manual for name in APPENDED)


def test_alpha101_file_computes_on_the_sample_panel():
    from vorel_factor.cli import _read_formula_file

    pairs = _read_formula_file(str(ROOT / "docs" / "examples" / "alpha101.txt"))
    assert [n for n, _ in pairs] == [f"alpha{i:03d}" for i in range(1, 102)]
    panel = vf.sample.generate_panel(instruments=30, days=260, seed=1)
    with warnings.catch_warnings():
        warnings.simplefilter("error", vf.EvaluationWarning)
        out = vf.compute(panel, [f for _, f in pairs], names=[n for n, _ in pairs],
                         allow_lookahead=True)
    for name, _ in pairs:
        values = out.column(name).to_numpy(zero_copy_only=False)
        assert np.isfinite(values).any(), name
