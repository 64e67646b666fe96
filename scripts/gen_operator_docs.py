#!/usr/bin/env python3
"""Writes docs/operators.md from the operator catalogue of the installed engine and the English
reference beside it (python/vorel_factor/operators_en.json).

    python3 scripts/gen_operator_docs.py          # rewrite docs/operators.md
    python3 scripts/gen_operator_docs.py --check  # exit 1 if the file is out of date

Each operator gets its call form, the catalogue's own description, an English description, its
parameters with their meaning and default, and an example computed here on a small panel, so
the examples cannot drift from the engine. The manual is generated, never edited by hand:
tests/python/test_docs.py fails when it no longer matches.
"""

from __future__ import annotations

import argparse
import datetime as dt
import math
import re
import sys
import warnings
from collections import Counter
from pathlib import Path

OUTPUT = Path(__file__).resolve().parent.parent / "docs" / "operators.md"
CONVENTIONS = "guide.md#conventions-of-the-time-series-operators"

# Categories in reading order; any new category follows these, alphabetically.
CATEGORY_ORDER = ["transform", "overlap", "momentum", "volatility", "volume", "statistic",
                  "cross_section", "event", "fill"]
CATEGORY_TITLES = {
    "transform": "Transforms (arithmetic, logic, windows, references)",
    "overlap": "Moving averages and bands",
    "momentum": "Momentum",
    "volatility": "Volatility",
    "volume": "Volume",
    "statistic": "Statistics",
    "cross_section": "Cross-section",
    "event": "Events",
    "fill": "Filling",
}
TYPE_NOTES = {
    "arithmetic": "element-wise", "logical": "element-wise, 1.0/0.0", "ts": "time series",
    "pair": "two series", "shift": "time shift", "cs": "cross-section", "special": "special",
    "talib": "TA-Lib indicator",
}

# "Name(args)" at the start of a description, up to its closing parenthesis.
_CALL = re.compile(r"^\s*([A-Za-z_][A-Za-z0-9_]*)\s*\(")
_DEFAULT = re.compile(r"([A-Za-z_][A-Za-z0-9_]*)\s*=\s*([^,()]+)")

# ---------------------------------------------------------------- the example panel

EXAMPLE_ROWS = 12
EXAMPLE_PANEL = {
    # symbol -> field -> values; A is the instrument shown, B gives cross-sections a second row.
    "A": {"open": [10.0, 10.5, 11.5, 12.0, 11.0, 10.0, 9.5, 10.0, 12.0, 13.0, 12.5, 13.5],
          "close": [10.0, 11.0, 12.0, 11.0, 10.0, 9.0, 10.0, 12.0, 13.0, 12.0, 14.0, 13.0],
          "high": [10.5, 11.5, 12.5, 12.5, 11.5, 10.5, 10.5, 12.5, 13.5, 13.5, 14.5, 14.0],
          "low": [9.5, 10.0, 11.0, 10.5, 9.5, 8.5, 9.0, 9.5, 11.5, 11.5, 12.0, 12.5],
          "volume": [100.0, 120.0, 150.0, 90.0, 80.0, 110.0, 100.0, 160.0, 170.0, 90.0, 200.0,
                     120.0]},
    "B": {"open": [20.0, 19.0, 19.5, 21.0, 22.0, 21.0, 20.5, 20.0, 19.0, 19.5, 20.5, 21.0],
          "close": [19.0, 19.5, 21.0, 22.0, 21.0, 20.5, 20.0, 19.0, 19.5, 20.5, 21.0, 22.0],
          "high": [20.5, 20.0, 21.5, 22.5, 22.5, 21.5, 21.0, 20.5, 20.0, 21.0, 21.5, 22.5],
          "low": [18.5, 18.5, 19.0, 20.5, 20.5, 20.0, 19.5, 18.5, 18.5, 19.0, 20.0, 20.5],
          "volume": [300.0, 250.0, 260.0, 310.0, 280.0, 240.0, 230.0, 260.0, 300.0, 320.0,
                     290.0, 310.0]},
    "C": {f: [v * 1.5 + i % 3 for i, v in enumerate(vals)] for f, vals in (
        ("open", [30.0] * 12), ("close", [31.0] * 12), ("high", [32.0] * 12), ("low", [29.0] * 12),
        ("volume", [50.0] * 12))},
    "D": {f: [v - i % 4 for i, v in enumerate(vals)] for f, vals in (
        ("open", [8.0] * 12), ("close", [7.5] * 12), ("high", [9.0] * 12), ("low", [6.0] * 12),
        ("volume", [400.0] * 12))},
}
# Why an example shows no value.
EXAMPLE_NOTES = {
    "TSMama": "MAMA needs 32 rows of history, more than the example's 12",
    "TSFama": "MAMA needs 32 rows of history, more than the example's 12",
}
# Parameters that take a series, and the expression each stands for in the examples.
SERIES = {
    "x": "$close", "y": "$open", "cond": "$close > $open", "then": "$close", "else": "$open",
    "high": "$high", "low": "$low", "close": "$close", "open": "$open", "vol": "$volume",
    "price": "$close", "logret": "TSLogRet($close)", "fast": "Mean($close, 2)",
    "slow": "Mean($close, 4)", "ma": "Mean($close, 3)", "data": "$close",
    "signal": "EVCross($close, $open)", "n": "$open",
}
# Values of constant parameters in the examples (defaults are used when small enough).
CONSTANTS = {
    "window": "3", "n": "2", "period": "3", "short": "2", "long": "4", "q": "0.5", "p": "0.5",
    "threshold": "0.05", "max_overlap": "0", "n1": "3", "n2": "1", "lower": "10.5",
    "upper": "12.5", "fill_value": "0", "target_sum": "1", "ddof": "1", "a": "1", "b": "0",
    "k_period": "3", "nbdevup": "2", "nbdevdn": "2", "matype": "0", "k": "3", "k_ma": "0",
    "d": "3", "d_ma": "0", "fast": "2", "slow": "4", "signal": "2", "timeperiod": "3",
    "vol_threshold": "100", "nbdev": "1", "m": "4", "m1": "2", "m2": "3", "m3": "4",
}
# Types whose operators read windows of rows, to which the guide's conventions apply.
WINDOWED = {"ts", "talib", "pair", "shift"}
# Catalogue entries the language has no call for, and what to write instead.
UNCALLABLE = {"Negate": "-$x"}
STRINGS = {"func": "'mean'", "freq": "'W'", "symbol": "'B'", "field": "'close'"}
# Examples that the rules above cannot build.
EXAMPLES = {
    "Power": "Power($close, 2)", "CSPow": "CSPow($close, 2)", "TSSequence": "TSSequence(5)",
    "Ref": "Ref($close, 1)", "Delta": "Delta($close, 1)", "TSPctChange": "TSPctChange($close, 1)",
    "EVCrossPair": "EVCrossPair(Mean($close, 2), Mean($close, 4), 0)",
    "Skew": "Skew($close, 4)", "Kurt": "Kurt($close, 5)", "TSKurt": "TSKurt($close, 5)",
    "TSSarExt": "TSSarExt($high, $low)", "TSAutoCorr": "TSAutoCorr($close, 4)",
    "TSDeriv2": "TSDeriv2($close, 4)", "Mask": "Mask($close, 'B')",
    "TSUltimateSmooth": "TSUltimateSmooth($close, 3, 0)", "TSMama": "TSMama($close)",
    "TSFama": "TSFama($close)", "TSNormMama": "TSNormMama($close)",
    "TSNormTripleSma": "TSNormTripleSma($close, 2, 3, 4)", "TSNormT3": "TSNormT3($close, 2)",
    "TSGaussianSmooth": "TSGaussianSmooth($close, 3)", "EMA": "EMA($close, 3)",
    "TSNormRsiReverse": "TSNormRsiReverse($close, 3)", "TSNormBollReverse": "TSNormBollReverse($close, 3)",
    "TSNormBoll": "TSNormBoll($close, 3)", "TSNormMid": "TSNormMid($close, 3)",
    "TSNormKama": "TSNormKama($close, 3)", "TSNormDoubleSma": "TSNormDoubleSma($close, 2, 4)",
    "TSNormMms": "TSNormMms($close, 2, 3)",
    "CSNeutralize": "CSNeutralize($close, $close > $open)",
    "CSGroupMean": "CSGroupMean($close, $close > $open)",
    "CSGroupRank": "CSGroupRank($close, $close > $open)",
    "CSGroupZScore": "CSGroupZScore($close, $close > $open)",
}


def call_form(name: str, desc: str) -> tuple[str, str]:
    """Splits a catalogue description into its call form (or "") and the rest."""
    match = _CALL.match(desc)
    if not match or match.group(1).lower() != name.lower():
        return "", desc.strip()
    depth = 0
    for i in range(match.end() - 1, len(desc)):
        if desc[i] == "(":
            depth += 1
        elif desc[i] == ")":
            depth -= 1
            if depth == 0:
                rest = desc[i + 1:].lstrip()
                rest = re.sub(r"^[:：]\s*", "", rest)
                return desc[:i + 1].strip(), rest.strip()
    return "", desc.strip()


def defaults(form: str) -> str:
    inner = form[form.find("(") + 1:-1] if form else ""
    return ", ".join(f"{k}={v.strip()}" for k, v in _DEFAULT.findall(inner))


# How a declared parameter's role is shown.
_ROLE_KINDS = {"series": "series", "string": "string", "integer": "value", "real": "value",
               "unread": "value"}


def declared_parameters() -> dict[str, list[tuple[str, str, object]]]:
    """Each catalogue operator's declared parameters: (name, role, default or None)."""
    from vorel_factor import _vorel_factor

    return _vorel_factor._operator_parameters()


def _default_text(role: str, default) -> str | None:
    if role == "unread":
        return "—"  # optional, with no default the engine fills in
    if default is None:
        return None
    return str(default) if role == "integer" else repr(float(default))


def parameters(name: str, form: str, declared=None) -> list[tuple[str, str, str | None]]:
    """(name, kind, default) of each parameter: kind is "series" for `$x`, "string" for
    `'func'`, "value" for a constant; default is None when there is none. The operator's
    declared parameters when it has them, else those its call form names."""
    if declared:
        return [(key, _ROLE_KINDS[role], _default_text(role, default))
                for key, role, default in declared]
    if not form:
        return []
    inner = form[form.find("(") + 1:-1]
    out = []
    for raw in (p.strip() for p in inner.split(",")):
        if not raw or raw == "...":
            continue
        if raw.startswith("$"):
            out.append((raw[1:], "series", None))
        elif raw.startswith("'"):
            out.append((raw.strip("'"), "string", None))
        else:
            key, _, value = raw.partition("=")
            out.append((key.strip(), "value", value.strip() or None))
    return out


def plain_form(name: str, params) -> str:
    """The call form as it is written: no `name=value` (the language has no keyword
    arguments), parameters that may be left out in brackets."""
    parts, optional = [], 0
    for key, kind, default in params:
        text = f"${key}" if kind == "series" else f"'{key}'" if kind == "string" else key
        if default is not None:
            parts.append(("[, " if parts else "[") + text)
            optional += 1
        else:
            parts.append((", " if parts else "") + text)
    return f"{name}({''.join(parts)}{']' * optional})"


def example(name: str, params) -> str:
    if name in EXAMPLES:
        return EXAMPLES[name]
    args = []
    for key, kind, default in params:
        if kind == "series":
            args.append(SERIES.get(key, "$close"))
        elif kind == "string":
            args.append(STRINGS.get(key, f"'{key}'"))
        elif default is not None and _small(default):
            break  # this one and the rest take their defaults
        else:
            args.append(CONSTANTS.get(key, "3"))
    return f"{name}({', '.join(args)})"


def _small(default: str) -> bool:
    try:
        return abs(float(default)) <= 5
    except ValueError:
        return False


def example_panel():
    import pyarrow as pa

    days = [dt.datetime(2024, 1, 1) + dt.timedelta(days=d) for d in range(EXAMPLE_ROWS)]
    symbols = list(EXAMPLE_PANEL)
    columns = {"dt": pa.array(days * len(symbols), pa.timestamp("s")),
               "symbol": [s for s in symbols for _ in days]}
    for field in EXAMPLE_PANEL["A"]:
        columns[field] = [v for s in symbols for v in EXAMPLE_PANEL[s][field]]
    return pa.table(columns)


def _number(v: float) -> str:
    if v is None or math.isnan(v):
        return "NaN"
    if math.isinf(v):
        return "inf" if v > 0 else "-inf"
    text = f"{v:.4f}".rstrip("0").rstrip(".")
    return "0" if text == "-0" else text


def example_outputs(formulas: list[str]) -> list[str]:
    """Each formula's values on instrument A of the example panel as text, or the engine's
    error for one that does not compile."""
    import vorel_factor as vf
    from vorel_factor import _checks

    errors = [info["error"] for info in _checks.inspect(formulas, None)]
    good = [f for f, e in zip(formulas, errors) if e is None]
    names = [f"f{i}" for i in range(len(good))]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # an example may fail for an instrument: NaN rows
        out = vf.compute(example_panel(), good, names=names, allow_lookahead=True)
    rows = [i for i, s in enumerate(out.column("symbol").to_pylist()) if s == "A"]
    values = iter([", ".join(_number(out.column(n)[i].as_py()) for i in rows) for n in names])
    return [next(values) if e is None else f"error: {e}" for e in errors]


# ---------------------------------------------------------------- the page


def cell(text: str) -> str:
    return text.replace("|", "\\|").replace("\n", " ")


def _anchor(name: str) -> str:
    return name.lower()


def render(operators: list[dict[str, str]]) -> str:
    import pyarrow  # noqa: F401  (the examples need the engine)

    from vorel_factor import _operator_text as en

    by_category: dict[str, list[dict[str, str]]] = {}
    for op in operators:
        by_category.setdefault(op["category"], []).append(op)
    order = [c for c in CATEGORY_ORDER if c in by_category]
    order += sorted(c for c in by_category if c not in CATEGORY_ORDER)
    types = Counter(op["type"] for op in operators)

    declared = declared_parameters()
    entries = {}
    for op in operators:
        form, rest = call_form(op["name"], op["desc"])
        params = parameters(op["name"], form, declared.get(op["name"]))
        entries[op["name"]] = (form, rest, params, example(op["name"], params))
    names = list(entries)
    outputs = dict(zip(names, example_outputs([entries[n][3] for n in names])))

    panel = EXAMPLE_PANEL["A"]
    lines = [
        "# Operator reference",
        "",
        "<!-- Generated by scripts/gen_operator_docs.py from vorel_factor.get_operators() and "
        "python/vorel_factor/operators_en.json; do not edit by hand. -->",
        "",
        f"{len(operators)} operators in {len(order)} categories. Operator names are matched "
        "ignoring letter case and any dotted prefix (`csrank`, `CSRank` and `ta.CSRank` are the "
        "same operator). Arguments are positional: a call form such as `TSRsi($x[, period])` "
        "is written `TSRsi($close, 14)`, and a parameter in brackets may be left out, taking "
        "its default. `$x`, `$y` stand for any expression; a window of 0 means every row so far. "
        "How windows, partial windows, NaN, positions and ties work is stated once in the "
        f"guide: [conventions of the time-series operators]({CONVENTIONS}). The formula "
        "language itself is described in [guide.md](guide.md).",
        "",
        "Each operator shows its catalogue text (as `vf.get_operators()` returns it) beside an "
        "English description, and an example computed on this panel's instrument A (three "
        "more instruments, B, C and D, take part in cross-sections), 12 daily rows from "
        "2024-01-01:",
        "",
        "| field | values |",
        "|---|---|",
    ]
    for field, values in panel.items():
        lines.append(f"| `{field}` | {', '.join(_number(v) for v in values)} |")
    b = EXAMPLE_PANEL["B"]["close"]
    lines += [f"| `close` of B | {', '.join(_number(v) for v in b)} |", "",
              "Types: " + ", ".join(f"`{t}` ({TYPE_NOTES.get(t, t)}, {types[t]})"
                                    for t in sorted(types)) + ".", "",
              "| category | operators |", "|---|---|"]
    for c in order:
        lines.append(f"| [{c}](#{c}) | {len(by_category[c])} |")
    for c in order:
        lines += ["", f"## {c}", "", f"{CATEGORY_TITLES.get(c, c)}.", "",
                  "| operator | call form | type | description |", "|---|---|---|---|"]
        ops = sorted(by_category[c], key=lambda o: o["name"].lower())
        for op in ops:
            form, rest, params, _ = entries[op["name"]]
            shown = plain_form(op["name"], params) if form or params else ""
            lines.append(f"| `{op['name']}` | {('`' + cell(shown) + '`') if shown else ''} | "
                         f"{op['type']} | {cell(en.description(op['name']))} |")
        for op in ops:
            name = op["name"]
            form, rest, params, formula = entries[name]
            lines += ["", f"### {name}", ""]
            head = f"`{plain_form(name, params)}`" if form or params else ""
            link = f"[conventions]({CONVENTIONS})" if op["type"] in WINDOWED else ""
            lines.append(" · ".join(x for x in (head, op["type"], op["category"], link) if x))
            lines += ["", en.description(name), "", f"Catalogue: {cell(op['desc'])}", ""]
            if params:
                lines += ["| parameter | meaning | default |", "|---|---|---|"]
                for key, kind, default in params:
                    shown = f"${key}" if kind == "series" else f"'{key}'" if kind == "string" \
                        else key
                    lines.append(f"| `{shown}` | {cell(en.parameter(name, key))} | "
                                 f"{default if default is not None else ''} |")
                lines.append("")
            if outputs[name].startswith("error: "):
                lines.append(f"Not callable in a formula: `{formula}` gives "
                             f"\"{outputs[name][7:]}\". The catalogue lists it"
                             + (f"; write `{UNCALLABLE[name]}`." if name in UNCALLABLE else "."))
            else:
                note = f" ({EXAMPLE_NOTES[name]})" if name in EXAMPLE_NOTES else ""
                lines.append(f"Example: `{formula}` on A gives {outputs[name]}{note}.")
    return "\n".join(lines) + "\n"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--check", action="store_true", help="fail if the manual is stale")
    args = parser.parse_args()
    import vorel_factor

    text = render(vorel_factor.get_operators())
    if args.check:
        current = OUTPUT.read_text(encoding="utf-8") if OUTPUT.exists() else ""
        if current != text:
            print(f"{OUTPUT} is out of date: run python3 scripts/gen_operator_docs.py",
                  file=sys.stderr)
            return 1
        return 0
    OUTPUT.parent.mkdir(parents=True, exist_ok=True)
    OUTPUT.write_text(text, encoding="utf-8")
    print(f"wrote {OUTPUT}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
