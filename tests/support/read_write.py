"""What the tests of reading and writing tables share: small tables, one Encoder's round trip,
cells as bits, and stand-ins that are read one subscription per cell."""

import numpy as np
import pandas as pd
from dataport import Encoder

from support.state_bytes import encoding_of

UNSUPPORTED = "Unsupported type: '{}'. Supported types are: numpy.ndarray, pandas.DataFrame"
UNEXPECTED = "unexpected failure of a Python call: "


def column(*cells):
    """A one-column object array."""
    out = np.empty((len(cells), 1), dtype=object)
    for i, cell in enumerate(cells):
        out[i, 0] = cell
    return out


def round_trip(table):
    """(encoded table, text columns, decoded table, encoding) of one Encoder."""
    enc = Encoder()
    encoded, text_columns = enc.encode(table)
    return encoded, text_columns, enc.decode(encoded), encoding_of(enc)


def bits(a):
    """The float64 cells of an array as their bit patterns, so NaN payloads and -0.0 count."""
    return np.ascontiguousarray(np.asarray(a, dtype=np.float64)).view(np.uint64)


def same_cells(x, y):
    """Equal tables of the same kind, NaN equal to NaN, a float never equal to a text."""
    if isinstance(x, pd.DataFrame):
        return isinstance(y, pd.DataFrame) and x.equals(y)
    return x.dtype == y.dtype and pd.DataFrame(x).equals(pd.DataFrame(y))


def as_slow(a):
    """A duck-typed stand-in for an array: named ndarray, so it is accepted, but read through
    one subscription per cell."""
    class ndarray:  # noqa: N801
        shape = a.shape

        def __getitem__(self, key):
            return a[key]
    return ndarray()


def as_slow_frame(df):
    """A duck-typed DataFrame whose values are read through subscription."""
    class DataFrame:
        columns = df.columns
        shape = df.shape
        values = as_slow(df.values)
    return DataFrame()
