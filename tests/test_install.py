"""An installed distribution (a wheel, or `pip install .`): the modules imported are its own files,
its version is the package's, and the oneTBB that the module runs on is the copy it carries.
In a build tree, where no distribution is installed, these skip."""

import importlib
import importlib.metadata
import subprocess
import sys
from pathlib import Path

import pytest

import lacuna_kit

ROOT = Path(__file__).resolve().parent.parent


@pytest.fixture(scope="module")
def dist():
    try:
        found = importlib.metadata.distribution("lacuna")
    except importlib.metadata.PackageNotFoundError:
        pytest.skip("lacuna is not installed as a distribution here (a build tree)")
    return found


def installed_files(dist):
    return {Path(dist.locate_file(f)).resolve() for f in dist.files or ()}


def test_version_is_the_distributions(dist):
    assert lacuna_kit.__version__ == dist.version == importlib.metadata.version("lacuna")


def test_every_module_is_the_installed_file(dist):
    # A checkout's lacuna_kit/ folder earlier on sys.path would shadow the installed package and
    # test the wrong files.
    files = installed_files(dist)
    for name in ("lacuna", "dataport", "lacuna_kit", "lacuna_kit._native", "lacuna_kit._api"):
        module = importlib.import_module(name)
        assert Path(module.__file__).resolve() in files, f"{name} comes from {module.__file__}"


def test_the_distribution_carries_the_stubs_and_the_typed_kit(dist):
    files = {f.as_posix(): f for f in dist.files or ()}
    for module in ("lacuna", "dataport"):
        source = (ROOT / "stubs" / f"{module}.pyi").read_bytes()
        # Beside the module file, and as a stub-only package, which is where mypy looks.
        for name in (f"{module}.pyi", f"{module}-stubs/__init__.pyi"):
            assert name in files, f"{name} missing"
            assert Path(dist.locate_file(files[name])).read_bytes() == source, name
    assert "lacuna_kit/py.typed" in files
    assert "lacuna_kit/_native.pyi" in files


def test_the_module_runs_on_the_onetbb_it_carries(dist):
    # In a fresh interpreter: load the module, run a call through the worker pool, then list the
    # oneTBB libraries mapped into the process.
    script = """
import numpy as np, lacuna
lacuna.MNAR(mode="MAX", random_seed=1)(np.arange(4000.0).reshape(1000, 4), 0.3)
print("\\n".join(sorted({line.split()[-1] for line in open("/proc/self/maps") if "libtbb" in line})))
"""
    done = subprocess.run([sys.executable, "-P", "-c", script], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    loaded = [Path(p).resolve() for p in done.stdout.split()]
    assert len(loaded) == 1, loaded
    assert loaded[0] in installed_files(dist), f"oneTBB loaded from {loaded[0]}, outside the install"


def test_a_wheel_keeps_the_manylinux_tag_the_readme_promises(dist):
    # A newer C library or C++ runtime symbol (a libstdc++ 12 condition_variable::wait, say)
    # raises the tag that auditwheel gives, and with it the systems the wheel installs on.
    wheel = dist.read_text("WHEEL")
    if wheel is None:
        pytest.skip("installed from source, not from a wheel")
    tags = [line.split(":", 1)[1].strip() for line in wheel.splitlines() if line.startswith("Tag:")]
    platforms = {tag.rsplit("-", 1)[1] for tag in tags}
    assert platforms == {"manylinux_2_34_x86_64"}, tags
