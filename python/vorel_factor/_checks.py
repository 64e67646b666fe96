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
from ._explain import error_position, explain, field_problem, suggestions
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
    """Compiles the formulas (no data needed): one dict each, see `_inspect_formulas`."""
    return _vorel_factor._inspect_formulas(formulas, aliases)


def raise_compile_error(formulas: Sequence[str], infos: list[dict[str, Any]]) -> None:
    """Raises the error the engine would raise for the first formula that does not compile."""
    for formula, info in zip(formulas, infos):
        if info["error"] is not None:
            raise FormulaError.from_message(formula, info["error"])


_FIELD_TRIM = re.compile(r"^\s*(?:\$\$|\$)?\s*(.*?)\s*$", re.S)


def check_fields(formulas: Sequence[str], infos: list[dict[str, Any]], schema) -> None:
    """Raises FormulaError for the first field that no usable column of the table provides
    (the engine would leave that formula NaN for every instrument without a word)."""
    from ._explain import field_columns

    columns = field_columns(schema)
    for formula, info in zip(formulas, infos):
        for written in info.get("required_fields", ()):
            name = _FIELD_TRIM.match(written).group(1)
            if name.casefold() in columns:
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
        warnings.warn(EvaluationWarning(
            f"{names[column]!r} failed for {failed} of {report['instruments']} instrument(s), whose rows "
            f"are NaN; the first error: {message}"), stacklevel=stacklevel + 1)
