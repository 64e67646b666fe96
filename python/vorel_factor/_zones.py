"""Calendar buckets in the data's own time zone.

The engine reads `dt` as naive instants, so the calendar buckets of `TResample` (days, weeks,
months) would be those of UTC: daily bars stamped at midnight in Shanghai fall on the previous
UTC day, and each Monday in the previous UTC week. When `dt` carries a zone and a formula
resamples, the engine is given the zone's wall-clock times instead, and the result gets the
input's instants back.

Rows keep their order and equal instants stay equal, so everything else computes the same, as
long as no two instants of the data show the same wall time. Only rows in the repeated hour when
clocks go back can: the engine would then take two instants as one date in its cross-sections, so
such a table keeps its UTC instants (and UTC buckets), with a warning.
"""

from __future__ import annotations

import re
from collections.abc import Mapping, Sequence

import warnings

import pyarrow as pa
import pyarrow.compute as pc

from ._checks import VorelFactorWarning
from ._io import DATE_COLUMN, SYMBOL_COLUMN

# Two days inside the range of nanosecond timestamps: any zone's offset stays within it.
_FAR_PAST, _FAR_FUTURE = -(2**63) + 2 * 86_400 * 10**9, 2**63 - 1 - 2 * 86_400 * 10**9

# A call of TResample, whatever its letter case or dotted prefix.
_RESAMPLE = re.compile(r"(?<![\w$])(?:[A-Za-z_]\w*\.)*tresample\s*\(", re.IGNORECASE)


def resamples(formulas: Sequence[str], aliases: Mapping[str, str] | None) -> bool:
    texts = list(formulas) + list((aliases or {}).values())
    return any(_RESAMPLE.search(t) for t in texts)


class WallClock:
    """The table with `dt` as the zone's naive wall time, and the way back to the instants."""

    def __init__(self, table: pa.Table, wall: pa.ChunkedArray):
        i = table.schema.get_field_index(DATE_COLUMN)
        self._instants = table.column(i)
        self.table = table.set_column(i, pa.field(DATE_COLUMN, wall.type), wall)
        self._symbols = table.column(SYMBOL_COLUMN)

    def restore(self, result: pa.Table) -> pa.Table:
        """The result with the input's instants (naive UTC, as the engine gives them)."""
        i = result.schema.get_field_index(DATE_COLUMN)
        naive = result.schema.field(i).type
        # The engine lays out instruments in symbol byte order, each in input row order: a
        # stable sort of the input rows by symbol gives the same order.
        order = pc.sort_indices(pa.table({"s": self._symbols}), [("s", "ascending")])
        instants = self._instants.take(order)
        if len(instants) == result.num_rows and \
                pc.local_timestamp(instants).cast(naive).equals(result.column(i)):
            utc = instants.cast(pa.timestamp(naive.unit, "UTC")).cast(naive)
        else:  # symbols that differ only in letter case share an instrument: read the clock
            zone = self._instants.type.tz
            utc = pc.assume_timezone(result.column(i), zone, ambiguous="earliest",
                                     nonexistent="earliest").cast(pa.timestamp(naive.unit, "UTC"))
            utc = utc.cast(naive)
        return result.set_column(i, pa.field(DATE_COLUMN, naive), utc)

    def instants_ns(self, wall_ns: pa.Array) -> pa.Array:
        """Wall times of the data (naive nanoseconds, Int64 or timestamp) as the UTC instants
        they show (Int64)."""
        # Each instant shows one wall time and no two show the same (else there is no
        # WallClock), so the first occurrences of both line up row for row.
        walls = pc.unique(_nanos(self.table.column(DATE_COLUMN)))
        instants = pc.unique(_nanos(self._instants))
        at = pc.index_in(wall_ns.cast(pa.int64()), value_set=walls)
        if at.null_count:
            raise AssertionError("a date the engine gave is no wall time of the data")
        return instants.take(at)

    def wall_ns(self, instant_ns: int | None) -> int | None:
        """A UTC instant (naive nanoseconds, as a segment bound) as the zone's wall time."""
        if instant_ns is None or not _FAR_PAST < instant_ns < _FAR_FUTURE:
            return instant_ns  # open, or clamped to the ends of time: before or after every row
        zone = self._instants.type.tz
        stamp = pa.array([instant_ns], pa.timestamp("ns", zone))
        return pc.local_timestamp(stamp).cast(pa.int64())[0].as_py()


def _nanos(column: pa.ChunkedArray) -> pa.Array:
    # Naive or zoned, as nanoseconds since the epoch (of the wall clock or of UTC).
    zone = column.type.tz
    return column.combine_chunks().cast(pa.timestamp("ns", zone)).cast(pa.int64())


def bucket_zone(dt_type: pa.DataType, formulas: Sequence[str],
                aliases: Mapping[str, str] | None) -> str | None:
    """The zone whose wall clock a resampling formula should bucket on: that of a zone-aware
    `dt` other than UTC, when a formula resamples; else None."""
    zone = getattr(dt_type, "tz", None)
    if zone is None or zone.upper() in ("UTC", "ETC/UTC", "Z", "+00:00") \
            or not resamples(formulas, aliases):
        return None
    return zone


def wall_clock(table: pa.Table, formulas: Sequence[str],
               aliases: Mapping[str, str] | None, stacklevel: int = 4) -> WallClock | None:
    """A WallClock when `dt` has a zone other than UTC and a formula resamples, else None."""
    zone = bucket_zone(table.schema.field(DATE_COLUMN).type, formulas, aliases)
    if zone is None:
        return None
    instants = table.column(DATE_COLUMN)
    wall = pc.local_timestamp(instants)
    if pc.count_distinct(wall).as_py() != pc.count_distinct(instants).as_py():
        warnings.warn(
            f"dt holds the repeated hour of a clock change in {zone}, where two instants show "
            "the same wall time: TResample buckets of this call are those of UTC, so that "
            "cross-sections still compare rows of one instant; give dt as naive local times to "
            "bucket on the wall clock", VorelFactorWarning, stacklevel=stacklevel)
        return None
    return WallClock(table, wall)
