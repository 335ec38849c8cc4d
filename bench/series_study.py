"""Time-series gaps beside PyGrinder's. Run with ``./dev bench series-peers`` (in a venv of its own
beside PyGrinder).

On 4,000 samples x 48 steps x 6 features of standard-normal data, over 8 seeds:

- runs: the kit's ``gaps="runs"`` against PyGrinder's ``seq_missing`` (one run of ``seq_len``
  steps in each of ceil(series x rate x steps / seq_len) series, drawn with replacement once
  that exceeds the series), at rates 0.1, 0.3, 0.5 and runs of 2, 4, 8, 16 and 24 steps: the
  achieved rate (cells removed over present cells), its mean and range over the seeds. Where
  PyGrinder's mean is within 0.001 of the rate, the run starts (steps of each run's first
  cell, pooled over the seeds) of both tools by the two-sample KS test, the largest
  difference in the missing rate of a step (each step's share of series missing there), and
  the KS test again on the starts of the series that lost exactly one run (PyGrinder gives a
  series at most one run there; the kit shares the runs among series by their capacity, so
  a series may take several);
- points: ``gaps="points"`` (MCAR) against PyGrinder's ``mcar`` (each cell with chance p) and
  ``rdo`` (round(p x present cells) of the present cells), achieved rates;
- dropout: the kit's achieved rate (PyGrinder has no monotone dropout);
- blocks of 4 steps by 2 features: the kit's ``gaps="blocks"`` against PyGrinder's
  ``block_missing`` (factor = the rate), achieved rates;
- one case with 10% of the cells missing before (at random): runs of 16 and points at 0.3,
  the achieved rate counted on the cells present before.

Then both tools' runs timed on 10,000 x 48 x 36 float64 at rate 0.3, runs of 4 (the kit's
``./dev bench series`` case), each the median of 3 calls, with ``a.copy()`` of the same array
in the same run. A figure with a goal is printed with MET or NOT MET."""

from __future__ import annotations

import logging
import math
import os
import statistics
import time
import warnings

import numpy as np

SAMPLES, STEPS, FEATURES = 4_000, 48, 6
SEEDS = range(1, 9)
RATES = (0.1, 0.3, 0.5)
LENGTHS = (2, 4, 8, 16, 24)
UNBIASED = 0.001  # PyGrinder's mean achieved rate this close to the rate: compared in law
AGREE = 0.01      # the KS statistic and the per-step rate difference that should stay within
TIMED_SHAPE, TIMED_RATE, TIMED_LENGTH = (10_000, 48, 36), 0.3, 4


def data(missing_before=0.0):
    rng = np.random.default_rng(48)
    x = rng.normal(size=(SAMPLES, STEPS, FEATURES))
    if missing_before:
        x[rng.random(x.shape) < missing_before] = np.nan
    return x


def achieved(before, after):
    """Cells removed over the cells present before."""
    present = ~np.isnan(before)
    return float((present & np.isnan(after)).sum() / present.sum())


def kit(x, rate, gaps, length=None, seed=0, one_run=False):
    import lacuna_kit

    if gaps == "blocks":
        return lacuna_kit.ampute(x, rate, "MCAR", gaps=gaps, block_steps=length,
                                 block_features=2, random_state=seed)
    extra = {"one_run_per_series": True} if one_run else {}
    return lacuna_kit.ampute(x, rate, "MCAR", gaps=gaps, run_length=length, random_state=seed,
                             **extra)


def grinder(x, rate, kind, length=None, seed=0):
    import pygrinder

    np.random.seed(seed)  # PyGrinder draws from NumPy's global generator
    if kind == "runs":
        return pygrinder.seq_missing(x, rate, length)
    if kind == "mcar":
        return pygrinder.mcar(x, rate)
    if kind == "rdo":
        return pygrinder.rdo(x, rate)
    return pygrinder.block_missing(x, rate, length, 2)


def run_starts(removed, length):
    """The steps at which runs of ``length`` start, from a (samples, steps, features) mask of
    runs on complete data: a maximal stretch of removed steps of a series is runs laid end to
    end (a short run left at its end)."""
    series = np.moveaxis(removed, 1, 2).reshape(-1, STEPS).astype(np.int8)
    padded = np.zeros((series.shape[0], STEPS + 2), dtype=np.int8)
    padded[:, 1:-1] = series
    change = np.diff(padded, axis=1)
    rows, begin = np.nonzero(change == 1)
    _, end = np.nonzero(change == -1)
    runs = (end - begin) // length
    starts = np.repeat(begin, runs) + length * (np.arange(runs.sum()) -
                                                np.repeat(np.cumsum(runs) - runs, runs))
    return starts


def lone_run_starts(removed, length):
    """The steps at which the run starts in the series that lost exactly one run (exactly
    ``length`` cells, on complete data: the short run is shorter, one more run longer)."""
    series = np.moveaxis(removed, 1, 2).reshape(-1, STEPS)
    lone = series[series.sum(axis=1) == length]
    return lone.argmax(axis=1)


def summary(rates):
    return f"{statistics.fmean(rates):.4f} ({min(rates):.4f}-{max(rates):.4f})"


def verdict(ok):
    return "MET" if ok else "NOT MET"


def runs_table(x):
    from scipy.stats import ks_2samp

    print(f"runs, {SAMPLES:,} x {STEPS} x {FEATURES}, {len(SEEDS)} seeds: achieved rate mean "
          "(min-max); where PyGrinder is unbiased, run starts (KS D, p) and the largest "
          "per-step rate difference")
    print(f"{'rate':>4} {'L':>3} {'kit':>24} {'PyGrinder seq_missing':>24} {'KS D':>7} "
          f"{'KS p':>8} {'step':>7} {'1-run D':>7} {'1-run p':>8}")
    worst = worst_lone = 0.0
    kit_exact = True
    for rate in RATES:
        target = math.floor(rate * x.size + 0.5) / x.size
        for length in LENGTHS:
            ours, theirs = [], []
            starts = {"kit": [], "grinder": []}
            lone = {"kit": [], "grinder": []}
            per_step = {"kit": np.zeros(STEPS), "grinder": np.zeros(STEPS)}
            for seed in SEEDS:
                for name, out, rates in (("kit", kit(x, rate, "runs", length, seed), ours),
                                         ("grinder", grinder(x, rate, "runs", length, seed),
                                          theirs)):
                    removed = np.isnan(out)
                    rates.append(achieved(x, out))
                    starts[name].append(run_starts(removed, length))
                    lone[name].append(lone_run_starts(removed, length))
                    per_step[name] += removed.mean(axis=(0, 2))
            kit_exact &= all(r == target for r in ours)
            line = f"{rate:>4} {length:>3} {summary(ours):>24} {summary(theirs):>24}"
            if abs(statistics.fmean(theirs) - rate) <= UNBIASED:
                ks = ks_2samp(np.concatenate(starts["kit"]), np.concatenate(starts["grinder"]))
                step = float(np.abs(per_step["kit"] - per_step["grinder"]).max() / len(SEEDS))
                ks1 = ks_2samp(np.concatenate(lone["kit"]), np.concatenate(lone["grinder"]))
                worst = max(worst, ks.statistic, step)
                worst_lone = max(worst_lone, ks1.statistic)
                line += (f" {ks.statistic:>7.4f} {ks.pvalue:>8.2g} {step:>7.4f} "
                         f"{ks1.statistic:>7.4f} {ks1.pvalue:>8.2g}")
            else:
                line += f" {'-':>7} {'-':>8} {'-':>7} {'-':>7} {'-':>8}"
            print(line)
    print(f"kit exact (floor(rate x cells + 0.5)) at every seed and setting: {kit_exact}")
    print(f"where PyGrinder is unbiased, largest KS D and per-step difference: {worst:.4f} "
          f"(goal {AGREE}: {verdict(worst <= AGREE)})")
    print(f"the same, run starts of the series that lost one run only: largest KS D "
          f"{worst_lone:.4f} (goal {AGREE}: {verdict(worst_lone <= AGREE)})")


def one_run_table(x):
    """The kit's runs with ``one_run_per_series=True`` against ``seq_missing`` wherever
    PyGrinder's hit rate (rate x steps / seq_len) is at most 1, so that it draws its series
    without replacement and gives each one run."""
    from scipy.stats import ks_2samp

    print(f"\nruns with one_run_per_series=True, {len(SEEDS)} seeds, every setting where "
          "PyGrinder's hit rate rate x steps / L is at most 1: achieved rate mean (min-max), run "
          "starts (KS D, p), the largest per-step rate difference, the most runs in a series")
    print(f"{'rate':>4} {'L':>3} {'hit':>5} {'kit one run':>24} {'PyGrinder seq_missing':>24} "
          f"{'KS D':>7} {'KS p':>8} {'step':>7} {'most':>4}")
    worst = 0.0
    kit_exact = True
    for rate in RATES:
        target = math.floor(rate * x.size + 0.5) / x.size
        for length in LENGTHS:
            hit = rate * STEPS / length
            if hit > 1:
                continue
            rates = {"kit": [], "grinder": []}
            starts = {"kit": [], "grinder": []}
            per_step = {"kit": np.zeros(STEPS), "grinder": np.zeros(STEPS)}
            most = 0
            for seed in SEEDS:
                for name, out in (("kit", kit(x, rate, "runs", length, seed, one_run=True)),
                                  ("grinder", grinder(x, rate, "runs", length, seed))):
                    removed = np.isnan(out)
                    rates[name].append(achieved(x, out))
                    starts[name].append(run_starts(removed, length))
                    per_step[name] += removed.mean(axis=(0, 2))
                    if name == "kit":
                        most = max(most, int((removed.sum(axis=1) // length).max()))
            kit_exact &= all(r == target for r in rates["kit"])
            ks = ks_2samp(np.concatenate(starts["kit"]), np.concatenate(starts["grinder"]))
            step = float(np.abs(per_step["kit"] - per_step["grinder"]).max() / len(SEEDS))
            worst = max(worst, ks.statistic, step)
            print(f"{rate:>4} {length:>3} {hit:>5.2f} {summary(rates['kit']):>24} "
                  f"{summary(rates['grinder']):>24} {ks.statistic:>7.4f} {ks.pvalue:>8.2g} "
                  f"{step:>7.4f} {most:>4}")
    print(f"kit exact (floor(rate x cells + 0.5)) at every seed and setting: {kit_exact}")
    print(f"one run per series, largest KS D and per-step difference: {worst:.4f} "
          f"(goal {AGREE}: {verdict(worst <= AGREE)})")


def other_table(x, holes):
    print(f"\npoints, dropout and blocks, {len(SEEDS)} seeds: achieved rate mean (min-max)")
    print(f"{'rate':>4} {'kit points':>24} {'PyGrinder mcar':>24} {'PyGrinder rdo':>24} "
          f"{'kit dropout':>24} {'kit blocks 4x2':>24} {'PyGrinder blocks 4x2':>24}")
    for rate in RATES:
        row = [[achieved(x, kit(x, rate, "points", seed=s)) for s in SEEDS],
               [achieved(x, grinder(x, rate, "mcar", seed=s)) for s in SEEDS],
               [achieved(x, grinder(x, rate, "rdo", seed=s)) for s in SEEDS],
               [achieved(x, kit(x, rate, "dropout", seed=s)) for s in SEEDS],
               [achieved(x, kit(x, rate, "blocks", 4, seed=s)) for s in SEEDS],
               [achieved(x, grinder(x, rate, "blocks", 4, seed=s)) for s in SEEDS]]
        print(f"{rate:>4} " + " ".join(f"{summary(r):>24}" for r in row))

    print(f"\n10% of the cells missing before, rate 0.3, {len(SEEDS)} seeds: achieved rate on "
          "the cells present before, mean (min-max)")
    rows = [("runs of 16", "kit", lambda s: kit(holes, 0.3, "runs", 16, s)),
            ("runs of 16", "PyGrinder seq_missing", lambda s: grinder(holes, 0.3, "runs", 16, s)),
            ("points", "kit", lambda s: kit(holes, 0.3, "points", seed=s)),
            ("points", "PyGrinder mcar", lambda s: grinder(holes, 0.3, "mcar", seed=s)),
            ("points", "PyGrinder rdo", lambda s: grinder(holes, 0.3, "rdo", seed=s)),
            ("dropout", "kit", lambda s: kit(holes, 0.3, "dropout", seed=s)),
            ("blocks 4x2", "kit", lambda s: kit(holes, 0.3, "blocks", 4, s))]
    for gaps, tool, call in rows:
        print(f"{gaps:<11} {tool:<22} {summary([achieved(holes, call(s)) for s in SEEDS])}")


def median_ms(call, repeats=3):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return statistics.median(times) * 1e3


def timing():
    a = np.random.default_rng(48).normal(size=TIMED_SHAPE)
    shown = " x ".join(f"{n:,}" for n in TIMED_SHAPE)
    copy = median_ms(a.copy)
    ours = median_ms(lambda: kit(a, TIMED_RATE, "runs", TIMED_LENGTH, 1))
    theirs = median_ms(lambda: grinder(a, TIMED_RATE, "runs", TIMED_LENGTH, 1))
    print(f"\nruns of {TIMED_LENGTH}, rate {TIMED_RATE}, float64 {shown}, median of 3 calls:")
    print(f"  kit {ours:,.0f} ms ({ours / copy:.1f}x a.copy()), PyGrinder seq_missing "
          f"{theirs:,.0f} ms ({theirs / copy:.1f}x), a.copy() {copy:,.1f} ms; PyGrinder / kit "
          f"{theirs / ours:.2f}")


def main():
    import pygrinder
    from tsdb.utils.logging import logger

    logger.setLevel(logging.ERROR)  # PyGrinder's "hit_rate > 1" notices, one a call
    warnings.simplefilter("ignore")
    print(f"PyGrinder {pygrinder.__version__}, NumPy {np.__version__}; load average "
          f"{' '.join(f'{v:.1f}' for v in os.getloadavg())} on {os.cpu_count()} cores")
    x = data()
    runs_table(x)
    one_run_table(x)
    other_table(x, data(0.1))
    timing()
    print(f"load average at the end {' '.join(f'{v:.1f}' for v in os.getloadavg())}")


if __name__ == "__main__":
    main()
