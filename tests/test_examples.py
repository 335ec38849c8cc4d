"""Every example runs to the end in a fresh interpreter, so none of them rots unnoticed."""

import importlib.util
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

# Sources and the compiled core decide these, not the interpreter (see conftest.py).
pytestmark = pytest.mark.once

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"

# (script, modules it needs beyond lacuna, dataport, NumPy and pandas)
SCRIPTS = [
    ("quick_start.py", []),
    ("generators_quick_start.py", []),
    ("encoder_pickle.py", []),
    ("imputation_benchmark.py", ["sklearn"]),
    ("demo.py", ["sklearn", "matplotlib"]),
    ("imputation_rates.py", ["sklearn", "matplotlib"]),
    ("logistic_shapes.py", ["matplotlib"]),
    ("pattern_table.py", ["matplotlib"]),
    ("series_gaps.py", ["matplotlib"]),
    ("mechanism_check.py", ["matplotlib"]),
    ("diagnostics.py", ["matplotlib"]),
]


def run_example(script, *args):
    return subprocess.run([sys.executable, str(EXAMPLES / script), *args], capture_output=True,
                          text=True, env=os.environ.copy(), timeout=300)


def needs(modules):
    missing = [m for m in modules if not importable(m)]
    if missing:
        pytest.skip(f"{', '.join(missing)} not importable with this interpreter")


def importable(module):
    """Installed is not enough: Debian's SciPy, which scikit-learn imports, refuses the debug
    interpreter."""
    if importlib.util.find_spec(module) is None:
        return False
    try:
        importlib.import_module(module)
    except ImportError:
        return False
    return True


@pytest.mark.parametrize("script, modules", SCRIPTS, ids=[s for s, _ in SCRIPTS])
def test_example_runs(script, modules, tmp_path):
    needs(modules)
    args = {"demo.py": ["--out", str(tmp_path)],
            "imputation_rates.py": ["--small", "--out", str(tmp_path)],
            "logistic_shapes.py": ["--small", "--out", str(tmp_path)],
            "pattern_table.py": ["--small", "--out", str(tmp_path)],
            "series_gaps.py": ["--small", "--out", str(tmp_path)],
            "mechanism_check.py": ["--out", str(tmp_path)],
            "diagnostics.py": ["--out", str(tmp_path)]}.get(script, [])
    done = run_example(script, *args)
    assert done.returncode == 0, done.stderr
    assert "Traceback" not in done.stderr


def test_demo_reports_every_mode_and_writes_its_pictures(tmp_path):
    needs(["sklearn", "matplotlib"])
    done = run_example("demo.py", "--out", str(tmp_path))
    assert done.returncode == 0, done.stderr
    pictures = sorted(p.name for p in tmp_path.iterdir())
    assert pictures == sorted(["mechanisms.png", *(f"{m}_{mode}.png" for m, modes in
                                                    [("mar", ["gm", "max", "min"]),
                                                     ("mnar", ["gm", "max", "min", "block", "blob"])]
                                                    for mode in modes)])
    # The front door comes first: lacuna_kit.ampute on the frame, every family exact but BLOB.
    assert done.stdout.index("lacuna_kit.ampute") < done.stdout.index("lacuna.MAR")
    kit = re.findall(r"^(MCAR|MAR MAX|MNAR \w+|patterns)\s+(\d+)\s+(\d+)\s", done.stdout, re.M)
    assert [name for name, _, _ in kit] == ["MCAR", "MAR MAX", "MNAR MAX", "MNAR LOGISTIC",
                                            "MNAR BLOCK", "MNAR BLOB", "patterns"], done.stdout
    for name, removed, target in kit:
        assert removed == target or (name == "MNAR BLOB" and int(removed) < int(target)), name
    for p in tmp_path.iterdir():
        assert p.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    # Every mode but BLOB meets its target exactly: "removed target" columns are equal.
    counts = re.findall(r"^(MN?AR\[.*?\])\s+(\d+)\s+(\d+)\s", done.stdout, re.M)
    assert len(counts) == 8, done.stdout
    for name, removed, target in counts:
        assert target == "499"
        if not name.startswith("MNAR[Blobs"):
            assert removed == target, name
