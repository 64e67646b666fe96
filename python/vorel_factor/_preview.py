"""The first rows of a table as aligned text, for the terminal (pandas when it is there)."""

from __future__ import annotations

import math

import pyarrow as pa


def _cell(value) -> str:
    if value is None or (isinstance(value, float) and math.isnan(value)):
        return "NaN"
    if isinstance(value, float):
        return f"{value:.6g}"
    return str(value)


def preview(table: pa.Table, rows: int = 10, width: int = 160) -> str:
    """`rows` leading rows of `table`, one line each under a header."""
    head = table.slice(0, rows)
    try:
        import pandas as pd
    except ImportError:
        pass
    else:
        with pd.option_context("display.width", width, "display.max_columns", 30):
            return head.to_pandas().to_string(index=False)
    columns = [[name] + [_cell(v) for v in head.column(name).to_pylist()]
               for name in head.column_names]
    widths = [max(len(c) for c in col) for col in columns]
    lines = ["  ".join(col[r].rjust(w) for col, w in zip(columns, widths))
             for r in range(head.num_rows + 1)]
    return "\n".join(lines)
