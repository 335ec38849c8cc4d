"""Shared fixtures and helpers for the test suite."""

import os
import subprocess
import sys
import textwrap

from hypothesis import HealthCheck, settings

settings.register_profile("default", deadline=None, suppress_health_check=[HealthCheck.too_slow])
settings.register_profile("thorough", deadline=None, max_examples=2000,
                          suppress_health_check=[HealthCheck.too_slow])
settings.load_profile(os.environ.get("HYPOTHESIS_PROFILE", "default"))


def run_with_one_worker(code: str) -> str:
    """Runs Python code in a fresh interpreter pinned to one CPU, so the worker pool has exactly
    one worker; returns its standard output. The code must print its result."""
    prelude = "import os\nos.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})\n"
    done = subprocess.run([sys.executable, "-c", prelude + textwrap.dedent(code)],
                          capture_output=True, text=True, env=os.environ.copy())
    assert done.returncode == 0, done.stderr
    return done.stdout
