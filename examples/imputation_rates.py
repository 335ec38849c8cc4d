"""Imputation error against missing rate, per mechanism: scikit-learn's SimpleImputer (column
means), KNNImputer and IterativeImputer on the datasets that scikit-learn ships (wine, diabetes,
breast cancer; nothing is downloaded), each amputated by MCAR, MAR and every MNAR mode at
several rates.

The error of an imputer is the RMSE over exactly the cells that ``ampute`` removed (its mask),
in units of each column's standard deviation. The script prints one line per dataset,
mechanism and rate, and draws the RMSE against the rate, one panel per mechanism (the mean over
the datasets), into docs/images/imputation_rates.png.

Run with ``./dev run python3 examples/imputation_rates.py`` (about a minute); ``--small`` runs
one dataset at two rates, ``--out DIR`` writes the picture elsewhere.
"""

from __future__ import annotations

import argparse
import warnings
from collections.abc import Callable
from pathlib import Path
from typing import Any

import matplotlib

matplotlib.use("Agg")  # files only, no display
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import numpy.typing as npt  # noqa: E402
from sklearn.datasets import load_breast_cancer, load_diabetes, load_wine  # noqa: E402
from sklearn.experimental import enable_iterative_imputer  # noqa: E402, F401
from sklearn.impute import IterativeImputer, KNNImputer, SimpleImputer  # noqa: E402

from lacuna_kit import ShortfallWarning, ampute  # noqa: E402

Matrix = npt.NDArray[np.float64]
Mask = npt.NDArray[np.bool_]

CHECKOUT = Path(__file__).resolve().parent.parent
IMAGES = CHECKOUT / "docs" / "images"
SEED = 0

DATASETS: dict[str, Callable[..., Any]] = {
    "wine": load_wine, "diabetes": load_diabetes, "breast cancer": load_breast_cancer}
# (name, mechanism, mode): MCAR, MAR and every MNAR mode.
MECHANISMS: list[tuple[str, str, str | None]] = [
    ("MCAR", "MCAR", None), ("MAR", "MAR", None),
    ("MNAR GM", "MNAR", "GM"), ("MNAR MAX", "MNAR", "MAX"), ("MNAR MIN", "MNAR", "MIN"),
    ("MNAR BLOCK", "MNAR", "BLOCK"), ("MNAR BLOB", "MNAR", "BLOB"),
]
RATES = (0.1, 0.2, 0.3, 0.4)
IMPUTERS = ("mean", "knn", "iterative")


def standardised(load: Callable[..., Any]) -> Matrix:
    """A bundled dataset's features, each column with mean 0 and standard deviation 1, so that
    errors of different columns and datasets are comparable."""
    raw = np.asarray(load().data, dtype=np.float64)
    scaled: Matrix = (raw - raw.mean(axis=0)) / raw.std(axis=0)
    return scaled


def imputer(name: str, small: bool) -> Any:
    # keep_empty_features: the shape stays the same even if a column lost every cell.
    if name == "mean":
        return SimpleImputer(strategy="mean", keep_empty_features=True)
    if name == "knn":
        return KNNImputer(n_neighbors=5, keep_empty_features=True)
    return IterativeImputer(max_iter=3 if small else 10, random_state=SEED,
                            keep_empty_features=True)


def rmse(imputed: Matrix, complete: Matrix, removed: Mask) -> float:
    """Root mean squared error over the removed cells only."""
    return float(np.sqrt(np.mean((imputed[removed] - complete[removed]) ** 2)))


def score(complete: Matrix, mechanism: str, mode: str | None, rate: float,
          small: bool) -> tuple[int, list[float]]:
    """Amputate ``complete``, impute it with each imputer; the number of removed cells and the
    RMSE of each imputer."""
    with warnings.catch_warnings():
        # BLOB may remove fewer cells than asked for; the mask holds the ones it did remove.
        warnings.simplefilter("ignore", ShortfallWarning)
        amputed, removed = ampute(complete, rate, mechanism, mode=mode, random_state=SEED,
                                  return_mask=True)
    errors = []
    for name in IMPUTERS:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # IterativeImputer's notes on convergence
            imputed = np.asarray(imputer(name, small).fit_transform(amputed), dtype=np.float64)
        errors.append(rmse(imputed, complete, removed))
    return int(removed.sum()), errors


def draw(rates: tuple[float, ...], mean_errors: dict[tuple[str, str], list[float]],
         datasets: list[str], path: Path) -> None:
    """RMSE against rate, one panel per mechanism, one line per imputer."""
    fig, axes = plt.subplots(2, 4, figsize=(12, 5.6), sharex=True, sharey=True)
    panels = list(axes.ravel())
    for ax, (label, _, _) in zip(panels, MECHANISMS):
        for name in IMPUTERS:
            ax.plot(rates, mean_errors[label, name], marker="o", label=name)
        ax.set_title(label, fontsize=10)
        ax.grid(alpha=0.3)
    for ax in panels[len(MECHANISMS):]:
        ax.axis("off")
    handles, labels = panels[0].get_legend_handles_labels()
    panels[-1].legend(handles, labels, title="imputer", loc="center")
    for ax in axes[:, 0]:
        ax.set_ylabel("RMSE (standard deviations)")
    for ax in axes[-1, :]:
        ax.set_xlabel("missing_rate")
        ax.tick_params(labelbottom=True)
    fig.suptitle(f"Imputation error on the removed cells, mean over {', '.join(datasets)}",
                 fontsize=11)
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)


def main() -> None:
    parser = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    parser.add_argument("--small", action="store_true",
                        help="one dataset (wine) at two rates, for a quick check")
    parser.add_argument("--out", type=Path, default=IMAGES, help="folder for the picture")
    args = parser.parse_args()
    small: bool = args.small
    out: Path = args.out
    out.mkdir(parents=True, exist_ok=True)
    datasets = ["wine"] if small else list(DATASETS)
    rates = (0.1, 0.3) if small else RATES

    errors: dict[tuple[str, str], list[list[float]]] = {
        (label, name): [[] for _ in rates] for label, _, _ in MECHANISMS for name in IMPUTERS}
    print(f"{'dataset':<14} {'mechanism':<11} {'rate':>4} {'cells':>6} "
          + " ".join(f"{name:>9}" for name in IMPUTERS))
    for dataset in datasets:
        complete = standardised(DATASETS[dataset])
        for label, mechanism, mode in MECHANISMS:
            for r, rate in enumerate(rates):
                cells, scores = score(complete, mechanism, mode, rate, small)
                print(f"{dataset:<14} {label:<11} {rate:>4} {cells:>6} "
                      + " ".join(f"{s:>9.3f}" for s in scores))
                for name, s in zip(IMPUTERS, scores):
                    errors[label, name][r].append(s)
    mean_errors = {key: [float(np.mean(per_rate)) for per_rate in values]
                   for key, values in errors.items()}
    path = out / "imputation_rates.png"
    draw(rates, mean_errors, datasets, path)
    # Inside the checkout, a path relative to it: the same for the development root's
    # interpreter and for the user's shell.
    shown = path.resolve()
    print(f"picture: {shown.relative_to(CHECKOUT) if shown.is_relative_to(CHECKOUT) else shown}")


if __name__ == "__main__":
    main()
