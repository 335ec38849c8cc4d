"""Benchmark cases for mnar."""

TITLE = "mnar"


def cases():
    return []
