"""Settings for the whole test suite: the Hypothesis profiles. What tests share by name lives in
support/.

Every profile but "fuzz" is derandomized: a property draws the same examples on every run (its
seed comes from the test's own code), so `./dev test` and CI pass or fail alike each time, and
keeps no example database. `./dev fuzz` loads "fuzz", which draws fresh ones."""

import os

from hypothesis import HealthCheck, settings

_COMMON = dict(deadline=None, suppress_health_check=[HealthCheck.too_slow], print_blob=True)
settings.register_profile("default", derandomize=True, database=None, **_COMMON)
settings.register_profile("thorough", derandomize=True, database=None, max_examples=2000,
                          **_COMMON)
settings.register_profile("fuzz", derandomize=False, database=None, **_COMMON)
settings.load_profile(os.environ.get("HYPOTHESIS_PROFILE", "default"))


def pytest_report_header(config):
    # Which files the run tests: a build tree's, or an installed distribution's.
    import lacuna
    import lacuna_kit

    return [f"lacuna: {lacuna.__file__}", f"lacuna_kit: {lacuna_kit.__file__}"]
