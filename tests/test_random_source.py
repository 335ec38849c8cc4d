"""The native unit tests (the random source's, which reach the C++ stream directly, and those of
the long steps that must answer a stop); this runs them when the development build placed them
beside the modules."""

import subprocess
from pathlib import Path

import lacuna
import pytest

NATIVE_TESTS = Path(lacuna.__file__).with_name("native_tests")


@pytest.mark.skipif(not NATIVE_TESTS.exists(), reason="native tests are built by ./dev only")
def test_native_random_source_units():
    done = subprocess.run([str(NATIVE_TESTS)], capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stdout.strip().endswith("0 failed")
