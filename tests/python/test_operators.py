"""Extension operators through the module: failures, factories and identities with built-ins."""

from __future__ import annotations

import math

import pyarrow as pa
import pytest

import vorel_factor._vorel_factor as m
from conftest import equal_or_both_nan

T = pa.table({
    "dt": pa.array([1, 2, 3, 4, 1, 2, 3, 4], pa.timestamp("s")),
    "symbol": ["b"] * 4 + ["a"] * 4,
    "close": [11.0, 12.0, 11.5, 13.0, 21.0, 20.0, float("nan"), 22.0],
})


def column(formula):
    return m._compute_arrow(T, [formula], ["x"]).column("x").to_pylist()


@pytest.mark.parametrize("formula", [
    "TSIv($close)",           # its window is required: the handler fails through the guard
    "TSMean($close, -1)",     # read_window refuses a negative window
    "CSExtFeature('nope')",   # the field is not in the panel
])
def test_operator_failure_gives_nan_rows_not_an_exception(formula):
    assert all(math.isnan(v) for v in column(formula))


@pytest.mark.parametrize("formula, message", [
    ("CSExtFeature()", "parse error at position 0: custom operator 'csextfeature' creation "
                       "failed: argument error in csextfeature: missing argument at position 0"),
    ("CSExtFeature($close)", "parse error at position 0: custom operator 'csextfeature' creation "
                             "failed: argument error in csextfeature: argument at position 0 is "
                             "not a string"),
])
def test_factory_failure_raises(formula, message):
    with pytest.raises(m.VorelFactorError) as info:
        m._compute_arrow(T, [formula])
    assert str(info.value) == message


@pytest.mark.parametrize("ours, builtin", [
    ("TSMean($close, 2)", "Mean($close, 2)"),
    ("TSMean($close, 2.7)", "Mean($close, 2)"),
    ("TSMean($close, 2, 99)", "Mean($close, 2)"),   # extra trailing arguments are ignored
    ("ta.tsmean($close, 2)", "Mean($close, 2)"),    # case and dotted prefix do not matter
    ("CSExtFeature('$CLOSE')", "$close"),
])
def test_extension_equals_builtin(ours, builtin):
    assert equal_or_both_nan(column(ours), column(builtin))
