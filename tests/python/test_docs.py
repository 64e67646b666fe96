"""The manual in docs/ stays true: the operator reference is regenerated from the catalogue,
and the guide's formulas and error messages are those of the engine."""

from __future__ import annotations

import datetime as dt
import importlib.util
import re
import warnings
from pathlib import Path

import pyarrow as pa
import pytest

import vorel_factor as vf
from conftest import grid_panel

ROOT = Path(__file__).resolve().parents[2]
GUIDE = (ROOT / "docs" / "guide.md").read_text(encoding="utf-8")


def generator():
    module_spec = importlib.util.spec_from_file_location("gen_operator_docs",
                                                  ROOT / "scripts" / "gen_operator_docs.py")
    module = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(module)
    return module


def test_operator_reference_is_current():
    current = (ROOT / "docs" / "operators.md").read_text(encoding="utf-8")
    assert current == generator().render(vf.get_operators()), (
        "docs/operators.md is stale: run python3 scripts/gen_operator_docs.py")


def test_operator_reference_rows():
    gen = generator()
    ops = vf.get_operators()
    text = gen.render(ops)
    for op in ops:
        assert f"| `{op['name']}` |" in text
        # Beside the catalogue's own text, verbatim, an English description and an example.
        section = text.split(f"\n### {op['name']}\n", 1)[1].split("\n### ", 1)[0]
        assert f"Catalogue: {gen.cell(op['desc'])}" in section
        assert re.search(r"^(Example: `.+` on A gives |Not callable in a formula)", section, re.M)
    # Call forms are written as calls are: positional, optional parameters in brackets.
    forms = re.findall(r"^`([A-Za-z0-9]+\(.*\))` · ", text, re.M)
    assert len(forms) >= len(ops) - 2 and not any("=" in f for f in forms)
    assert "`TSRsi($x[, period])` · talib" in text
    assert gen.plain_form("TSMacd", gen.parameters("TSMacd", "TSMacd($x, fast=12, slow=26)")) \
        == "TSMacd($x[, fast[, slow]])"
    assert gen.call_form("Mean", "Mean($x, window): 滚动均值") == ("Mean($x, window)", "滚动均值")
    assert gen.call_form("Negate", "Negate($x) 或 -$x: 取反") == ("Negate($x)", "或 -$x: 取反")
    assert gen.call_form("Foo", "no call form") == ("", "no call form")
    assert gen.defaults("TSRsi($x, n=14, k = 2.5)") == "n=14, k=2.5"


def test_every_operator_has_english_text_and_its_parameters_explained():
    from vorel_factor import _operator_text as en

    gen = generator()
    declared = gen.declared_parameters()
    missing = []
    for op in vf.get_operators():
        if not en.description(op["name"]):
            missing.append(f"{op['name']}: no English description")
        form, _ = gen.call_form(op["name"], op["desc"])
        for key, _, _ in gen.parameters(op["name"], form, declared.get(op["name"])):
            if not en.parameter(op["name"], key):
                missing.append(f"{op['name']}: parameter {key} is not explained")
    assert not missing, "add to python/vorel_factor/operators_en.json:\n" + "\n".join(missing)
    assert en.documented() <= {op["name"] for op in vf.get_operators()}


def test_guide_positions_table_is_the_engine_s():
    rows = re.findall(r"^\| `(\w+)`(?:, `\w+`)? \| .+ \| .+ \| ([-\w., ]+) \|$", GUIDE, re.M)
    assert len(rows) == 4
    close = [1.0, 5.0, 3.0, 5.0, 2.0, 4.0, 1.0, 6.0]
    days = [dt.datetime(2024, 1, 1) + dt.timedelta(days=d) for d in range(len(close))]
    table = pa.table({"dt": pa.array(days, pa.timestamp("s")), "symbol": ["A"] * len(close),
                      "close": close})
    for name, shown in rows:
        got = vf.compute(table, [f"{name}($close, 3)"], names=["v"]).column("v").to_pylist()
        assert ", ".join("NaN" if v != v else f"{v:g}" for v in got) == shown, name


def defaulted_calls():
    """(name, call with the defaults left out, the same call with them written) for every
    operator that declares a numeric default."""
    gen = generator()
    calls = []
    for name, params in sorted(gen.declared_parameters().items()):
        if not any(d is not None and r in ("integer", "real") for _, r, d in params):
            continue
        head, written = [], []
        for key, role, default in params:
            if role == "unread":
                break
            if default is not None and role in ("integer", "real"):
                written.append(str(default))
                continue
            if written:
                break  # a required parameter after a defaulted one: nothing to leave out
            head.append("$close" if role == "series"
                        else gen.STRINGS.get(key, f"'{key}'") if role == "string"
                        else gen.CONSTANTS.get(key, "3"))
        if written:
            calls.append((name, f"{name}({', '.join(head)})",
                          f"{name}({', '.join(head + written)})"))
    return calls


def assert_same_bits(one: str, other: str) -> None:
    """The two formulas give the same values over the panel, bit for bit, NaN rows included."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        out = vf.compute(panel(), [one, other], names=["a", "b"], allow_lookahead=True)
    a, b = (out.column(c).combine_chunks() for c in "ab")
    assert a.view(pa.int64()).equals(b.view(pa.int64()))


@pytest.mark.parametrize("name, omitted, written", defaulted_calls())
def test_declared_defaults_are_the_engine_s(name, omitted, written):
    assert_same_bits(omitted, written)


def test_declared_defaults_cover_the_operators_the_catalogue_text_misstates():
    # Their catalogue text states other defaults (or none) than the ones they use.
    calls = {name: written for name, _, written in defaulted_calls()}
    assert calls["TSStdDev"] == "TSStdDev($close, 5, 1.0)"
    assert calls["TSTaVar"] == "TSTaVar($close, 5)"
    assert calls["TSTaWma"] == "TSTaWma($close, 30)"
    declared = generator().declared_parameters()
    assert [p[0] for p in declared["TSUltimateSmooth"]] == ["x", "period"]
    assert [p[0] for p in declared["TSPctSigmoid"]] == ["x"]


def unread_calls():
    """(name, the call with 0.25 at a position the operator declares unread, the same with 7)
    for every such position; the positions before it written as the examples write them."""
    gen = generator()
    calls = []
    for name, params in sorted(gen.declared_parameters().items()):
        head = []
        for key, role, default in params:
            if role == "unread":
                calls.append((name, *(f"{name}({', '.join(head + [v])})" for v in ("0.25", "7"))))
            head.append(gen.SERIES.get(key, "$close") if role == "series"
                        else gen.STRINGS.get(key, f"'{key}'") if role == "string"
                        else str(default) if default is not None
                        else gen.CONSTANTS.get(key, "3"))
    return calls


@pytest.mark.parametrize("name, one, other", unread_calls())
def test_parameters_declared_unread_change_nothing(name, one, other):
    # The manual shows them as accepted and ignored: a kernel that reads one must declare it.
    assert_same_bits(one, other)


def test_english_text_promises_no_defaults_the_engine_does_not_use():
    # TSSarExt's settings default to 0 (the declaration and the engine agree), which are not
    # TA-Lib's own SAREXT defaults: its text once called them "the TA-Lib defaults".
    from vorel_factor import _operator_text as en

    talib = pytest.importorskip("talib.abstract")
    gen = generator()
    for name, params in gen.declared_parameters().items():
        text = en.description(name)
        function = re.match(r"TA-Lib (\w+)", text)
        if function is None or "TA-Lib default" not in text.replace("TA-Lib's own default", ""):
            continue
        ours = [d for _, role, d in params if role in ("integer", "real")]
        theirs = list(talib.Function(function.group(1)).parameters.values())
        assert ours == theirs, name
    sar = gen.declared_parameters()["TSSarExt"]
    assert [d for _, role, d in sar if role == "real"] == [0.0] * 8
    assert list(talib.Function("SAREXT").parameters.values()) != [0.0] * 8
    assert "defaults to 0, not to TA-Lib's own" in en.description("TSSarExt")


def panel():
    return grid_panel(symbols=("A", "B", "C"), days=30)


def guide_formulas():
    blocks = re.findall(r"```formula\n(.*?)```", GUIDE, re.S)
    return [line for block in blocks for line in block.splitlines() if line.strip()]


def guide_errors():
    rows = re.findall(r"^\| `(.+?)` \| `(.+?)` \|$", GUIDE, re.M)
    return [(formula.replace("\\|", "|"), message) for formula, message in rows]


def test_the_guide_has_formulas():
    assert len(guide_formulas()) > 10


@pytest.mark.parametrize("formula", guide_formulas())
def test_guide_formula_computes_values(formula):
    # A formula that fails gives NaN rows and an EvaluationWarning, not an exception.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        warnings.simplefilter("ignore", vf.LookaheadWarning)  # TResample reads its bucket
        out = vf.compute(panel(), {"f": formula})
    assert out.column("f").is_nan().to_pylist().count(False) > 0


@pytest.mark.parametrize("formula, message", guide_errors())
def test_guide_error_messages(formula, message):
    with pytest.raises(vf.VorelFactorError) as info:
        vf.compute(panel(), formula)
    assert info.value.args[0] == message  # str() adds the formula marked where it failed
