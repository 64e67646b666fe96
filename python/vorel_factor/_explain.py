"""Turning a formula error into something a person can act on.

The engine's exception text is kept as it is; these helpers only read it, point at the place
in the formula and name the catalogue entries that were probably meant.
"""

from __future__ import annotations

import difflib
import re
import unicodedata

__all__ = ["error_position", "explain", "explain_fields", "field_columns", "field_problem",
           "mark_position", "suggest_operators", "suggestions", "unknown_name"]

_PARSE = re.compile(r"^parse error at position (\d+): ")
_UNKNOWN = re.compile(r"^unknown operator: (.+)$", re.S)
_STRING = re.compile(r"'(?:\\.|[^'\\])*'" + r'|"(?:\\.|[^"\\])*"', re.S)
_FIELD = re.compile(r"\$\$?([\w（）：、]+)")
_UNDEFINED = re.compile(r"undefined variable or unknown operator '([^']*)'")
_CALL_PROBLEM = re.compile(r"^([A-Za-z_]\w*) takes ")


def unknown_name(message: str) -> str | None:
    """The operator name an unknown-operator error names, or None."""
    m = _UNKNOWN.match(message) or _UNDEFINED.search(message)
    return m.group(1) if m else None


def error_position(formula: str, message: str) -> int | None:
    """The code-point index the error points at, or None when it names no place.

    A parse error carries its position; an unknown operator carries only its name, found here
    as the first call of that name in the formula.
    """
    m = _PARSE.match(message)
    if m:
        return int(m.group(1))
    name = unknown_name(message)
    flags = 0
    if not name:
        m = _CALL_PROBLEM.match(message)
        name, flags = (m.group(1), re.I) if m else (None, 0)
    if name:
        prefix = r"(?:[\w]+\.)*" if flags else ""
        call = re.search(r"(?<![\w.$])" + prefix + re.escape(name) + r"\s*\(", formula, flags)
        if call:
            return call.start()
    return None


def _width(text: str) -> int:
    # Wide (CJK) characters take two terminal columns, so the caret lines up under them.
    return sum(2 if unicodedata.east_asian_width(c) in "WF" else 1 for c in text)


_CONTEXT = 60  # code points shown on each side of a marked position


def mark_position(formula: str, position: int) -> str:
    """The line of `formula` holding code point `position`, and a caret under that code point."""
    position = max(0, min(position, len(formula)))
    start = formula.rfind("\n", 0, position) + 1
    end = formula.find("\n", position)
    end = len(formula) if end < 0 else end
    # A long line is shown around the position only.
    left, right = "", ""
    if position - start > _CONTEXT:
        start, left = position - _CONTEXT, "..."
    if end - position > _CONTEXT:
        end, right = position + _CONTEXT, "..."
    line = left + formula[start:end] + right
    lead = left + formula[start:position].replace("\t", " ")
    return f"  {line.replace(chr(9), ' ')}\n  {' ' * _width(lead)}^"


def suggest_operators(name: str, limit: int = 3) -> list[str]:
    """The catalogue names closest to `name` (case-insensitive) that a formula can call, best
    first."""
    from . import get_operators

    names = sorted({op["name"] for op in get_operators()})
    uncallable = _uncallable(tuple(names))
    key = name.split(".")[-1].lower()
    if any(n.lower() == key for n in uncallable):  # the one meant exists, but not as a call
        return []
    by_lower = {n.lower(): n for n in names if n not in uncallable}
    if key in by_lower:  # only the case differs: that is the one meant
        return [by_lower[key]]
    close = difflib.get_close_matches(key, list(by_lower), n=limit, cutoff=0.6)
    return [by_lower[c] for c in close]


_UNCALLABLE: dict[tuple[str, ...], frozenset[str]] = {}  # per catalogue (it grows with users')


def _uncallable(names: tuple[str, ...]) -> frozenset[str]:
    """The catalogue names that no call resolves to (listed for their description only, such
    as the infix and prefix forms of arithmetic): suggesting them would send the user round in
    a circle."""
    from . import _vorel_factor

    found = _UNCALLABLE.get(names)
    if found is None:
        infos = _vorel_factor._compile_plan([f"{n}()" for n in names], None).info()
        found = frozenset(n for n, info in zip(names, infos)
                          if str(info.get("error") or "").startswith("unknown operator"))
        if len(_UNCALLABLE) > 8:
            _UNCALLABLE.clear()
        _UNCALLABLE[names] = found
    return found


def _negation(formula: str, name: str) -> str:
    """`Negate(x)` written with the prefix minus: `-x`, or `-(x)` around a compound x."""
    m = re.search(r"(?<![\w$])" + re.escape(name) + r"\s*\(", formula)
    if m:
        depth, k = 1, m.end()
        while k < len(formula) and depth:
            depth += {"(": 1, ")": -1}.get(formula[k], 0)
            k += 1
        arg = formula[m.end():k - 1].strip()
        inner, several = 0, False
        for ch in arg:  # a comma outside inner parentheses: more than one argument
            inner += {"(": 1, ")": -1}.get(ch, 0)
            several = several or (ch == "," and inner == 0)
        if not depth and arg and not several:
            simple = re.fullmatch(r"\$?[\w.]+", arg) is not None
            if not simple and (call := re.match(r"[\w.]+\s*\(", arg)):  # one call, whole
                inner, end = 1, call.end()
                while end < len(arg) and inner:
                    inner += {"(": 1, ")": -1}.get(arg[end], 0)
                    end += 1
                simple = not inner and end == len(arg)
            return "-" + (arg if simple else f"({arg})")
    return "-$x"


def suggestions(formula: str, message: str) -> list[str]:
    """What the error's unknown name was probably meant to be: for a bare name that is not
    called, the operator of that name or else `$name` (a field written without its `$`); for a
    call, the nearest operator names."""
    name = unknown_name(message)
    if not name:
        return []
    called = re.search(r"(?<![\w.$])" + re.escape(name) + r"\s*\(", formula)
    if called and name.split(".")[-1].lower() == "negate":  # written with the prefix minus
        return [_negation(formula, name)]
    close = suggest_operators(name)
    if _UNDEFINED.search(message) and not called:
        exact = [c for c in close if c.lower() == name.split(".")[-1].lower()]
        return exact or [f"${name}"]
    return close


def explain(formula: str, error: BaseException | str) -> str:
    """The error's own text, then the formula marked where it failed and, for an unknown
    operator, "did you mean ...?" with the nearest catalogue names."""
    # The engine's own text: a FormulaError's str() is already explained.
    message = error.args[0] if isinstance(error, BaseException) and error.args else str(error)
    parts = [message]
    position = error_position(formula, message)
    if position is not None:
        parts.append(mark_position(formula, position))
    close = suggestions(formula, message)
    if close:
        parts.append("did you mean " + " or ".join(close) + "?")
    return "\n".join(parts)


def field_columns(schema) -> dict[str, str]:
    """Case-folded field name -> column name, for the columns formulas can read."""
    import pyarrow as pa

    out = {}
    for field in schema:
        t = field.type
        if field.name not in ("dt", "symbol") and (
                pa.types.is_integer(t) or pa.types.is_float32(t) or pa.types.is_float64(t)):
            out[field.name.casefold()] = field.name
    return out


def label_columns(schema) -> dict[str, str]:
    """Case-folded name -> column name, for the text columns group arguments can read
    (strings, or dictionaries of strings)."""
    import pyarrow as pa

    def text(t) -> bool:
        return pa.types.is_string(t) or pa.types.is_large_string(t)

    out = {}
    for field in schema:
        t = field.type
        if field.name not in ("dt", "symbol") and (
                text(t) or (pa.types.is_dictionary(t) and text(t.value_type))):
            out[field.name.casefold()] = field.name
    return out


def _field_position(formula: str, name: str) -> int | None:
    """Where `formula` reads field `name` (`$name` or a quoted Feature name), or None."""
    # String literals may hold a dollar sign; blank them out, keeping positions.
    text = _STRING.sub(lambda m: " " * len(m.group()), formula)
    for m in _FIELD.finditer(text):
        if m.group(1).casefold() == name.casefold():
            return m.start()
    for m in _STRING.finditer(formula):
        if m.group()[1:-1].strip().lstrip("$").strip().casefold() == name.casefold():
            return m.start()
    return None


def field_problem(formula: str, name: str, schema, columns: dict[str, str] | None = None
                  ) -> tuple[str, int | None, list[str]]:
    """Why field `name` of `formula` cannot be read from a table of `schema`: the explanation
    (the formula marked where it reads the field, the nearest column names), the position and
    the suggested columns."""
    if columns is None:
        columns = field_columns(schema)
    other = {f.name.casefold(): f for f in schema}.get(name.casefold())
    if other is not None:
        parts = [f"field not found: {name} (column '{other.name}' is of type {other.type}, which "
                 "formulas cannot read: they read integer and float columns)"]
    else:
        parts = [f"field not found: {name} (no column of the table provides ${name})"]
    position = _field_position(formula, name)
    if position is not None:
        parts.append(mark_position(formula, position))
    close = ["$" + columns[c]
             for c in difflib.get_close_matches(name.casefold(), list(columns), n=3, cutoff=0.6)]
    if close:
        parts.append("did you mean " + " or ".join(close) + "?")
    return "\n".join(parts), position, close


def explain_fields(formula: str, schema) -> str | None:
    """None when every `$field` of `formula` names a column the engine reads; otherwise the
    first one that does not, explained as `field_problem` does."""
    text = _STRING.sub(lambda m: " " * len(m.group()), formula)
    columns = field_columns(schema)
    for m in _FIELD.finditer(text):
        if m.group(1).casefold() not in columns:
            return field_problem(formula, m.group(1), schema, columns)[0]
    return None
