"""Inputs the compute fuzzer (tests/fuzz/compute_fuzz.py, run by scripts/fuzz.sh) once found
faults with, replayed through the same check: regressions/compute holds inputs of the compute
check alone (from before the target covered the other entry points), regressions/entries
inputs of the whole target, whose first byte picks the entry point."""

from __future__ import annotations

import importlib.util
from pathlib import Path

import pytest

FUZZ = Path(__file__).resolve().parents[1] / "fuzz"
module_spec = importlib.util.spec_from_file_location("compute_fuzz", FUZZ / "compute_fuzz.py")
compute_fuzz = importlib.util.module_from_spec(module_spec)
module_spec.loader.exec_module(compute_fuzz)

KEPT = FUZZ / "regressions" / "compute"
INPUTS = sorted(KEPT.glob("*"))
KEPT_ENTRIES = FUZZ / "regressions" / "entries"
ENTRIES = sorted(KEPT_ENTRIES.glob("*"))


@pytest.mark.parametrize("folder, inputs", [(KEPT, INPUTS), (KEPT_ENTRIES, ENTRIES)],
                         ids=["compute", "entries"])
def test_kept_inputs_are_there(folder, inputs):
    # A missing or emptied folder would otherwise leave its replay below with nothing to run.
    assert inputs, f"no kept inputs in {folder}"


@pytest.mark.parametrize("path", INPUTS, ids=[p.name for p in INPUTS])
def test_fuzz_finding_stays_fixed(path):
    compute_fuzz.check_compute(path.read_bytes())


@pytest.mark.parametrize("path", ENTRIES, ids=[p.name for p in ENTRIES])
def test_entry_point_finding_stays_fixed(path):
    compute_fuzz.check_one(path.read_bytes())


def test_random_inputs_hold():
    # A short deterministic run of the same check, so the target itself stays working.
    import random

    rng = random.Random(18)
    for _ in range(200):
        compute_fuzz.check_one(bytes(rng.randrange(256) for _ in range(rng.randrange(8, 200))))
