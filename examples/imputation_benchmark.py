"""A small imputation benchmark: amputate the wine data with every mechanism and mode, impute with
scikit-learn's SimpleImputer (column means) and IterativeImputer, and score the RMSE on the
removed cells, in units of each column's standard deviation.

Run with ``./dev run python3 examples/imputation_benchmark.py`` (a few seconds).
"""

import warnings

import numpy as np
import numpy.typing as npt
from sklearn.datasets import load_wine
from sklearn.experimental import enable_iterative_imputer  # noqa: F401  (makes the next import work)
from sklearn.impute import IterativeImputer, SimpleImputer

from lacuna import MAR, MNAR

RATE = 0.2

# Standardise the 13 measurements so that errors of different columns are comparable.
raw = np.asarray(load_wine().data, dtype=np.float64)
complete: npt.NDArray[np.float64] = (raw - raw.mean(axis=0)) / raw.std(axis=0)

generators: list[MAR | MNAR] = [
    MAR(mode="GM", random_seed=1), MAR(mode="MAX", random_seed=1), MAR(mode="MIN", random_seed=1),
    MNAR(mode="GM", random_seed=1), MNAR(mode="MAX", random_seed=1), MNAR(mode="MIN", random_seed=1),
    MNAR(mode="BLOCK", random_seed=1), MNAR(mode="BLOB", random_seed=1),
]


def rmse(imputed: npt.NDArray[np.float64], removed: npt.NDArray[np.bool_]) -> float:
    return float(np.sqrt(np.mean((imputed[removed] - complete[removed]) ** 2)))


print(f"wine, {complete.shape[0]} x {complete.shape[1]} standardised, missing_rate {RATE}")
print(f"{'mechanism':<24} {'cells':>5} {'mean':>7} {'iterative':>9}")
for generator in generators:
    amputed = generator(complete, RATE)
    removed = np.isnan(amputed)
    simple = SimpleImputer(strategy="mean").fit_transform(amputed)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # convergence notes of IterativeImputer
        iterative = IterativeImputer(max_iter=10, random_state=0).fit_transform(amputed)
    print(f"{generator!r:<24} {int(removed.sum()):>5} {rmse(simple, removed):>7.3f} "
          f"{rmse(iterative, removed):>9.3f}")
