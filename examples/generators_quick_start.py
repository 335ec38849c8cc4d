"""The exact generators beneath lacuna_kit: amputate a DataFrame by MNAR and MAR, text column
included, and read it back.

Run with ``./dev run python3 examples/generators_quick_start.py`` (or plain ``python`` after
``pip install .``).
"""

from pathlib import Path

import pandas as pd

from dataport import Encoder
from lacuna import MAR, MNAR

# Fisher's iris: 150 flowers, four measurements in cm and the species as text.
iris = pd.read_csv(Path(__file__).resolve().parent / "data" / "iris.csv")
measurements = iris.drop(columns="species")

# A generator is configured once, then called as generator(table, missing_rate). It returns a
# new table of the same kind; the input stays as it was.
amputed = MNAR(mode="MAX", random_seed=7)(measurements, 0.2)  # each column loses its largest values
print("MNAR MAX, missing rate per column:")
print(amputed.isna().mean().to_string())
print("means before / after:", measurements.mean().round(2).tolist(), amputed.mean().round(2).tolist())

# MAR: randomly chosen columns (here one) lose their cells in the rows where the column that
# correlates best with each holds its largest values.
amputed = MAR(mode="MAX", random_seed=7)(measurements, 0.2)
print("\nMAR MAX, missing rate per column:")
print(amputed.isna().mean().to_string())

# Text columns: encode them to codes, amputate the numbers, decode the codes back to texts.
encoder = Encoder()
codes, text_columns = encoder.encode(iris)  # species -> 0.0, 1.0, 2.0 (byte order of the names)
print(f"\ntext columns: {text_columns}")
restored = encoder.decode(MNAR(mode="BLOB", random_seed=1)(codes, 0.2))
print(restored.head(8).to_string())  # None where a species went missing
restored = encoder.decode(MAR(mode="MIN", random_seed=1)(codes, 0.2))
print("MAR MIN on the encoded table, missing per column:", restored.isna().sum().tolist())

# Same seed, same result; a second call of one object continues its random stream.
first = MNAR(mode="GM", random_seed=3)(measurements, 0.3)
again = MNAR(mode="GM", random_seed=3)(measurements, 0.3)
assert first.equals(again)
