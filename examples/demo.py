"""Amputate a real table with every MNAR mode and show what went missing.

Run with ``./dev demo`` (or ``python examples/demo.py`` after ``pip install .``)."""

from pathlib import Path
import warnings

import numpy as np
import pandas as pd

from dataport import Encoder
from lacuna import MNAR

DATA = Path(__file__).resolve().parent / "data" / "iris.csv"
RATE = 0.2


def show(title, table, original):
    added = table.isna().to_numpy() & ~original.isna().to_numpy()
    rates = " ".join(f"{col}={added[:, i].mean():5.1%}" for i, col in enumerate(table.columns))
    print(f"{title:<26} {added.sum():>4} cells  {rates}")


def main():
    iris = pd.read_csv(DATA)
    numeric = iris.drop(columns="species")
    cells = numeric.size
    print(f"Fisher's iris: {len(iris)} rows; numeric part {numeric.shape[1]} columns, {cells} cells")
    print(f"target: missing_rate {RATE} -> {int(np.ceil(cells * RATE))} cells per call\n")

    for generator in [MNAR(mode="MAX", random_seed=7), MNAR(mode="MIN", random_seed=7),
                      MNAR(mean=0.5, variance=0.2, random_seed=7),
                      MNAR(mode="BLOCK", block_size=(0.5, 0.1), random_seed=7),
                      MNAR(mode="BLOB", n_blobs=3, random_seed=7)]:
        show(repr(generator), generator(numeric, RATE), numeric)
    print("(blobs may overlap, and a cell in two blobs counts twice towards the target)")

    # MAX removes each column's largest values: compare the means before and after.
    amputed = MNAR(mode="MAX", random_seed=7)(numeric, RATE)
    print("\nmeans before / after MAX:",
          ", ".join(f"{c} {numeric[c].mean():.2f}/{amputed[c].mean():.2f}" for c in numeric.columns))

    # Text columns: encode to codes, amputate, decode the codes back to texts.
    encoder = Encoder()
    codes, text_columns = encoder.encode(iris)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the rate is within limits; nothing to warn about here
        amputed_codes = MNAR(mode="BLOB", n_blobs=4, random_seed=11)(codes, RATE)
    restored = encoder.decode(amputed_codes)
    print(f"\nwith the species column (text column indices {text_columns}):")
    show("BLOB on encoded table", restored, iris)
    print(restored.sample(6, random_state=1).to_string())


if __name__ == "__main__":
    main()
