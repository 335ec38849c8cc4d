"""The documentation site builds from docs/ with no warning, and leaves out no public name of
the modules and no example."""

from __future__ import annotations

import importlib.util
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

import lacuna_kit

ROOT = Path(__file__).resolve().parent.parent
SITE_PACKAGES = ("sphinx", "myst_parser", "pydata_sphinx_theme")


def sphinx_python() -> str | None:
    """The interpreter that builds the site: the docs venv's, which `./dev test` hands to its
    build leg, else this one when it has what the build needs."""
    given = os.environ.get("LACUNA_DOCS_PYTHON")
    if given:
        return given
    if all(importlib.util.find_spec(name) is not None for name in SITE_PACKAGES):
        return sys.executable
    return None


def test_site_builds_without_warnings(tmp_path):
    python = sphinx_python()
    if python is None:
        pytest.skip("Sphinx, myst-parser or pydata-sphinx-theme not importable here: the build "
                    "leg of ./dev test builds the site with the docs venv, as ./dev docs does")
    done = subprocess.run([python, "-m", "sphinx", "-b", "html", "-E", "-W", "--keep-going", "-q",
                           "-d", str(tmp_path / "doctrees"), "docs", str(tmp_path / "html")],
                          cwd=ROOT, capture_output=True, text=True, timeout=900)
    assert done.returncode == 0, done.stderr
    api = (tmp_path / "html" / "api.html").read_text()
    documented = set(re.findall(r'<dt class="sig sig-object py" id="([\w.]+)">', api))
    wanted = {f"lacuna_kit.{name}" for name in lacuna_kit.__all__} | {
        "lacuna.MNAR", "lacuna.MAR", "dataport.Encoder"}
    assert wanted - documented == set(), "public names missing from docs/api.md"


def test_gallery_shows_every_example():
    gallery = (ROOT / "docs" / "gallery.md").read_text()
    included = set(re.findall(r"^```\{literalinclude\} \.\./examples/(\S+)$", gallery, re.M))
    assert included == {path.name for path in (ROOT / "examples").glob("*.py")}
