"""The type stubs (.pyi) agree with the installed package: mypy's stubtest compares every
name, signature and default of the stubs with what the modules hold at run time, so a
signature changed in the code and not in its stub fails here."""

import subprocess
import sys
from pathlib import Path

import pytest

pytest.importorskip("mypy", reason="the stub check needs mypy (in the 'test' extra)")

ROOT = Path(__file__).resolve().parents[2]


def test_stubs_match_the_package(tmp_path):
    proc = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "vorel_factor",
         "--mypy-config-file", str(ROOT / "pyproject.toml"),
         "--allowlist", str(ROOT / "tests" / "python" / "stubtest_allowlist.txt")],
        capture_output=True, text=True, cwd=tmp_path, timeout=600)
    assert proc.returncode == 0, proc.stdout + proc.stderr
