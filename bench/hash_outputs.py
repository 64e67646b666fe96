"""Output hashes of compute, analyze_ic and the weight builders on a clean and a messy panel.

Run before and after a change to intake, the panel or the date loops: every hash must stay.
    python3 bench/hash_outputs.py            # one line per case: name and hash
"""

from __future__ import annotations

import hashlib
import sys
from pathlib import Path

import numpy as np
import pyarrow as pa

sys.path.insert(0, str(Path(__file__).resolve().parent))
from panel_gen import generate_panel  # noqa: E402

import vorel_factor as vf  # noqa: E402

FORMULAS = [
    "$close", "$close / Ref($close, 1) - 1", "Mean($volume, 5)", "Std($close, 10)",
    "Corr($close, $volume, 6)", "CSRank($close)", "CSRank(Mean($close, 5))",
    "Mean(CSRank($close), 3)", "Corr(CSRank($close), CSRank($volume), 6)",
    "CSZscore($close - $open)", "CSScale(Delta($close, 2))", "Rank($close, 5)",
    "IdxMax($high, 5)", "TSDecayLinear($low, 4)", "CSRank(CSRank($close) * $volume)",
    "CSMean($volume) - $volume", "CSExtFeature(\"$close\") * 2", "Feature(\"$open\") + $close", "$ival + $close", "CSRank($i32)", "Mean($f32, 3)", "$withnull * 2",
    "CSGroupRank($close, $sector)", "CSGroupMean($close, $sector)",
]


def digest_table(table: pa.Table) -> str:
    digest = hashlib.sha256()
    for name in table.column_names:
        column = table.column(name)
        if pa.types.is_floating(column.type) or pa.types.is_integer(column.type) or \
                pa.types.is_timestamp(column.type):
            digest.update(np.ascontiguousarray(column.to_numpy(zero_copy_only=False)).tobytes())
        else:
            digest.update("\0".join(map(str, column.to_pylist())).encode())
    return digest.hexdigest()[:16]


def digest_value(value) -> str:
    return hashlib.sha256(repr(value).encode()).hexdigest()[:16]


def messy(table: pa.Table, seed: int = 3) -> pa.Table:
    """Shuffled rows, repeated timestamps, NaN, nulls, integer, float32 and text columns."""
    rng = np.random.default_rng(seed)
    n = table.num_rows
    close = table.column("close").to_numpy().copy()
    close[rng.random(n) < 0.02] = np.nan
    withnull = pa.array(close, mask=rng.random(n) < 0.05)
    table = table.set_column(table.schema.get_field_index("close"), "close", pa.array(close))
    table = table.append_column("ival", pa.array(rng.integers(0, 100, n), pa.int64()))
    table = table.append_column("i32", pa.array(rng.integers(-5, 5, n), pa.int32()))
    table = table.append_column("f32", pa.array(rng.random(n), pa.float32()))
    table = table.append_column("withnull", withnull)
    sectors = np.array(["a", "b", "c", "d"])[rng.integers(0, 4, n)]
    table = table.append_column("sector", pa.array(sectors))
    # Repeat some rows (same instrument and timestamp), then shuffle every row.
    extra = rng.choice(n, n // 50, replace=False)
    table = pa.concat_tables([table, table.take(pa.array(extra))])
    return table.take(pa.array(rng.permutation(table.num_rows)))


def ordered(table: pa.Table) -> pa.Table:
    return table.sort_by([("symbol", "ascending"), ("dt", "ascending")])


def cases():
    base = generate_panel(120, 160, seed=11)
    rng = np.random.default_rng(5)
    n = base.num_rows
    base = base.append_column("ival", pa.array(rng.integers(0, 100, n), pa.int64()))
    base = base.append_column("i32", pa.array(rng.integers(-5, 5, n), pa.int32()))
    base = base.append_column("f32", pa.array(rng.random(n), pa.float32()))
    base = base.append_column("withnull", pa.array(base.column("close").to_numpy(),
                                                   mask=rng.random(n) < 0.05))
    base = base.append_column("sector", pa.array(np.array(["a", "b", "c"])[rng.integers(0, 3, n)]))
    mess = messy(generate_panel(120, 160, seed=11).drop_columns([]), seed=3)
    return {"clean": base, "sorted": ordered(base), "messy": mess, "messy_sorted": ordered(mess)}


def run(table: pa.Table):
    out = {}
    import warnings
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        out["compute"] = digest_table(vf.compute(table, FORMULAS))
        for f in FORMULAS:
            out[f"one:{f}"] = digest_table(vf.compute(table, f))
        out["chunked"] = digest_table(vf.compute(table, FORMULAS[:16], chunk_instruments=37))
        out["fill"] = digest_table(vf.compute(table, FORMULAS[:6], fill_na=-1.0))
        ic = vf.analyze_ic(table, "CSRank(Mean($close, 5))", "Ref($close, -2) / $close - 1")
        out["ic"] = digest_value(ic.raw if hasattr(ic, "raw") else ic.summary())
        fac = vf.compute(table, {"f": "CSRank(Delta($close, 3))", "sig": "Sign(Delta($close, 1))"})
        fac = fac.append_column("close", vf.compute(table, {"c": "$close"}, fill_na=1.0).column("c"))
        out["w_sorting"] = digest_table(vf.weights.sorting(fac, "f"))
        out["w_direct"] = digest_table(vf.weights.direct_exposure(fac, "f", method="rank"))
        out["w_event"] = digest_table(vf.weights.event_driven(fac, "sig", "close"))
    return out


def main():
    for name, table in cases().items():
        for key, value in run(table).items():
            print(f"{name}\t{key}\t{value}")


if __name__ == "__main__":
    main()
