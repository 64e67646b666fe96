"""What a computation tells besides its numbers: formula errors explained, look-ahead, the
reasons behind NaN results, and rows out of time order.

The engine's results and exception texts stay as they are; these checks read what it reports
(the compiled formulas' facts, a side report of the call) and turn it into errors and warnings.
"""

from __future__ import annotations

import datetime as _dt
import re
import warnings
from collections.abc import Sequence
from typing import Any

from . import _vorel_factor
from ._explain import error_position, explain, field_problem, suggestions, unknown_name
from ._vorel_factor import VorelFactorError

__all__ = ["DataOrderWarning", "EvaluationWarning", "FormulaError", "LookaheadWarning",
           "VorelFactorWarning"]


class VorelFactorWarning(UserWarning):
    """Base class of the package's warnings."""


class LookaheadWarning(VorelFactorWarning):
    """A factor formula reads rows after the current one (pass allow_lookahead=True if meant)."""


class EvaluationWarning(VorelFactorWarning):
    """A formula failed for some instruments, whose rows of it are NaN."""


class DataOrderWarning(VorelFactorWarning):
    """An instrument's rows are not in strictly increasing time order."""


class FormulaError(VorelFactorError):
    """A formula that cannot be computed.

    `args[0]` is the engine's own message (what `VorelFactorError` carries); `str()` adds the
    formula marked where it failed and the nearest names ("did you mean CSRank?").
    formula: the formula at fault; position: the code point the error points at, or None;
    suggestions: the nearest operator names or columns, best first.
    """

    def __init__(self, message: str, formula: str | None = None,
                 position: int | None = None, suggestions: Sequence[str] = (),
                 explanation: str | None = None):
        super().__init__(message)
        self.formula = formula
        self.position = position
        self.suggestions = list(suggestions)
        self.explanation = explanation

    def __str__(self) -> str:
        return self.explanation or super().__str__()

    @classmethod
    def from_message(cls, formula: str, message: str) -> FormulaError:
        return cls(message, formula, error_position(formula, message),
                   suggestions(formula, message), explain(formula, message))


def inspect(formulas: Sequence[str], aliases) -> list[dict[str, Any]]:
    """Compiles the formulas (no data needed): one dict each, see `_inspect_formulas`; an
    unknown operator that is a template called with another number of arguments gets an
    "alias_hint"."""
    return with_alias_hints(_vorel_factor._inspect_formulas(formulas, aliases), aliases)


def with_alias_hints(infos: list[dict[str, Any]], aliases) -> list[dict[str, Any]]:
    """The compiled formulas' facts, an "alias_hint" added where an unknown operator is a
    template called with another number of arguments."""
    if aliases:
        for info in infos:
            name = unknown_name(info["error"]) if info["error"] else None
            if name:
                hint = _alias_arity_hint(name, aliases)
                if hint:
                    info["alias_hint"] = hint
    return infos


def _alias_arity_hint(name: str, aliases) -> str | None:
    from ._io import alias_lookup_name

    key = name.rsplit(".", 1)[-1].lower()
    signatures = [s.strip() for s in aliases if isinstance(s, str) and alias_lookup_name(s) == key]
    if not signatures:
        return None
    takes = " or ".join(signatures)
    return (f"{name} is an alias template, but none takes the number of arguments this call "
            f"gives: call it as {takes}")


def raise_compile_error(formulas: Sequence[str], infos: list[dict[str, Any]]) -> None:
    """Raises the error the engine would raise for the first formula that does not compile,
    or the first extension operator call that would fail for every instrument (a wrong number
    of arguments, bounds out of order), which the engine itself meets only while evaluating."""
    for formula, info in zip(formulas, infos):
        if info["error"] is not None:
            error = FormulaError.from_message(formula, info["error"])
            if info.get("alias_hint"):
                error.explanation = f"{error.explanation}\n{info['alias_hint']}"
            raise error
        if info.get("call_problem"):
            raise FormulaError.from_message(formula, info["call_problem"])


_FIELD_TRIM = re.compile(r"^\s*(?:\$\$|\$)?\s*(.*?)\s*$", re.S)


def check_fields(formulas: Sequence[str], infos: list[dict[str, Any]], schema) -> None:
    """Raises FormulaError for the first field that no usable column of the table provides
    (the engine would leave that formula NaN for every instrument without a word)."""
    from ._explain import field_columns, label_columns

    columns = field_columns(schema)
    labels = label_columns(schema)
    for formula, info in zip(formulas, infos):
        keys = {_FIELD_TRIM.match(w).group(1).casefold() for w in info.get("group_fields", ())}
        for written in info.get("required_fields", ()):
            name = _FIELD_TRIM.match(written).group(1)
            if name.casefold() in columns or (name.casefold() in keys and name.casefold() in labels):
                continue
            note, position, close = field_problem(formula, name, schema, columns)
            raise FormulaError(f"field not found: {name}", formula, position, close, note)


def lookahead_reason(info: dict[str, Any]) -> str | None:
    """Why a compiled formula reads later rows, or None when it does not."""
    ahead = info.get("lookahead") or 0
    if ahead > 0:
        rows = "row" if ahead == 1 else "rows"
        return f"reads {ahead} {rows} after the current one (lookahead {ahead})"
    if info.get("resample"):
        return ("uses TResample, which writes each bucket's aggregate on the bucket's first row, "
                "so that row reads the rest of its bucket")
    return None


def warn_lookahead(formulas: Sequence[str], infos: list[dict[str, Any]], stacklevel: int) -> None:
    for formula, info in zip(formulas, infos):
        reason = lookahead_reason(info)
        if reason:
            warnings.warn(LookaheadWarning(
                f"factor {formula!r} {reason}: its value at a date uses later data. Pass "
                "allow_lookahead=True if that is meant."), stacklevel=stacklevel + 1)


def format_time(ns: int, zone: str | None) -> str:
    """A timestamp of the engine (naive UTC nanoseconds) as the user's data shows it."""
    moment = _dt.datetime(1970, 1, 1) + _dt.timedelta(microseconds=ns // 1000)
    suffix = ""
    if zone is not None:
        try:
            from zoneinfo import ZoneInfo

            moment = moment.replace(tzinfo=_dt.timezone.utc).astimezone(ZoneInfo(zone))
            moment = moment.replace(tzinfo=None)
        except (ValueError, KeyError):  # a fixed offset or an unknown name: show UTC
            suffix = " UTC"
    if moment.time() == _dt.time():
        return moment.date().isoformat() + suffix
    return moment.isoformat(sep=" ") + suffix


def warn_report(report: dict[str, Any], names: Sequence[str], zone: str | None,
                stacklevel: int) -> None:
    """The warnings of a compute call's side report: data order, then failing formulas."""
    unordered = report.get("unordered")
    if unordered:
        symbol, at, before = unordered
        warnings.warn(DataOrderWarning(
            f"the rows of instrument {symbol!r} are not in time order ({format_time(at, zone)} "
            f"comes after {format_time(before, zone)}): formulas read each instrument's rows in "
            "input order, so Ref and rolling windows would mix dates up. Pass sort=True to sort "
            "by symbol and dt first."), stacklevel=stacklevel + 1)
    duplicate = report.get("duplicate")
    if duplicate:
        symbol, at = duplicate
        warnings.warn(DataOrderWarning(
            f"instrument {symbol!r} has more than one row at {format_time(at, zone)}: duplicate "
            "(dt, symbol) rows make windows count a date twice and cross-sections disagree; "
            "drop the duplicates first."), stacklevel=stacklevel + 1)
    for column, failed, message in report.get("failures", ()):
        warning = EvaluationWarning(
            f"{names[column]!r} failed for {failed} of {report['instruments']} instrument(s), whose rows "
            f"are NaN; the first error: {message}")
        # For callers that act on it (the command line fails when every instrument did).
        warning.column, warning.failed, warning.instruments = \
            names[column], failed, report["instruments"]
        warnings.warn(warning, stacklevel=stacklevel + 1)


def _time_text(value: Any) -> str:
    """A `dt` value as the user's data shows it (a pyarrow scalar's own value)."""
    moment = value.as_py() if hasattr(value, "as_py") else value
    if isinstance(moment, _dt.datetime):
        if moment.tzinfo is not None:
            moment = moment.replace(tzinfo=None)
        if moment.time() == _dt.time():
            return moment.date().isoformat()
        return moment.isoformat(sep=" ")
    return str(moment)


def order_problems(table) -> tuple[tuple | None, tuple | None]:
    """The first instrument whose rows go back in time, as (symbol, at, before), and the first
    with two rows at one date, as (symbol, at); None for either when there is none. Rows are
    taken per instrument in input order, as formulas read them."""
    import pyarrow as pa
    import pyarrow.compute as pc

    if table.num_rows < 2:
        return None, None
    symbols = table.column("symbol").combine_chunks()
    dt = table.column("dt").combine_chunks()
    ticks = dt.cast(pa.int64()) if pa.types.is_timestamp(dt.type) else dt
    if _clean_by_layout(symbols, ticks):
        return None, None
    codes = pc.dictionary_encode(symbols).indices
    order = pc.sort_indices(codes)  # stable: each instrument's rows stay in input order
    c, t = codes.take(order), ticks.take(order)
    same = pc.equal(c.slice(1), c.slice(0, len(c) - 1))
    later, earlier = t.slice(1), t.slice(0, len(t) - 1)
    back = pc.fill_null(pc.and_(same, pc.less(later, earlier)), False)
    repeat = pc.fill_null(pc.and_(same, pc.equal(later, earlier)), False)
    unordered = duplicate = None
    if pc.any(back).as_py():
        k = pc.index(back, True).as_py()
        row, prev = order[k + 1].as_py(), order[k].as_py()
        unordered = (symbols[row].as_py(), _time_text(dt[row]), _time_text(dt[prev]))
    if pc.any(repeat).as_py():
        k = pc.index(repeat, True).as_py()
        row = order[k + 1].as_py()
        duplicate = (symbols[row].as_py(), _time_text(dt[row]))
    return unordered, duplicate


def _clean_by_layout(symbols, ticks) -> bool:
    """Whether the two usual layouts show, in one pass, that no instrument goes back in time or
    repeats a date: rows by (symbol, dt), or by (dt, symbol). Anything else needs the sort."""
    import pyarrow.compute as pc

    n = len(symbols)
    sym_next, sym_prev = symbols.slice(1), symbols.slice(0, n - 1)
    t_next, t_prev = ticks.slice(1), ticks.slice(0, n - 1)
    if ticks.null_count or symbols.null_count:
        return False
    same_symbol = pc.equal(sym_next, sym_prev)
    if not pc.any(pc.less(sym_next, sym_prev)).as_py():  # by symbol: its rows are one run
        return not pc.any(pc.and_(same_symbol, pc.less_equal(t_next, t_prev))).as_py()
    if not pc.any(pc.less(t_next, t_prev)).as_py():  # by time: a repeat sits in one date's run
        return not pc.any(pc.and_(pc.equal(t_next, t_prev),
                                  pc.less_equal(sym_next, sym_prev))).as_py()
    return False


def _order_messages(unordered, duplicate) -> list[str]:
    out = []
    if unordered:
        symbol, at, before = unordered
        out.append(
            f"the rows of instrument {symbol!r} are not in time order ({at} comes after "
            f"{before}): formulas read each instrument's rows in input order, so Ref and rolling "
            "windows would mix dates up. Pass sort=True to sort by symbol and dt first.")
    if duplicate:
        symbol, at = duplicate
        out.append(
            f"instrument {symbol!r} has more than one row at {at}: duplicate (dt, symbol) rows "
            "make windows count a date twice and cross-sections disagree; drop the duplicates "
            "first.")
    return out


def warn_order(table, stacklevel: int) -> None:
    """The data-order warnings `compute` gives, for a table about to be read in input order."""
    for message in _order_messages(*order_problems(table)):
        warnings.warn(DataOrderWarning(message), stacklevel=stacklevel + 1)


def warn_duplicates(table, stacklevel: int) -> None:
    """The duplicate-row warning, for a table sorted by (dt, symbol) or (symbol, dt)."""
    import pyarrow.compute as pc

    if table.num_rows < 2:
        return
    dt, symbol = table.column("dt"), table.column("symbol")
    n = table.num_rows
    repeat = pc.fill_null(pc.and_(pc.equal(dt.slice(1), dt.slice(0, n - 1)),
                                  pc.equal(symbol.slice(1), symbol.slice(0, n - 1))), False)
    if pc.any(repeat).as_py():
        row = pc.index(repeat, True).as_py() + 1
        message = _order_messages(None, (symbol[row].as_py(), _time_text(dt[row])))[0]
        warnings.warn(DataOrderWarning(message), stacklevel=stacklevel + 1)
