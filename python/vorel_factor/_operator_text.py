"""The English text of the operator reference, kept beside the catalogue.

The catalogue (`get_operators()`) returns each operator's description exactly as registered;
operators_en.json holds an English description of each operator and explanations of its
parameters, for the manual (docs/operators.md) and for `vorel-factor operators --search`.
"""

from __future__ import annotations

import functools
import json
from importlib import resources


@functools.cache
def _data() -> dict:
    text = resources.files(__package__).joinpath("operators_en.json").read_text("utf-8")
    return json.loads(text)


def description(name: str) -> str:
    """The English description of an operator, or "" when there is none."""
    entry = _data()["operators"].get(name)
    return entry["description"] if entry else ""


def parameter(name: str, param: str) -> str:
    """What a parameter of an operator means, or "" when nothing says."""
    entry = _data()["operators"].get(name, {})
    return entry.get("params", {}).get(param) or _data()["glossary"].get(param, "")


def documented() -> set[str]:
    return set(_data()["operators"])
