"""The type stubs installed beside the module agree with the built modules, and the examples
type-check strictly against them."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

import lacuna

ROOT = Path(__file__).resolve().parent.parent
BUILT = Path(lacuna.__file__).resolve().parent



@pytest.fixture
def mypy():
    pytest.importorskip("mypy", reason="mypy is not installed for this interpreter; "
                                       "the leg with Debian's Python runs these checks")


def mypy_run(*args, cwd):
    env = os.environ.copy()
    env["MYPYPATH"] = str(BUILT)
    return subprocess.run([sys.executable, "-m", *args], capture_output=True, text=True, cwd=cwd,
                          env=env, timeout=600)


def test_stubs_sit_beside_the_module():
    assert (BUILT / "lacuna.pyi").is_file() and (BUILT / "dataport.pyi").is_file()


def test_install_puts_the_stubs_where_type_checkers_look(tmp_path):
    build = BUILT.parent
    if not (build / "cmake_install.cmake").is_file():
        pytest.skip("the modules do not come from a development build")
    subprocess.run(["cmake", "--install", str(build), "--prefix", str(tmp_path)], check=True,
                   capture_output=True)
    for module in ("lacuna", "dataport"):
        source = (ROOT / "stubs" / f"{module}.pyi").read_bytes()
        # Beside the module file, and as a stub-only package, which is where mypy looks.
        assert (tmp_path / f"{module}.pyi").read_bytes() == source
        assert (tmp_path / f"{module}-stubs" / "__init__.pyi").read_bytes() == source
    assert sorted(p.name.split(".")[0] for p in tmp_path.glob("*.so")) == ["dataport", "lacuna"]


def test_stubtest_finds_the_stubs_consistent(mypy):
    # Run beside the built module: the checkout's dataport/ folder would shadow the module.
    done = mypy_run("mypy.stubtest", "--mypy-config-file", str(ROOT / "pyproject.toml"),
                    "lacuna", "dataport", cwd=BUILT)
    assert done.returncode == 0, done.stdout + done.stderr


@pytest.mark.once
def test_examples_type_check_strictly(mypy):
    examples = sorted(str(p) for p in (ROOT / "examples").glob("*.py"))
    done = mypy_run("mypy", "--config-file", str(ROOT / "pyproject.toml"), "--strict",
                    "--no-incremental", *examples, cwd=BUILT)
    assert done.returncode == 0, done.stdout + done.stderr


@pytest.mark.once
def test_the_kit_type_checks_strictly_and_its_native_stub_matches(mypy):
    # From the build's folder, where lacuna_kit sits with its native module, py.typed and stub.
    done = mypy_run("mypy", "--config-file", str(ROOT / "pyproject.toml"), "--strict",
                    "--no-incremental", "-p", "lacuna_kit", cwd=BUILT)
    assert done.returncode == 0, done.stdout + done.stderr
    done = mypy_run("mypy.stubtest", "--mypy-config-file", str(ROOT / "pyproject.toml"),
                    "lacuna_kit._native", cwd=BUILT)
    assert done.returncode == 0, done.stdout + done.stderr
