"""Benchmark cases for dataport."""

TITLE = "dataport"


def cases():
    return []
