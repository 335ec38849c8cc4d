"""Quick start: amputate a DataFrame as people have them (an index, text, a nullable int column,
dates) and get it back as it was, with missing cells placed by a known mechanism.

Run with ``./dev run python3 examples/quick_start.py`` (or plain ``python`` after ``pip install .``).
"""

import numpy as np
import pandas as pd

import lacuna_kit

rng = np.random.default_rng(0)
n = 1_000
patients = pd.DataFrame(
    {
        "age": pd.array(rng.integers(18, 90, size=n), dtype="Int64"),
        "weight_kg": rng.normal(75, 12, size=n).round(1),
        "blood_type": rng.choice(["A", "B", "AB", "O"], size=n),
        "admitted": pd.Timestamp("2025-01-01") + pd.to_timedelta(rng.integers(0, 365, size=n), unit="D"),
    },
    index=pd.Index([f"P{k:04d}" for k in range(n)], name="patient"),
)
patients.loc["P0003", "age"] = pd.NA  # already missing: stays missing, never becomes data

# Table form: 20% of all cells, missing not at random (each column loses its largest values),
# at most 80% of any column, every row keeps a cell. Same seed, same cells.
amputed, mask = lacuna_kit.ampute(patients, 0.2, "MNAR", mode="MAX", random_state=7, return_mask=True)
print(amputed.head())
print(amputed.dtypes.to_string())  # Int64, float64, object, datetime64: as they were
print("removed per column:", dict(zip(patients.columns, mask.sum(axis=0).tolist())))
assert amputed.index.equals(patients.index)

# Per-column form: exactly these shares of each listed column's present cells, the others intact.
mcar = lacuna_kit.ampute(patients, {"age": 0.1, "admitted": 0.3}, "MCAR", random_state=7)
print(mcar.isna().sum().to_string())

# MAR: weight goes missing where the best-correlated unlisted column is largest.
mar = lacuna_kit.ampute(patients, 0.25, "MAR", mode="MAX", columns=["weight_kg"], random_state=7)
print("weight missing:", int(mar["weight_kg"].isna().sum()), "of", n)
