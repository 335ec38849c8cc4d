"""The kit's own warning class."""

from __future__ import annotations

__all__ = ["MechanismWarning", "ShortfallWarning"]


class ShortfallWarning(UserWarning):
    """Fewer cells were removed than were asked for.

    The message names both numbers and the reason: the cap ``max_missing_per_column`` lowered
    the rate, BLOB blobs overlapped, or no eligible cell (or candidate row) was left.
    """


class MechanismWarning(UserWarning):
    """The mechanism did something other than its name says for some columns.

    The message names the columns and why: their scores were all equal, so they lost cells
    completely at random (LOGISTIC); or MAR found no usable correlation for them, so the
    fallback column drives them.
    """
