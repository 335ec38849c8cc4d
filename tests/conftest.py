"""Settings for the whole test suite: the Hypothesis profiles. What tests share by name lives in
support/."""

import os

from hypothesis import HealthCheck, settings

settings.register_profile("default", deadline=None, suppress_health_check=[HealthCheck.too_slow])
settings.register_profile("thorough", deadline=None, max_examples=2000,
                          suppress_health_check=[HealthCheck.too_slow])
settings.load_profile(os.environ.get("HYPOTHESIS_PROFILE", "default"))


def pytest_report_header(config):
    # Which files the run tests: a build tree's, or an installed distribution's.
    import lacuna
    import lacuna_kit

    return [f"lacuna: {lacuna.__file__}", f"lacuna_kit: {lacuna_kit.__file__}"]
