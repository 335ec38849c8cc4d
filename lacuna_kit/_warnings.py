"""The kit's own warning class."""

from __future__ import annotations

__all__ = ["ShortfallWarning"]


class ShortfallWarning(UserWarning):
    """Fewer cells were removed than were asked for.

    The message names both numbers and the reason: the cap ``max_missing_per_column`` lowered
    the rate, BLOB blobs overlapped, or no eligible cell (or candidate row) was left.
    """
