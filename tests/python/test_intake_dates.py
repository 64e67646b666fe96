"""Timestamps of a coarser unit than nanoseconds at the very edges of the nanosecond range:
the last values that scale into 64 bits are taken in as they are, the first ones past them are
refused with their row counted across the table's chunks."""

import pyarrow as pa
import pytest

from vorel_factor import _vorel_factor as m

INT64_MAX, INT64_MIN = 2**63 - 1, -(2**63)
SCALE = {"s": 10**9, "ms": 10**6, "us": 10**3}


def edges(unit):
    """The lowest and highest values whose nanoseconds fit in 64 bits."""
    scale = SCALE[unit]
    return -(-INT64_MIN // scale), INT64_MAX // scale


def chunked(dates, unit):
    """Two rows an instrument, the dates in two chunks (rows 0-1 and 2-3)."""
    schema = pa.schema([("dt", pa.timestamp(unit)), ("symbol", pa.string()),
                        ("close", pa.float64())])
    return pa.Table.from_batches([
        pa.record_batch([pa.array(dates[i:i + 2], pa.timestamp(unit)), [symbol] * 2,
                         pa.array([1.0, 2.0])], schema=schema)
        for i, symbol in ((0, "a"), (2, "b"))])


@pytest.mark.parametrize("unit", ["s", "ms", "us"])
def test_the_edges_of_the_nanosecond_range_are_taken_in_and_the_values_past_them_refused(unit):
    lowest, highest = edges(unit)
    out = m._compute_arrow(chunked([lowest, 0, 1, highest], unit), ["$close"])
    nanos = sorted(out.column("dt").cast(pa.timestamp("ns")).cast(pa.int64()).to_pylist())
    assert nanos == sorted([lowest * SCALE[unit], 0, SCALE[unit], highest * SCALE[unit]])
    for bad, row in ((lowest - 1, 3), (highest + 1, 2)):
        dates = [0, 1, bad, 2] if row == 2 else [0, 1, 2, bad]
        message = f"date column value {bad} at row {row} is outside the range of nanosecond"
        with pytest.raises(m.VorelFactorError, match=message):
            m._compute_arrow(chunked(dates, unit), ["$close"])
