"""Progress of a call on a Dask collection: its passes as one computation to Dask's diagnostics.

A call plans its cut from several passes over the partitions, each one Dask computation decided
on the client from the one before. Left to themselves, Dask's local diagnostics (a
``dask.diagnostics.ProgressBar``, a ``Profiler``, any ``dask.callbacks.Callback``) would see each
pass as a computation of its own: a bar per pass. Inside ``calling``, every pass goes through
``compute`` and the callbacks see the call as one computation instead: started once, with the
tasks of every pass counted (the total grows as each pass is known, since a pass is decided by
the one before), and finished once.

- Local schedulers: the callbacks active when the call starts (and ``progress``'s bar) get the
  local scheduler's own events of every pass, through a relay given to each pass as its only
  callback; a pass's scheduler state is shown to them with the tasks finished by the earlier
  passes counted in its ``"finished"``.
- A distributed client (the scheduler ``dask.compute`` would use): local callbacks never run
  there, so only ``progress``'s bar is fed, from the futures of each pass as their results
  arrive (a pass's tasks are then its tasks per partition).

Without ``progress`` and with no callback active, a pass is a plain ``dask.compute``.
"""

from __future__ import annotations

import contextlib
from collections.abc import Callable, Hashable, Iterator, Mapping, Set
from contextvars import ContextVar
from typing import Any

import numpy as np

__all__ = ["calling", "check_progress", "compute"]

Hooks = tuple[Callable[..., Any] | None, ...]  # (start, start_state, pretask, posttask, finish)


def check_progress(progress: Any) -> None:
    """``progress`` is True, False or a ``dask.callbacks.Callback``."""
    if isinstance(progress, (bool, np.bool_)):
        return
    try:
        from dask.callbacks import Callback
    except ImportError:  # no Dask, so no callback either
        callbacks: tuple[type, ...] = ()
    else:
        callbacks = (Callback,)
    if not isinstance(progress, callbacks):
        raise TypeError("progress must be True, False or a dask.callbacks.Callback (such as "
                        f"dask.diagnostics.ProgressBar(...)); got {progress!r}")


class _Finished(Set[Hashable]):
    """The tasks finished so far in the call: the earlier passes' (each key tagged with its
    pass, since a task that reads a partition comes back in every pass) and the running
    pass's own set, live."""

    def __init__(self, before: frozenset[Hashable], current: Set[Hashable]) -> None:
        self._before = before
        self._current = current

    def __contains__(self, key: object) -> bool:
        return key in self._current or key in self._before

    def __iter__(self) -> Iterator[Hashable]:
        yield from self._before
        yield from self._current

    def __len__(self) -> int:
        return len(self._before) + len(self._current)


class _State(Mapping[str, Any]):
    """A pass's scheduler state as the call's: live, its ``"finished"`` counting the earlier
    passes' tasks too."""

    def __init__(self, state: Mapping[str, Any], before: frozenset[Hashable]) -> None:
        self._state = state
        self._before = before

    def __getitem__(self, name: str) -> Any:
        value = self._state[name]
        return _Finished(self._before, value) if name == "finished" else value

    def __iter__(self) -> Iterator[str]:
        return iter(self._state)

    def __len__(self) -> int:
        return len(self._state)


class _Relay:
    """The passes of one call as one computation to ``targets`` (callbacks as Dask's tuples):
    ``start`` on the first pass only, every pass's states and tasks, ``finish`` when the call
    ends (or when a pass fails)."""

    def __init__(self, targets: list[Hooks], client: Any) -> None:
        self.targets = targets
        self.client = client
        self.passes = 0
        self.before: frozenset[Hashable] = frozenset()
        self.view: _State | None = None
        self.last: tuple[Any, _State] | None = None
        self.started = self.ended = False

    def _each(self, hook: int, *args: Any) -> None:
        for target in self.targets:
            call = target[hook]
            if call is not None:
                call(*args)

    def start(self, dsk: Any) -> None:
        if not self.started:
            self.started = True
            self._each(0, dsk)

    def start_state(self, dsk: Any, state: Mapping[str, Any]) -> None:
        self.view = _State(state, self.before)
        self._each(1, dsk, self.view)

    def pretask(self, key: Hashable, dsk: Any, state: Mapping[str, Any]) -> None:
        self._each(2, key, dsk, self.view)

    def posttask(self, key: Hashable, result: Any, dsk: Any, state: Mapping[str, Any],
                 worker: Any) -> None:
        self._each(3, key, result, dsk, self.view, worker)

    def finish(self, dsk: Any, state: Mapping[str, Any], errored: bool) -> None:
        view = self.view if self.view is not None else _State(state, self.before)
        self.view = None
        self.passes += 1
        self.before = self.before | {(self.passes, key) for key in state.get("finished", ())}
        if errored:
            self.end(dsk, view, True)
        else:
            self.last = dsk, view

    def end(self, dsk: Any, view: Any, errored: bool) -> None:
        if self.started and not self.ended:
            self.ended = True
            self._each(4, dsk, view, errored)

    def close(self, errored: bool) -> None:
        """The call is over: the targets' one ``finish``."""
        if self.last is not None:
            self.end(*self.last, errored)
        else:
            self.end({}, _State({}, self.before), errored)

    def compute(self, tasks: tuple[Any, ...]) -> list[Any]:
        import dask

        if self.client is None:
            hooks = (self.start, self.start_state, self.pretask, self.posttask, self.finish)
            return list(dask.compute(*tasks, callbacks=[hooks]))
        return self._distributed(tasks)

    def _distributed(self, tasks: tuple[Any, ...]) -> list[Any]:
        """A pass on the client's cluster, its futures told to the targets as the local
        scheduler tells its tasks."""
        from distributed import as_completed

        futures = self.client.compute(list(tasks))
        keys = [future.key for future in futures]
        dsk = dict.fromkeys(keys)
        state: dict[str, Any] = {"ready": set(), "waiting": set(), "running": set(keys),
                                 "finished": set(), "cache": {}}
        self.start(dsk)
        self.start_state(dsk, state)
        try:
            for key in keys:
                self.pretask(key, dsk, state)
            for future in as_completed(futures):
                state["running"].discard(future.key)
                state["finished"].add(future.key)
                self.posttask(future.key, None, dsk, state, None)
            found = list(self.client.gather(futures))
        except BaseException:
            self.finish(dsk, state, True)
            raise
        self.finish(dsk, state, False)
        return found


_current: ContextVar[_Relay | None] = ContextVar("lacuna_kit_progress", default=None)


def _client() -> Any:
    """The distributed client that ``dask.compute`` would run on, or None (a local scheduler)."""
    from dask.base import get_scheduler

    get = get_scheduler()
    owner = getattr(get, "__self__", None)
    return owner if type(owner).__module__.split(".")[0] == "distributed" else None


def _relay(progress: Any) -> _Relay | None:
    from dask.callbacks import Callback, normalize_callback

    client = _client()
    targets = [] if client is not None else list(Callback.active)
    if isinstance(progress, Callback):
        targets.append(normalize_callback(progress))
    elif progress:
        from dask.diagnostics import ProgressBar

        # One bar for the call: none more when one is active already.
        if not any(isinstance(getattr(hooks[0], "__self__", None), ProgressBar)
                   for hooks in targets):
            targets.append(normalize_callback(ProgressBar()))
    return _Relay(targets, client) if targets else None


@contextlib.contextmanager
def calling(progress: Any, lazy: bool) -> Iterator[None]:
    """The passes of a call (on a Dask collection when ``lazy``) as one computation to the
    active callbacks and ``progress``'s bar; a call made inside another joins it."""
    check_progress(progress)
    relay = _relay(progress) if lazy and _current.get() is None else None
    if relay is None:
        yield
        return
    token = _current.set(relay)
    failed = True
    try:
        yield
        failed = False
    finally:
        _current.reset(token)
        relay.close(failed)


def compute(*tasks: Any) -> list[Any]:
    """One pass: the results of ``tasks`` (Dask collections or delayed values), in order."""
    relay = _current.get()
    if relay is None:
        import dask

        return list(dask.compute(*tasks))
    return relay.compute(tasks)
