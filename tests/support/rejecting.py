"""Protected draws with chosen stream values rejected, for the passes that carry a rejection
from block to block (lacuna_kit._plan, in memory and on Dask).

A value is rejected when its product with the column count falls in draw_below's sliver, with
odds near 2**-60: no seed shows it. ``rejecting(monkeypatch, values)`` gives lacuna_kit._plan a
native module whose protected draws count the listed value indices as rejected: a draw that meets
one takes the next value, exactly as the native routine does (which the native tests check with
scripted words), and every other function is the real one."""

from __future__ import annotations

from collections.abc import Iterable
from types import SimpleNamespace
from typing import Any

import numpy as np

from lacuna_kit import _native, _plan


class RejectingNative:
    def __init__(self, rejected: Iterable[int]) -> None:
        self.rejected = set(int(r) for r in rejected)

    def __getattr__(self, name: str) -> Any:
        return getattr(_native, name)

    def protected_columns(self, seed: int, cols: int, row_offset: int, rows: int,
                          stream_offset: int = 0) -> SimpleNamespace:
        value, extra, columns = row_offset + stream_offset, 0, []
        for _ in range(rows):
            while value in self.rejected:
                value, extra = value + 1, extra + 1
            # The draw of value v alone: the plain routine from row v with nothing before it.
            columns.append(int(_native.protected_columns(seed, cols, value, 1).columns[0]))
            value += 1
        return SimpleNamespace(columns=np.array(columns, dtype=np.uint64), extra=extra)


def rejecting(monkeypatch: Any, values: Iterable[int]) -> RejectingNative:
    fake = RejectingNative(values)
    monkeypatch.setattr(_plan, "_native", fake)
    return fake
