"""Faults of group-key columns at intake are told in the same order whichever way the rows come:
a text column whose offsets go backwards before a dictionary key outside its dictionary, though
the text column's offsets are checked where its labels are coded."""

import numpy as np
import pyarrow as pa
import pytest

from vorel_factor import _vorel_factor as m

BAD_OFFSETS = "column 'bad': string array offsets are not increasing"
BAD_KEY = "dictionary key 5 at row 2 is outside a dictionary of 2"


def table(symbols: list[str]) -> pa.Table:
    offsets = pa.py_buffer(np.array([0, 2, 1, 3, 4], dtype=np.int32).tobytes())
    bad = pa.Array.from_buffers(pa.string(), 4, [None, offsets, pa.py_buffer(b"abcd")])
    dkey = pa.DictionaryArray.from_arrays(pa.array([0, 1, 5, 0], pa.int32()),
                                          pa.array(["x", "y"]), safe=False)
    dates = [1, 2, 1, 2] if symbols[0] == symbols[1] else [1, 1, 2, 2]
    return pa.table({"dt": pa.array(dates, pa.timestamp("ns")), "symbol": symbols,
                     "close": [1.0, 2.0, 3.0, 4.0], "dkey": dkey, "bad": bad})


@pytest.mark.parametrize("symbols", [["a", "a", "b", "b"], ["a", "b", "a", "b"]],
                         ids=["by instrument", "by date"])
@pytest.mark.parametrize("formula, message", [
    ("CSGroupRank($close, $dkey)", BAD_KEY),
    ("CSGroupRank($close, $bad)", BAD_OFFSETS),
    ("CSGroupRank($close, $dkey) + CSGroupRank($close, $bad)", BAD_OFFSETS),
    ("$close + CSNeutralize($close, $bad)", BAD_OFFSETS),
])
def test_faulty_group_key_columns_are_told_in_order(symbols, formula, message):
    with pytest.raises(m.VorelFactorError, match=message):
        m._compute_arrow(table(symbols), [formula])
