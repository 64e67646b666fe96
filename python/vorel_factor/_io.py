"""Turning what users hold (tables, data frames, files) into the table the engine reads.

The engine wants a `pyarrow.Table` with a timestamp column `dt`, a string column `symbol` and
numeric field columns. This module loads files, converts data frames and normalises the two key
columns; everything else is left to the engine (non-numeric columns are simply not fields).
"""

from __future__ import annotations

import os
from collections.abc import Mapping
from pathlib import Path
from typing import Any

import pyarrow as pa
import pyarrow.compute as pc

from ._extras import require

DATE_COLUMN = "dt"
SYMBOL_COLUMN = "symbol"

# File formats by suffix, for reading and writing alike; .tsv is CSV with tabs.
FILE_FORMATS = {
    ".parquet": "parquet", ".pq": "parquet",
    ".feather": "feather", ".arrow": "feather", ".ipc": "feather", ".fea": "feather",
    ".csv": "csv", ".tsv": "csv",
}
# Suffixes of a compressed CSV file (x.csv.gz), which pyarrow reads and writes by extension.
_COMPRESSED = {".gz", ".bz2", ".zst"}


def alias_table(aliases: Mapping[str, str]) -> dict[str, str] | None:
    """The alias templates as the engine takes them: a dict of signature to body, or None when
    there are none (an empty mapping means no templates)."""
    if not isinstance(aliases, Mapping):
        raise TypeError(
            f"aliases must be a mapping of signature to body, not {type(aliases).__name__}"
        )
    if not aliases:
        return None
    table = dict(aliases)
    operators = None
    for signature in table:
        if not isinstance(signature, str):
            continue  # the engine names the wrong type
        name = alias_lookup_name(signature)
        if name is None:
            continue  # the engine explains a malformed signature
        if operators is None:
            from . import _vorel_factor

            operators = {op["name"].lower(): op["name"] for op in _vorel_factor.get_operators()}
        if name in operators:
            raise ValueError(
                f"alias template {signature.strip()!r} has the name of the operator "
                f"{operators[name]}, which it would replace in every formula; give the "
                "template a name of its own")
    return table


def alias_lookup_name(signature: str) -> str | None:
    """The name a template is called by (lower case, after its last '.'), or None when the
    signature has no `name(` head."""
    head, paren, _ = signature.strip().partition("(")
    head = head.strip()
    if not paren or not head:
        return None
    return head.rsplit(".", 1)[-1].lower()


def _format_suffix(path: Path) -> str:
    """The suffix that names the format: the last, or the one before a compression suffix."""
    suffixes = [s.lower() for s in path.suffixes]
    suffix = suffixes[-1] if suffixes else ""
    if suffix in _COMPRESSED and len(suffixes) > 1:
        suffix = suffixes[-2]
    return suffix


def file_format(path: str | os.PathLike[str]) -> str | None:
    """"parquet", "feather" or "csv" as the path's suffix names it, or None when it names none.
    Only CSV is compressed by its suffix (Parquet and Feather compress inside the file)."""
    p = Path(path)
    kind = FILE_FORMATS.get(_format_suffix(p))
    if kind is not None and kind != "csv" and p.suffix.lower() in _COMPRESSED:
        return None
    return kind


def read_file(path: str | os.PathLike[str]) -> pa.Table:
    """Reads a Parquet, Feather (Arrow IPC) or CSV file into a table, chosen by its suffix.

    CSV `symbol` values are read as text, so codes such as ``000001`` keep their leading zeros.
    """
    p = Path(path)
    if not p.exists():
        raise FileNotFoundError(f"no such file: '{p}'")
    suffix = _format_suffix(p)
    kind = FILE_FORMATS.get(suffix)
    if kind == "parquet":
        import pyarrow.parquet as pq

        if p.is_dir() and not any(f.is_file() for f in p.rglob("*")):
            raise ValueError(f"'{p}' is a directory without any Parquet file in it")
        return pq.read_table(p)
    if kind == "feather":
        import pyarrow.feather as feather

        return feather.read_table(p)
    if kind == "csv":
        import pyarrow.csv as csv

        parse = csv.ParseOptions(delimiter="\t") if suffix == ".tsv" else csv.ParseOptions()
        convert = csv.ConvertOptions(column_types={SYMBOL_COLUMN: pa.string()})
        try:
            return csv.read_csv(p, parse_options=parse, convert_options=convert)
        except pa.ArrowInvalid as e:
            if "straddl" not in str(e):
                raise
        # A cell longer than a read block: read again in blocks that hold the whole file.
        size = max(p.stat().st_size + 1, 1 << 20)
        read = csv.ReadOptions(block_size=min(size, (1 << 31) - 1))
        return csv.read_csv(p, read_options=read, parse_options=parse, convert_options=convert)
    raise ValueError(
        f"cannot tell the format of '{p}' from its suffix: use .parquet, .feather/.arrow or .csv"
    )


def write_file(table: pa.Table, path: str | os.PathLike[str]) -> None:
    """Writes a table as the file `read_file` reads back, the format chosen by the suffix;
    ValueError when the suffix names no format."""
    kind = file_format(path)
    if kind is None:
        raise ValueError(f"cannot tell the output format of '{path}' from its suffix: "
                         "use .parquet, .csv or .feather")
    if kind == "parquet":
        import pyarrow.parquet as pq

        pq.write_table(table, path)
    elif kind == "feather":
        import pyarrow.feather as feather

        feather.write_feather(table, path)
    else:
        import pyarrow.csv as csv

        tabs = _format_suffix(Path(path)) == ".tsv"
        options = csv.WriteOptions(delimiter="\t") if tabs else csv.WriteOptions()
        with pa.output_stream(os.fspath(path), compression="detect") as sink:
            csv.write_csv(table, sink, write_options=options)


def _is_pandas_frame(data: Any) -> bool:
    module = type(data).__module__
    return module.startswith("pandas") and hasattr(data, "columns") and hasattr(data, "index")


def _from_pandas(frame: Any) -> pa.Table:
    # `dt` / `symbol` often live in the index (a DatetimeIndex or a (dt, symbol) MultiIndex).
    index_names = [n for n in getattr(frame.index, "names", []) if n is not None]
    if any(n in (DATE_COLUMN, SYMBOL_COLUMN) for n in index_names):
        frame = frame.reset_index()
    return pa.Table.from_pandas(frame, preserve_index=False)


def to_table(data: Any) -> pa.Table:
    """Accepts a pyarrow Table or RecordBatch, a pandas or polars DataFrame, any object with the
    Arrow stream protocol, or a path to a Parquet, Feather or CSV file."""
    if isinstance(data, pa.Table):
        return data
    if isinstance(data, pa.RecordBatch):
        return pa.Table.from_batches([data])
    if isinstance(data, (str, os.PathLike)):
        return read_file(data)
    if _is_pandas_frame(data):
        return _from_pandas(data)
    if hasattr(data, "to_arrow") and type(data).__module__.startswith("polars"):
        return data.to_arrow()
    if hasattr(data, "__arrow_c_stream__"):
        return pa.table(data)
    if hasattr(data, "__arrow_c_array__"):
        return pa.Table.from_batches([pa.record_batch(data)])
    if isinstance(data, Mapping):
        return pa.table(dict(data))
    raise TypeError(
        "data must be a pyarrow.Table, a pandas DataFrame or a path to a Parquet, Feather or "
        f"CSV file, not {type(data).__name__}"
    )


def _combine(column: pa.ChunkedArray) -> pa.ChunkedArray:
    return column if column.num_chunks <= 1 else pa.chunked_array(column.chunks, column.type)


def _decode_dictionary(column: pa.ChunkedArray) -> pa.ChunkedArray:
    return pa.chunked_array([c.dictionary_decode() for c in column.chunks],
                            column.type.value_type)


def _dates_from_integers(column: pa.ChunkedArray) -> pa.ChunkedArray:
    # Integers are read as YYYYMMDD, the one integer date form common enough to guess safely.
    lo, hi = pc.min_max(column).values()
    if lo.as_py() is not None and 1000_01_01 <= lo.as_py() and hi.as_py() <= 9999_12_31:
        text = pc.cast(column, pa.string())
        dates = pc.strptime(text, format="%Y%m%d", unit="s")
        # strptime rolls impossible days over (20200231 would become 2020-03-02): only dates that
        # read back to the same digits are real ones.
        wrong = pc.invert(pc.equal(pc.strftime(dates, format="%Y%m%d"), text))
        if pc.any(wrong).as_py():
            row = pc.index(wrong, True).as_py()
            raise ValueError(
                f"column '{DATE_COLUMN}' row {row}: {text[row].as_py()} is not a valid YYYYMMDD date"
            )
        return dates
    raise TypeError(
        f"column '{DATE_COLUMN}' holds integers that are not YYYYMMDD dates; give timestamps, "
        "dates or date strings"
    )


# The instants a nanosecond timestamp holds, in each coarser unit.
_NS_PER = {"s": 1_000_000_000, "ms": 1_000_000, "us": 1_000}


def _check_range(column: pa.ChunkedArray) -> None:
    per = _NS_PER.get(column.type.unit)
    if per is None or len(column) == 0:
        return
    ticks = column.cast(pa.int64())
    low, high = -(2**63) // per, (2**63 - 1) // per
    outside = pc.or_(pc.less(ticks, low), pc.greater(ticks, high))
    if pc.any(outside).as_py():
        row = pc.index(outside, True).as_py()
        raise ValueError(
            f"column '{DATE_COLUMN}' row {row} holds {ticks[row].as_py()} {column.type.unit} "
            "after 1970-01-01, outside the dates a "
            "nanosecond timestamp holds (1677-09-21 to 2262-04-11); drop or correct such rows")


def normalise_dt(column: pa.ChunkedArray) -> pa.ChunkedArray:
    t = column.type
    if pa.types.is_dictionary(t):
        column, t = _decode_dictionary(column), t.value_type
    if pa.types.is_timestamp(t):
        _check_range(column)
        return column
    if pa.types.is_null(t):  # a CSV header without rows, or a column of blanks
        raise ValueError(
            f"column '{DATE_COLUMN}' has no values" + (": the data has no rows" if len(column) == 0
                                                       else "; every row needs a date"))
    if pa.types.is_date(t):
        return pc.cast(column, pa.timestamp("s"))
    if pa.types.is_string(t) or pa.types.is_large_string(t) or pa.types.is_string_view(t):
        text = pc.cast(column, pa.string())
        try:
            return pc.cast(text, pa.timestamp("ns"))
        except pa.ArrowInvalid as e:
            if pc.all(pc.match_substring_regex(text, r"^\d{8}$")).as_py():
                return _dates_from_integers(pc.cast(text, pa.int64()))
            raise ValueError(
                f"column '{DATE_COLUMN}' has text that is not a date: {e}; accepted forms are "
                "2021-01-04, 2021-01-04 09:30:00 (also with fractions of a second, a 'T' and a "
                "zone offset such as +08:00) and 20210104") from None
    if pa.types.is_integer(t):
        return _dates_from_integers(column)
    raise TypeError(
        f"column '{DATE_COLUMN}' must hold timestamps, dates or date strings, not {t}"
    )


def normalise_symbol(column: pa.ChunkedArray) -> pa.ChunkedArray:
    t = column.type
    if pa.types.is_dictionary(t):
        column, t = _decode_dictionary(column), t.value_type
    if pa.types.is_string(t) or pa.types.is_large_string(t):
        return column
    if pa.types.is_string_view(t) or pa.types.is_integer(t):
        return pc.cast(column, pa.string())
    raise TypeError(f"column '{SYMBOL_COLUMN}' must hold strings, not {t}")


def prepare(data: Any) -> pa.Table:
    """Loads `data` and returns a table whose `dt` is a timestamp and `symbol` a string column."""
    return prepare_keys(data)[0]


def prepare_keys(data: Any) -> tuple[pa.Table, pa.DataType]:
    """`prepare`, and the type the input's `symbol` column had (see `restore_symbol`)."""
    table = to_table(data)
    names = table.column_names
    seen: set[str] = set()
    for name in names:
        if name in seen:
            raise ValueError(f"input data has more than one column named '{name}'; rename or "
                             "drop the copies")
        seen.add(name)
    for required in (DATE_COLUMN, SYMBOL_COLUMN):
        if required not in names:
            raise ValueError(
                f"input data has no '{required}' column (columns: {', '.join(names) or 'none'})"
            )
    for name, convert in ((DATE_COLUMN, normalise_dt), (SYMBOL_COLUMN, normalise_symbol)):
        i = table.schema.get_field_index(name)
        column = table.column(i)
        if name == SYMBOL_COLUMN:
            symbol_type = column.type
        converted = convert(column)
        if converted is not column:
            table = table.set_column(i, name, _combine(converted))
    return table, symbol_type


def restore_symbol(table: pa.Table, symbol_type: pa.DataType) -> pa.Table:
    """Gives a result's `symbol` the input's type, so it joins back onto the input.

    The engine returns symbols dictionary-encoded (which pyarrow cannot sort) and reads integer
    codes as their decimal text: text of any kind comes back as plain strings, integers as the integers they
    were (the decimal text of an integer reads back to exactly that integer). Only the
    dictionary, one entry per instrument, is converted; the rows are a take.
    """
    if not pa.types.is_integer(symbol_type):
        symbol_type = pa.string()  # text of any encoding: one type for every producer
    i = table.schema.get_field_index(SYMBOL_COLUMN)
    column = table.column(i)
    if column.type == symbol_type:
        return table
    chunks = []
    for chunk in column.chunks:
        if pa.types.is_dictionary(chunk.type):
            chunks.append(chunk.dictionary.cast(symbol_type).take(chunk.indices))
        else:
            chunks.append(chunk.cast(symbol_type))
    return table.set_column(i, pa.field(SYMBOL_COLUMN, symbol_type),
                            pa.chunked_array(chunks, symbol_type))


def restore_zone(table: pa.Table, zone: str | None) -> pa.Table:
    """Puts the input's time zone back on a result's naive UTC `dt` (no copy)."""
    if zone is None:
        return table
    i = table.schema.get_field_index(DATE_COLUMN)
    field = table.field(i)
    zoned = field.with_type(pa.timestamp(field.type.unit, zone))
    return table.set_column(i, zoned, table.column(i).cast(zoned.type))


def _to_pandas(table: pa.Table) -> Any:
    require("pandas", 'output="pandas"')
    return table.to_pandas()


def _to_polars(table: pa.Table) -> Any:
    pl = require("polars", 'output="polars"')
    return pl.from_arrow(table, rechunk=False)  # shares the table's buffers


# In-memory results by the `output` argument's name: the table, or the frame made from it.
OUTPUTS = {"pyarrow": lambda table: table, "pandas": _to_pandas, "polars": _to_polars}


def check_output(output: str, names: tuple[str, ...] = tuple(OUTPUTS)) -> None:
    """ValueError unless `output` is one of `names` (by default the in-memory result types)."""
    if output not in names:
        raise ValueError(f"output must be one of {', '.join(map(repr, names))}, not {output!r}")


def convert_output(table: pa.Table, output: str) -> Any:
    """The result as the caller's frame type (`OUTPUTS`)."""
    return OUTPUTS[output](table)
