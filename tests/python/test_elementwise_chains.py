"""Element-wise chains computed in one pass over blocks of rows (arithmetic, comparisons, logic,
`~`, If, unary functions) against the same formulas evaluated node by node, bit for bit: on
values that tell the row functions apart (both signs of NaN and zero, infinities), with every
copy of the vector loops the processor has."""

import os
import subprocess
import sys

import numpy as np
import pyarrow as pa

from vorel_factor import _vorel_factor

NAN = "Log(0 - 1)"  # a NaN scalar
FORMULAS = {
    # Sums and products of both NaNs take one operand's NaN: which one must not depend on
    # whether a step is computed in a chain or alone.
    "sum": "($a + $b) * 1",
    "sum_nan_scalar": f"($a + {NAN}) * 1",
    "scalar_nan_sum": f"({NAN} + $a) * 1",
    "product": f"-($a * {NAN}) / $b",
    "difference": f"($a - {NAN}) * ($b - $a)",
    "extremes": "Greater($a, $b) - Less(-$a, $b)",
    "unary": "Sign($a) + Abs($b) * -$a + Sign(-$b)",
    "compare": "(($a > $b) + ($a >= $b) * 2 + ($a < $b) * 4 + ($a <= $b) * 8) * 1",
    "equal": "(($a == $b) + ($a != $b) * 2) * 1",
    "logic": "(($a > 0) & ($b > 0)) + ($a | $b) * 2 + ~$a * 4 + ~($b < 1) * 8",
    "if_numbers": "If($a > $b, $a * 2, $b - 1) + 0",
    "if_truth": "If($a, $b > 0, $a < 0)",
    "if_mixed": "If(($a > 0) | ($b < 0), $b > 0, $a) * 3",
    "if_scalar": "If($a, 1, -1) * $b",
    "if_top": "If($a > 1, $b, $a)",
    "compare_top": "($a * 2) < ($b - 1)",
    "nested": "If(~($a > 0), Greater($a, $b) * 2, Abs($b - $a)) / (($a == $a) + 1)",
}

SCRIPT = r"""
import hashlib, sys
import numpy as np, pyarrow as pa
import vorel_factor as vf
table = pa.ipc.open_file(sys.argv[1]).read_all()
names = sys.argv[2].split(",")
formulas = dict(zip(names, sys.argv[3:]))
result = vf.compute(table, formulas)
for name in names:
    print(name, hashlib.sha256(result.column(name).to_numpy().tobytes()).hexdigest()[:16])
"""


def values(rng: np.random.Generator, n: int) -> np.ndarray:
    special = np.array([np.nan, -np.nan, 0.0, -0.0, np.inf, -np.inf, 1.0, -1.0, 0.5])
    return np.where(rng.random(n) < 0.5, rng.choice(special, n), rng.normal(size=n))


def make_table() -> pa.Table:
    rng = np.random.default_rng(17)
    symbols, rows = 3, 613  # past two blocks of rows, and a last run that is not a whole vector
    n = symbols * rows
    dates = np.tile(np.arange(rows).astype("datetime64[D]").astype("datetime64[ns]"), symbols)
    return pa.table({
        "dt": pa.array(dates),
        "symbol": np.repeat([f"s{i}" for i in range(symbols)], rows),
        "a": values(rng, n),
        "b": values(rng, n),
    })


def node_by_node(table: pa.Table) -> dict:
    import hashlib
    out = {}
    for name, formula in FORMULAS.items():
        part = _vorel_factor._compute_arrow(table, [formula], [name], None)
        out[name] = hashlib.sha256(part.column(2).to_numpy().tobytes()).hexdigest()[:16]
    return out


def test_chains_give_the_bits_of_node_by_node(tmp_path):
    table = make_table()
    path = tmp_path / "panel.arrow"
    with pa.OSFile(str(path), "wb") as sink, pa.ipc.new_file(sink, table.schema) as writer:
        writer.write_table(table)
    want = node_by_node(table)
    for level in ("", "avx2", "baseline"):
        env = dict(os.environ, VOREL_SIMD=level) if level else dict(os.environ)
        run = subprocess.run(
            [sys.executable, "-c", SCRIPT, str(path), ",".join(FORMULAS), *FORMULAS.values()],
            capture_output=True, text=True, env=env, check=True)
        got = dict(line.split() for line in run.stdout.splitlines())
        differing = [name for name in FORMULAS if got[name] != want[name]]
        assert not differing, f"VOREL_SIMD={level or 'widest'}: {differing}"
