"""The README and the guide pages under docs/ tell the truth: their Python examples run as
written, and the calls they quote have the signatures of the code."""

from __future__ import annotations

import importlib.util
import inspect
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

# Sources and the compiled core decide these, not the interpreter (see conftest.py).
pytestmark = pytest.mark.once

ROOT = Path(__file__).resolve().parent.parent
README = (ROOT / "README.md").read_text()
GUIDE = {path.name: path.read_text() for path in sorted((ROOT / "docs").glob("*.md"))}
# The README's examples and those of every guide page.
BLOCKS = [block for text in (README, *GUIDE.values())
          for block in re.findall(r"^```python\n(.*?)^```", text, re.S | re.M)]
IMPORTED = re.compile(r"^(?:from|import)\s+([A-Za-z_]\w*)", re.M)


def importable(module: str) -> bool:
    """Installed is not enough: Debian's SciPy, which scikit-learn imports, refuses the debug
    interpreter."""
    if importlib.util.find_spec(module) is None:
        return False
    done = subprocess.run([sys.executable, "-c", f"import {module}"], capture_output=True)
    return done.returncode == 0


def first_line(block: str) -> str:
    return next(line for line in block.splitlines() if line.strip() and not line.startswith("#"))


@pytest.mark.parametrize("block", BLOCKS, ids=[first_line(b)[:40] for b in BLOCKS])
def test_python_examples_run(block):
    missing = sorted({m for m in IMPORTED.findall(block) if not importable(m)})
    if missing:
        pytest.skip(f"{', '.join(missing)} not importable with this interpreter")
    done = subprocess.run([sys.executable, "-c", block], cwd=ROOT, capture_output=True, text=True,
                          env=os.environ.copy(), timeout=300)
    assert done.returncode == 0, done.stderr


def quoted_call(name: str) -> str:
    """The parameter list that the README and the guide quote for `name(...)` in backticks as
    the whole signature (with its ``*``), not an example call."""
    found = [call for text in (README, *GUIDE.values())
             for call in re.findall(rf"`{re.escape(name)}\((.*?)\)`", text, re.S) if "*" in call]
    assert len(found) == 1, f"the README and the guide should quote {name}(...) once"
    return " ".join(found[0].split())


def plain(function) -> str:
    """A signature as a reader writes it: names and defaults, no annotations."""
    parts: list[str] = []
    for parameter in inspect.signature(function).parameters.values():
        if parameter.kind is parameter.KEYWORD_ONLY and "*" not in parts and not any(
                p.startswith("*") for p in parts):
            parts.append("*")
        default = parameter.default
        shown = "" if default is parameter.empty else "=" + (f'"{default}"' if isinstance(default, str)
                                                            else repr(default))
        parts.append(parameter.name + shown)
    return ", ".join(parts)


def test_quoted_ampute_is_the_code():
    import lacuna_kit

    assert quoted_call("lacuna_kit.ampute") == plain(lacuna_kit.ampute)


def test_quoted_amputer_is_the_code():
    if not importable("sklearn"):
        pytest.skip("sklearn not importable with this interpreter")
    import lacuna_kit

    assert quoted_call("lacuna_kit.Amputer") == plain(lacuna_kit.Amputer)


def test_every_public_name_of_the_kit_is_in_the_readme():
    import lacuna_kit

    for name in lacuna_kit.__all__:
        assert f"`{name}" in README or f"lacuna_kit.{name}" in README, name
