"""The worker pool's threads: how many the library's native work may use, capped at run time.

The pool is one per process, shared by ``lacuna``, ``dataport`` and ``lacuna_kit``, and by default
uses every core the process may run on. A cap comes from the environment variable
``LACUNA_NUM_THREADS`` (read when the first of the three modules is imported), from
``set_num_threads`` or the context manager ``thread_limit``, or from threadpoolctl, which lists
the pool as ``user_api="lacuna"`` (``threadpool_limits(1, user_api="lacuna")``). The number of
threads changes only the time a call takes, never its cells.
"""

from __future__ import annotations

import importlib.util
import operator
from collections.abc import Iterator
from contextlib import contextmanager
from typing import Any

from . import _native

__all__ = ["get_num_threads", "set_num_threads", "thread_limit"]


def get_num_threads() -> int:
    """The threads that the library's native work may use now, the calling one included: the
    cores the process may run on, or fewer under a cap."""
    return int(_native.thread_limit())


def _checked(n: int | None) -> int:
    if n is None:
        return 0
    if isinstance(n, bool):
        raise TypeError("the number of threads must be an int >= 1 or None; got a bool")
    try:
        value = operator.index(n)
    except TypeError:
        raise TypeError(f"the number of threads must be an int >= 1 or None; got "
                        f"{type(n).__name__} {n!r}") from None
    if value < 1:
        raise ValueError(f"the number of threads must be >= 1 (None lifts the cap); got {value}")
    return value


def set_num_threads(n: int | None) -> int | None:
    """Caps the library's native work at ``n`` threads (``None`` lifts the cap) for the whole
    process, and returns the cap held before (``None``: none). A cap above the cores available
    leaves the cores as the limit."""
    value = _checked(n)
    before = int(_native.thread_cap())
    _native.set_thread_cap(value)
    return before or None


@contextmanager
def thread_limit(n: int | None) -> Iterator[int]:
    """Within the ``with`` block the library's native work uses at most ``n`` threads
    (``None``: no cap); the cap held before comes back at its end. Yields the threads available
    in the block.

    >>> with lacuna_kit.thread_limit(1):
    ...     result = lacuna_kit.ampute(x, 0.3, random_state=0)
    """
    before = set_num_threads(n)
    try:
        yield get_num_threads()
    finally:
        _native.set_thread_cap(before or 0)


def _register_with_threadpoolctl() -> None:
    """Lists the pool in threadpoolctl's ``threadpool_info`` and lets ``threadpool_limits`` cap
    it, when threadpoolctl is installed; its controller finds the extension file among the
    loaded libraries by the two C functions that the file exports."""
    if importlib.util.find_spec("threadpoolctl") is None:
        return
    import threadpoolctl  # type: ignore[import-untyped,import-not-found,unused-ignore]

    if not hasattr(threadpoolctl, "register"):  # threadpoolctl before 3.0
        return

    class LacunaController(threadpoolctl.LibController):  # type: ignore[misc,unused-ignore]
        user_api = "lacuna"
        internal_api = "lacuna"
        filename_prefixes = ("_native.",)  # the kit's own name for the extension file
        check_symbols = ("lacuna_get_num_threads", "lacuna_set_num_threads")

        def get_num_threads(self) -> int:
            return int(self.dynlib.lacuna_get_num_threads())

        def set_num_threads(self, num_threads: int) -> Any:
            return self.dynlib.lacuna_set_num_threads(int(num_threads))

        def get_version(self) -> str | None:
            from ._version import __version__

            return __version__

    threadpoolctl.register(LacunaController)
