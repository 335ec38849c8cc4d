"""Controlled missingness for everyday tables.

``ampute(data, missing_rate, mechanism="MNAR", ...)`` removes cells from a NumPy array, a pandas
DataFrame or Series, or a polars DataFrame by a known mechanism (MNAR, MAR or MCAR) and gives
back the same kind of container with each column's own missing value in the removed cells,
its index, labels and dtypes kept. A scalar rate over a table works exactly as the generators of
the ``lacuna`` module; a mapping ``{column: rate}`` (or ``columns=[...]``) removes an exact share
of each listed column.

``plan(data, missing_rate, ...)`` tells what ``ampute`` would remove (cells per column, MAR's
drivers) without removing anything. ``ampute`` and ``plan`` also take a 2-D Dask array or a Dask
DataFrame (with the dask extra installed: ``pip install '.[dask]'`` in a clone, or
``pip install 'dist/<the wheel>.whl[dask]'``): the plan is computed from passes over the
partitions and the result stays lazy, cell for cell the single-machine result.

``patterns=[{"incomplete": [...], "freq": ..., "mechanism": ...}, ...]`` in ``ampute`` and
``plan`` is multivariate amputation by response patterns with exact counts; the helpers
``single_column_patterns``, ``all_but_patterns`` and ``monotone_patterns`` build the usual
pattern lists.

After amputating, ``plot_mechanism`` shows the removed values against the kept ones column by
column, and ``little_mcar_test`` is Little's chi-square test of MCAR.

``missing_patterns(data, mask=...)`` is the pattern table of a result (which sets of columns
went missing together, in how many rows); ``plot_pattern``, ``plot_rates``,
``plot_missing_patterns`` and ``plot_nullity_correlation`` draw what went missing (with
matplotlib installed).

``ShortfallWarning`` tells when fewer cells than requested could be removed;
``MechanismWarning`` when a column's cells could not follow the mechanism asked for (all its
scores equal, or no usable driver);
``get_num_threads``, ``set_num_threads`` and ``thread_limit`` read and cap the threads of the
native work (also through ``LACUNA_NUM_THREADS`` and threadpoolctl);
``PanicException`` is the one class of the library's internal faults (it derives from
``BaseException``).
"""

from __future__ import annotations

from pkgutil import extend_path
from typing import TYPE_CHECKING, Any

# A build tree may hold the native module in a lacuna_kit folder of its own; this lets
# ``lacuna_kit._native`` be found there when the package itself is imported from a checkout.
__path__ = extend_path(__path__, __name__)

from ._api import ampute  # noqa: E402
from ._inspect import Plan, plan  # noqa: E402
from ._little import LittleResult, little_mcar_test  # noqa: E402
from ._mechanism import plot_mechanism  # noqa: E402
from ._version import __version__  # noqa: E402
from ._patterns import PatternCount, all_but_patterns, monotone_patterns, single_column_patterns  # noqa: E402
from ._diagnose import missing_patterns  # noqa: E402
from ._plot import plot_pattern, plot_rates  # noqa: E402
from ._plot_diagnose import plot_missing_patterns, plot_nullity_correlation  # noqa: E402
from ._threads import get_num_threads, set_num_threads, thread_limit  # noqa: E402
from ._threads import _register_with_threadpoolctl  # noqa: E402
from ._warnings import MechanismWarning, ShortfallWarning  # noqa: E402

if TYPE_CHECKING:
    from ._amputer import Amputer
    from ._native import PanicException

__all__ = ["Amputer", "LittleResult", "MechanismWarning", "PanicException", "PatternCount", "Plan",
           "ShortfallWarning", "all_but_patterns", "ampute", "get_num_threads", "little_mcar_test",
           "missing_patterns", "monotone_patterns", "plan", "plot_mechanism",
           "plot_missing_patterns", "plot_nullity_correlation", "plot_pattern", "plot_rates",
           "set_num_threads", "single_column_patterns", "thread_limit"]

_register_with_threadpoolctl()


def __getattr__(name: str) -> Any:
    # PanicException is the native module's own class (one class for the whole library); it is
    # looked up on first use so that importing the kit stays cheap.
    if name == "PanicException":
        from ._native import PanicException

        return PanicException
    if name == "Amputer":
        # Amputer needs scikit-learn, an optional dependency: imported on first use only.
        from ._amputer import Amputer

        return Amputer
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
