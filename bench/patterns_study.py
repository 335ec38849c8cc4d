"""Response patterns measured at length and set beside pyampute's per-row probabilities. Run
with ``./dev bench patterns`` (in the peers venv, beside pyampute).

On a table of 100,000 rows, three weighted patterns with frequencies 0.4, 0.35 and 0.25:

- P0: column c missing, MAR on a and b with weights 1 and -0.5, shape RIGHT;
- P1: columns d and e missing together, MNAR on their own values (weight 1 each), shape MID;
- P2: columns a and c missing together, MAR on s alone, a lognormal (skewed) driver, shape TAIL.

At rates 0.1, 0.3 and 0.5 of the rows, over 20 seeds:

- each group's amputation rate per decile of the group's standardised score (the weighted sum
  of the drivers standardised over the group, as both tools score a row), the kit's averaged
  over the seeds, against pyampute's own per-row probabilities averaged the same way. The same
  patterns go to pyampute (incomplete columns, weights, mechanism, the sigmoid of the same
  shape, the same freq, prop = the rate); it runs from an empty folder, so that it finds no
  data/shift_lookup.csv and solves each group's shift by binary search on the group's real
  scores, and its probabilities and scores are the ones its own routine computed during
  fit_transform (``probs_per_pattern``, ``wss_per_pattern``), not estimates from masks. The
  kit's group of a row in a seed is read from the same call at rate 1, where every candidate
  row loses its pattern's columns (the groups depend on the seed and the candidates only);
- the counts: each group's rows and amputed rows, the kit's in every seed (the same in each)
  against pyampute's (min-max over the seeds);
- for the lognormal group, the rate asked against the rate obtained, and the rate expected
  had pyampute's shift been calibrated on standard-normal scores (its lookup table's way, and
  mice's): its own binary search run on 1,000,000 standard-normal draws, that shift applied
  to the group's real scores.

Then the edge cases where pyampute is known to go wrong, each run on both tools: a rare
pattern whose group can come out empty, a binary driver, and a constant or a NaN column that
no pattern uses.

Each figure that has a goal is printed with met or NOT MET."""

from __future__ import annotations

import logging
import math
import os
import sys
import tempfile
import warnings
from contextlib import contextmanager
from pathlib import Path

import numpy as np
import pandas as pd

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
from support.logistic_law import by_decile, deciles, standardised  # noqa: E402

ROWS = 100_000
SEEDS = range(1, 21)
RATES = (0.1, 0.3, 0.5)
GOAL = 0.01  # the largest deviation of a decile's rate from pyampute's probabilities

# (name, incomplete, freq, mechanism, weights, shape)
PATTERNS = [
    ("P0 MAR a,b RIGHT", ["c"], 0.4, "MAR", {"a": 1.0, "b": -0.5}, "RIGHT"),
    ("P1 MNAR d,e MID", ["d", "e"], 0.35, "MNAR", {"d": 1.0, "e": 1.0}, "MID"),
    ("P2 MAR lognormal s TAIL", ["a", "c"], 0.25, "MAR", {"s": 1.0}, "TAIL"),
]
COLUMNS = ["a", "b", "c", "d", "e", "s"]


def table(rows=ROWS, seed=0):
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame(rng.normal(size=(rows, 5)), columns=COLUMNS[:5])
    frame["s"] = rng.lognormal(size=rows)
    return frame


def kit_patterns(patterns=PATTERNS, explicit_mnar_weights=False):
    out = []
    for _, incomplete, freq, mechanism, weights, shape in patterns:
        pattern = {"incomplete": incomplete, "freq": freq, "mechanism": mechanism,
                   "shape": shape}
        if mechanism == "MAR" or explicit_mnar_weights:
            pattern["weights"] = weights  # MNAR: 1 on the incomplete columns is the default
        out.append(pattern)
    return out


def peer_patterns(columns, patterns=PATTERNS):
    where = {name: j for j, name in enumerate(columns)}
    out = []
    for _, incomplete, freq, mechanism, weights, shape in patterns:
        pattern = {"incomplete_vars": [where[c] for c in incomplete], "freq": freq,
                   "mechanism": mechanism, "score_to_probability_func": f"sigmoid-{shape.lower()}"}
        if mechanism == "MAR":
            pattern["weights"] = {where[c]: w for c, w in weights.items()}
        out.append(pattern)
    return out


def group_scores(frame, rows, weights):
    """The group's standardised score: each driver standardised over the group, the weighted
    sum standardised again (population sd)."""
    total = sum(w * standardised(frame[c].to_numpy()[rows]) for c, w in weights.items())
    return standardised(total)


def missing_sets(mask):
    """Each row's set of missing columns as an integer code (bit j for column j)."""
    return mask.astype(np.int64) @ (1 << np.arange(mask.shape[1], dtype=np.int64))


def code_of(incomplete):
    return sum(1 << COLUMNS.index(c) for c in incomplete)


@contextmanager
def empty_folder():
    """pyampute looks for data/shift_lookup.csv in the working directory: from an empty folder
    it solves its shift by binary search on the real scores."""
    home = os.getcwd()
    with tempfile.TemporaryDirectory() as empty:
        os.chdir(empty)
        try:
            yield
        finally:
            os.chdir(home)


def peer_run(frame, rate, seed, patterns=PATTERNS):
    from pyampute.ampute import MultivariateAmputation

    amputer = MultivariateAmputation(prop=rate, patterns=peer_patterns(list(frame.columns),
                                                                       patterns), seed=seed)
    with empty_folder():
        out = amputer.fit_transform(frame.to_numpy())
    assert amputer.shift_lookup_table is None, "pyampute found a lookup table"
    return amputer, np.isnan(out)


class Tally:
    """Per-decile sums over the seeds, and counts per seed."""

    def __init__(self):
        self.sums = np.zeros(10)
        self.rows = np.zeros(10)
        self.group_sizes = []
        self.amputed = []

    def add(self, values, decile, amputed):
        self.sums += np.bincount(decile, weights=values, minlength=10)
        self.rows += np.bincount(decile, minlength=10)
        self.group_sizes.append(values.size)
        self.amputed.append(int(amputed))

    def rate(self):
        return self.sums / self.rows


def kit_seed(frame, rate, seed, tallies):
    import lacuna_kit

    patterns = kit_patterns()
    _, everyone = lacuna_kit.ampute(frame, 1.0, patterns=patterns, random_state=seed,
                                    return_mask=True)
    _, mask = lacuna_kit.ampute(frame, rate, patterns=patterns, random_state=seed,
                                return_mask=True)
    group_of, chosen_of = missing_sets(everyone), missing_sets(mask)
    for tally, (_, incomplete, _, _, weights, _) in zip(tallies, PATTERNS):
        code = code_of(incomplete)
        rows = np.flatnonzero(group_of == code)
        hit = chosen_of == code
        assert not hit[group_of != code].any(), "an amputed row outside its pattern's group"
        decile = deciles(group_scores(frame, rows, weights))
        tally.add(hit[rows].astype(np.float64), decile, hit.sum())


def peer_seed(frame, rate, seed, tallies):
    amputer, missing = peer_run(frame, rate, seed)
    group = np.asarray(amputer.assigned_group_number)
    for k, (tally, (_, incomplete, _, _, _, _)) in enumerate(zip(tallies, PATTERNS)):
        rows = np.flatnonzero(group == k)
        wss = np.asarray(amputer.wss_per_pattern[k], dtype=np.float64)
        probs = np.asarray(amputer.probs_per_pattern[k], dtype=np.float64)
        assert wss.size == probs.size == rows.size
        amputed = missing[rows][:, COLUMNS.index(incomplete[0])].sum()
        tally.add(probs, deciles(wss), amputed)


def normal_calibrated_rate(scores, rate, shape):
    """The expected rate on these (standardised) scores with the shift that pyampute's binary
    search finds on 1,000,000 standard-normal scores."""
    from pyampute.ampute import MultivariateAmputation

    function = f"SIGMOID-{shape}"
    reference = standardised(np.random.default_rng(3).normal(size=1_000_000))
    shift, _ = MultivariateAmputation._binary_search(reference, function, rate, -3, 3, 100, 0.001)
    return float(MultivariateAmputation._shifted_probability_func(scores, shift, function).mean())


def span(values, digits=0):
    values = np.asarray(values, dtype=np.float64)
    if digits:
        return f"{values.mean():.{digits}f} ({values.min():.{digits}f}-{values.max():.{digits}f})"
    low, high = int(values.min()), int(values.max())
    return f"{low:,}" if low == high else f"{low:,}-{high:,}"


def verdict(figure):
    return "met" if figure <= GOAL else "NOT MET"


def study():
    frame = table()
    worst = 0.0
    skewed = []
    print(f"{'rate':>4} {'group':<24} {'max|dev|':>8}        {'kit rows':>8} {'kit amputed':>11}"
          f"  {'pyampute rows':>13} {'pyampute amputed':>16}")
    for rate in RATES:
        kit = [Tally() for _ in PATTERNS]
        peer = [Tally() for _ in PATTERNS]
        for seed in SEEDS:
            kit_seed(frame, rate, seed, kit)
            peer_seed(frame, rate, seed, peer)
        for (name, _, _, _, weights, shape), k, p in zip(PATTERNS, kit, peer):
            deviation = float(np.abs(k.rate() - p.rate()).max())
            worst = max(worst, deviation)
            exact = len(set(k.amputed)) == 1 and len(set(k.group_sizes)) == 1
            print(f"{rate:>4} {name:<24} {deviation:>8.4f} {verdict(deviation):<7}"
                  f"{span(k.group_sizes):>8} {span(k.amputed):>11}{'' if exact else ' (varies!)'}"
                  f"  {span(p.group_sizes):>13} {span(p.amputed):>16}", flush=True)
            if name.startswith("P2"):
                skewed.append((rate, shape, k, p, weights))
    print(f"\nlargest deviation over every group and rate: {worst:.4f} (goal <= {GOAL}) "
          f"{verdict(worst)}")

    print("\nThe lognormal group (P2, TAIL): rate asked and obtained over the seeds; mean "
          "(min-max)")
    print(f"{'asked':>5}  {'kit obtained':<26} {'pyampute obtained':<26} "
          f"{'pyampute, shift from N(0,1)':>27}")
    for rate, shape, k, p, weights in skewed:
        kit_rates = np.array(k.amputed) / np.array(k.group_sizes)
        peer_rates = np.array(p.amputed) / np.array(p.group_sizes)
        # pyampute's own group of its first seed, scored as it scores it
        amputer, _ = peer_run(frame, rate, SEEDS[0])
        scores = standardised(np.asarray(amputer.wss_per_pattern[2], dtype=np.float64))
        calibrated = normal_calibrated_rate(scores, rate, shape)
        print(f"{rate:>5}  {span(kit_rates, 4):<26} {span(peer_rates, 4):<26} "
              f"{calibrated:>27.4f}", flush=True)


# ---- pyampute's edge cases -----------------------------------------------------------------


def edge_rare_pattern():
    """A rare pattern (freq 0.001) on 2,000 rows: about 2 rows, none in some seeds."""
    import lacuna_kit

    frame = table(2_000, seed=5)
    patterns = [("common", ["c"], 0.999, "MAR", {"a": 1.0}, "RIGHT"),
                ("rare", ["d"], 0.001, "MAR", {"a": 1.0}, "RIGHT")]
    crashes, errors, peer_sizes, sizes = 0, set(), [], set()
    for seed in SEEDS:
        try:
            amputer, _ = peer_run(frame, 0.3, seed, patterns)
            peer_sizes.append(int((np.asarray(amputer.assigned_group_number) == 1).sum()))
        except Exception as error:  # what it raises is part of the finding
            crashes += 1
            errors.add(f"{type(error).__name__}: {error}")
        plan = lacuna_kit.plan(frame, 0.3, patterns=kit_patterns(patterns), random_state=seed)
        sizes.add((plan.patterns[1].rows, plan.patterns[1].amputed))
    ran = f"its group had {span(peer_sizes)} rows in the seeds it ran" if peer_sizes else ""
    print(f"rare pattern (freq 0.001, 2,000 rows): pyampute failed in {crashes} of "
          f"{len(SEEDS)} seeds ({'; '.join(sorted(errors)) or 'no error'}), {ran}; the kit "
          f"gave it (rows, amputed) = {', '.join(map(str, sorted(sizes)))} in every seed")


def top_bottom(rate_of_row, driver):
    """The removal rate in the driver's top and bottom deciles."""
    per = by_decile(rate_of_row, deciles(driver))
    return f"{per[0]:.3f} -> {per[9]:.3f}"


def edge_case(label, frame, patterns, driver, base=None):
    """Both tools over the seeds on one table: the removal rate from the driver's bottom decile
    to its top one, and whether pyampute's probabilities were all equal (MCAR). With ``base``,
    the table before a column that no pattern uses was changed: whether the kit's mask is the
    one it gives on ``base``, and whether pyampute's scores were all NaN."""
    import lacuna_kit

    def kit_mask(table, seed):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return lacuna_kit.ampute(table, 0.3, patterns=kit_patterns(patterns),
                                     random_state=seed, return_mask=True)[1]

    kit_hits, peer_hits = np.zeros(len(frame)), np.zeros(len(frame))
    flat = same = unscored = 0
    column = COLUMNS.index(patterns[0][1][0])
    for seed in SEEDS:
        mask = kit_mask(frame, seed)
        kit_hits += mask[:, column]
        amputer, missing = peer_run(frame, 0.3, seed, patterns)
        peer_hits += missing[:, column]
        probs = np.asarray(amputer.probs_per_pattern[0], dtype=np.float64)
        flat += bool(np.ptp(probs) == 0)
        if base is not None:
            same += bool(np.array_equal(mask, kit_mask(base, seed)))
            unscored += bool(np.isnan(np.asarray(amputer.wss_per_pattern[0], dtype=float)).all())
    n = len(SEEDS)
    print(f"{label}: removal rate bottom -> top decile of the driver: kit "
          f"{top_bottom(kit_hits / n, driver)}, pyampute {top_bottom(peer_hits / n, driver)}; "
          f"pyampute's probabilities all equal (MCAR) in {flat} of {n} seeds"
          + ("" if base is None else f"; pyampute's scores all NaN in {unscored} of {n} seeds; "
             f"the kit's mask the same as with the column's own values in {same} of {n} seeds"))


def edges():
    rows = 20_000
    base = table(rows, seed=6)
    one = [("P0", ["c"], 1.0, "MAR", {"a": 1.0}, "RIGHT")]
    binary = base.copy()
    binary["a"] = (base["a"] > 0).astype(np.float64)
    edge_case("binary driver a (MAR RIGHT on a 0/1 column)", binary, one, binary["a"].to_numpy()
              + 1e-9 * np.arange(rows))  # ranks within a level by row: the levels' deciles
    constant = base.copy()
    constant["e"] = 1.0
    edge_case("constant column e that no pattern uses (MAR RIGHT on a)", constant, one,
              constant["a"].to_numpy(), base)
    gap = base.copy()
    gap.loc[::100, "e"] = np.nan
    edge_case("NaN in 1% of column e, which no pattern uses (MAR RIGHT on a)", gap, one,
              gap["a"].to_numpy(), base)
    edge_rare_pattern()


def main():
    from importlib.metadata import version

    import lacuna_kit

    logging.disable(logging.WARNING)  # pyampute's notes on the missing lookup table
    warnings.simplefilter("ignore")
    print(f"Response patterns, {ROWS:,} rows, {len(SEEDS)} seeds, rates "
          f"{', '.join(map(str, RATES))}; lacuna_kit from {Path(lacuna_kit.__file__).parent}; "
          f"pyampute {version('pyampute')}, NumPy {np.__version__}, "
          f"{len(os.sched_getaffinity(0))} cores")
    print("max|dev|: the largest difference over the 10 deciles of a group's score between the "
          "kit's amputation rate and pyampute's probabilities, both over the seeds; rows and "
          "amputed: over the seeds (one figure: the same in every seed)\n")
    study()
    print("\npyampute's edge cases (20,000 rows unless said, rate 0.3, the same seeds)")
    edges()


if __name__ == "__main__":
    try:
        import pyampute  # noqa: F401
    except ImportError:
        raise SystemExit("bench patterns: pyampute is not installed for this interpreter")
    main()
