"""Settings for the whole test suite: the Hypothesis profiles, and the Dask cluster of the Dask
tests. What tests share by name lives in support/.

Every profile but "fuzz" is derandomized: a property draws the same examples on every run (its
seed comes from the test's own code), so `./dev test` and CI pass or fail alike each time, and
keeps no example database. `./dev fuzz` loads "fuzz", which draws fresh ones."""

import os

import pytest
from hypothesis import HealthCheck, settings

_COMMON = dict(deadline=None, suppress_health_check=[HealthCheck.too_slow], print_blob=True)
settings.register_profile("default", derandomize=True, database=None, **_COMMON)
settings.register_profile("thorough", derandomize=True, database=None, max_examples=2000,
                          **_COMMON)
settings.register_profile("fuzz", derandomize=False, database=None, **_COMMON)
settings.load_profile(os.environ.get("HYPOTHESIS_PROFILE", "default"))


# Tests marked `once` check what the sources and the compiled core decide, not what the
# interpreter or the installed NumPy and pandas do: the examples and guide blocks, the strict type
# checks, the long comparisons with plain transcriptions. A leg that adds only another interpreter
# version of the same wheel, or another set of packages under the same sanitizers, skips them
# (LACUNA_TESTS_ONCE=skip, set by ./dev), since the build's legs and the newest wheel's run them.
def pytest_configure(config):
    config.addinivalue_line("markers", "once: run in the legs that test the sources and the build, "
                                       "skipped in legs that add only an interpreter version")


def pytest_collection_modifyitems(config, items):
    if os.environ.get("LACUNA_TESTS_ONCE") != "skip":
        return
    skip = pytest.mark.skip(reason="run once per build: the build's legs and the newest wheel's")
    for item in items:
        if item.get_closest_marker("once") is not None:
            item.add_marker(skip)


def pytest_report_header(config):
    # Which files the run tests: a build tree's, or an installed distribution's.
    import lacuna
    import lacuna_kit

    return [f"lacuna: {lacuna.__file__}", f"lacuna_kit: {lacuna_kit.__file__}"]


@pytest.fixture(scope="module")
def dask_client():
    """A two-process LocalCluster and its client for one module of Dask tests (each module its
    own, closed when the module ends, so that no later test runs beside its workers)."""
    distributed = pytest.importorskip("distributed", reason="distributed is not installed (the dask extra: pip install '.[dask]' in a clone, or pip install 'dist/<the wheel>.whl[dask]')")
    with distributed.LocalCluster(n_workers=2, processes=True, threads_per_worker=1,
                                  dashboard_address=":0", memory_limit="1GiB") as cluster, \
            distributed.Client(cluster) as client:
        yield client
