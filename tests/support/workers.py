"""Running code with a worker pool of exactly one worker."""

import os
import subprocess
import sys
import textwrap


def run_with_one_worker(code: str) -> str:
    """Runs Python code in a fresh interpreter pinned to one CPU, so the worker pool has exactly
    one worker; returns its standard output. The code must print its result."""
    prelude = "import os\nos.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})\n"
    done = subprocess.run([sys.executable, "-c", prelude + textwrap.dedent(code)],
                          capture_output=True, text=True, env=os.environ.copy())
    assert done.returncode == 0, done.stderr
    return done.stdout
