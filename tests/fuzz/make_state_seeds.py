"""Writes Encoder states into a folder, one file each, as seeds for the state-reader fuzzer:
real __getstate__() outputs of tables with text columns of many kinds."""

import hashlib
import sys
from pathlib import Path

import numpy as np
import pandas as pd
from dataport import Encoder

TABLES = [
    np.zeros((2, 2)),  # no EncodingInfo: the five-byte state
    np.zeros((2, 2), dtype=np.int32),  # an EncodingInfo without text columns
    pd.DataFrame({"city": ["Oslo", "Bergen", "Oslo"], "n": [1, 2, 3]}),
    pd.DataFrame({"x": ["é", "\U0001f600", "", "nan", "<NA>"], "n": [1, 2, 3, 4, 5],
                  "y": [None, "b", "a", "a", 2]}),
    np.array([["b", 1.5, "NaN"], [float("nan"), -0.0, "x"], ["a\udc80", 1e300, "\x00"]], dtype=object),
    pd.DataFrame({f"c{i}": [f"t{(i * 7 + r) % 13}" for r in range(20)] for i in range(6)}),
    pd.DataFrame({"long": ["w" * 300, "v" * 3000, "u"], "n": [pd.NA, 1, 2]}, dtype=object),
]


def main(folder):
    out = Path(folder)
    out.mkdir(parents=True, exist_ok=True)
    for table in TABLES:
        enc = Encoder()
        enc.encode(table)
        state = enc.__getstate__()
        (out / hashlib.sha1(state).hexdigest()).write_bytes(state)
    print(f"{len(TABLES)} seed states in {out}")


if __name__ == "__main__":
    main(sys.argv[1])
