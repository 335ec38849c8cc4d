"""Which test leg is running, for the suites that only the ordinary legs run."""

import os

import pytest

# The checked leg preloads the AddressSanitizer runtime into the interpreter.
UNDER_SANITIZER = "asan" in os.environ.get("LD_PRELOAD", "")

# Heavy suites that exercise little native code of their own (scikit-learn's estimator checks,
# process pools) run in the ordinary legs only, which keeps the checked leg within its time.
ordinary_legs_only = pytest.mark.skipif(
    UNDER_SANITIZER, reason="a heavy suite: the ordinary legs run it, the sanitizer leg does not")
