"""matplotlib for the tests of the pictures: skipped where it cannot be imported, drawing on the
Agg backend (files only, no display)."""

import pytest


def agg_pyplot():
    """``matplotlib.pyplot`` on the Agg backend, or a skip of the calling module."""
    matplotlib = pytest.importorskip("matplotlib", exc_type=ImportError,
                                     reason="matplotlib cannot be imported with this interpreter")
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    return plt


@pytest.fixture(autouse=True)
def close_figures():
    """Closes every figure a test drew (autouse in each module that imports it)."""
    yield
    import matplotlib.pyplot as plt

    plt.close("all")
