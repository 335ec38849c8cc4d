"""An Encoder's learned codes survive pickling: encode in one place, decode in another.

Run with ``./dev run python3 examples/encoder_pickle.py``.
"""

import copy
import pickle
from pathlib import Path

import pandas as pd

from dataport import Encoder
from lacuna import MNAR

iris = pd.read_csv(Path(__file__).resolve().parent / "data" / "iris.csv")

encoder = Encoder()
codes, text_columns = encoder.encode(iris)
amputed = MNAR(mode="MIN", random_seed=5)(codes, 0.25)

# Save the encoder with the amputed codes, e.g. between the steps of a benchmark pipeline ...
saved = pickle.dumps((encoder, amputed))
print(f"pickled encoder and table: {len(saved):,} bytes; the encoder's own state "
      f"{len(encoder.__getstate__())} bytes")

# ... and decode later, in another process, with the restored encoder.
restored_encoder, restored_codes = pickle.loads(saved)
decoded = restored_encoder.decode(restored_codes)
assert decoded.equals(encoder.decode(amputed))
assert copy.deepcopy(encoder).decode(amputed).equals(decoded)

species = decoded["species"]
print(f"species after the round trip: {species.isna().sum()} missing, "
      f"{sorted(species.dropna().unique())} kept as text")
print(decoded.iloc[::30].to_string())
