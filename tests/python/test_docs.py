"""The manual in docs/ stays true: the operator reference is regenerated from the catalogue,
and the guide's formulas and error messages are those of the engine."""

from __future__ import annotations

import datetime as dt
import importlib.util
import re
from pathlib import Path

import pyarrow as pa
import pytest

import vorel_factor as vf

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
    assert gen.call_form("Mean", "Mean($x, window): 滚动均值") == ("Mean($x, window)", "滚动均值")
    assert gen.call_form("Negate", "Negate($x) 或 -$x: 取反") == ("Negate($x)", "或 -$x: 取反")
    assert gen.call_form("Foo", "no call form") == ("", "no call form")
    assert gen.defaults("TSRsi($x, n=14, k = 2.5)") == "n=14, k=2.5"


@pytest.mark.parametrize("name", sorted(generator().DEFAULT_CORRECTIONS))
def test_corrected_defaults_are_the_engine_s(name):
    if name not in {op["name"] for op in vf.get_operators()}:
        pytest.skip(f"{name} is not in this build's catalogue")
    stated = dict(p.split("=") for p in generator().DEFAULT_CORRECTIONS[name].split(", "))
    args = ", ".join(stated.values())
    out = vf.compute(panel(), [f"{name}($close)", f"{name}($close, {args})"], names=["a", "b"])
    a, b = (out.column(c).combine_chunks() for c in "ab")
    assert a.view(pa.int64()).equals(b.view(pa.int64()))  # bit for bit, NaN rows included
    assert a.is_nan().to_pylist().count(False) > 0


def panel():
    days = [dt.datetime(2024, 1, 1) + dt.timedelta(days=d) for d in range(30)]
    rows = [(s, d) for s in ("A", "B", "C") for d in days]
    return pa.table({
        "dt": pa.array([d for _, d in rows], pa.timestamp("ns")),
        "symbol": [s for s, _ in rows],
        "open": [10.0 + (i % 7) for i in range(len(rows))],
        "close": [10.5 + (i % 5) for i in range(len(rows))],
        "volume": [100.0 + i for i in range(len(rows))],
    })


def guide_formulas():
    blocks = re.findall(r"```formula\n(.*?)```", GUIDE, re.S)
    return [line for block in blocks for line in block.splitlines() if line.strip()]


def guide_errors():
    rows = re.findall(r"^\| `(.+?)` \| `(.+?)` \|$", GUIDE, re.M)
    return [(formula.replace("\\|", "|"), message) for formula, message in rows]


def test_guide_formulas_compute():
    formulas = guide_formulas()
    assert len(formulas) > 10
    out = vf.compute(panel(), formulas, allow_lookahead=True)  # the guide shows TResample
    assert out.num_columns == len(formulas) + 2


@pytest.mark.parametrize("formula, message", guide_errors())
def test_guide_error_messages(formula, message):
    with pytest.raises(vf.VorelFactorError) as info:
        vf.compute(panel(), formula)
    assert info.value.args[0] == message  # str() adds the formula marked where it failed
