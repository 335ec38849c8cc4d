"""A plain Python transcription of a MAR call, kept deliberately simple: the correlations are
summed row by row, and every iteration of the removal loop searches the candidate rows of each
pair afresh, exactly as the loop is described. It draws from the random source of random_source.py
and shares the orderings and the GM parameters with reference_mnar. Nothing here is fast; it is
meant for small tables."""

import math

import numpy as np

from support.random_source import Fault
from support.reference_mnar import QUIET_NAN, best_row, gm_parameters, prologue, saturating_u64

UNREACHABLE = "After 500000 iterations the desired amount of missing_rate has not been reached stopping now!"


class Unreachable(Exception):
    """The removal loop found no cell to remove; `warnings` as for Fault."""

    warnings = ()


def column_mean(values):
    if all(v == values[0] for v in values):
        return values[0]
    total = 0.0
    for v in values:
        total += v
    return total / len(values)


def correlation(x, y, mean_x, mean_y):
    n = float(len(x))
    sxy = sxx = syy = 0.0
    for a, b in zip(x, y):
        da, db = a - mean_x, b - mean_y
        sxy += da * db
        sxx += da * da
        syy += db * db
    sd_x, sd_y = math.sqrt(sxx / n), math.sqrt(syy / n)
    cov = sxy / n
    product = sd_x * sd_y
    if product == 0:
        return math.nan if cov == 0 or math.isnan(cov) else math.copysign(math.inf, cov)
    return cov / product


def mar_call(mode, max_missing_per_column, source, matrix, missing_rate):
    """One call of a MAR object with the mode tuple (("GM", mean, var), ("MAX",) or ("MIN",)).
    Returns the new matrix and the warning texts in issuing order; raises Fault for internal
    faults and Unreachable when the target cannot be reached."""
    table, rows, cols, rate, target, warnings = prologue(matrix, max_missing_per_column, missing_rate)
    try:
        product = float(cols) * rate / max_missing_per_column
        f = saturating_u64(math.ceil(product) if math.isfinite(product) else product)
        order = list(range(cols))
        if cols > 1:
            source.shuffle_tail(order, cols)
        f = min(f, cols)
        if rows and cols:
            removal_loop(mode, table, rows, cols, order, f, target, source)
    except (Fault, Unreachable) as failure:
        failure.warnings = warnings
        raise
    return np.array(table, dtype=float).reshape(rows, cols), warnings


def removal_loop(mode, table, rows, cols, order, f, target, source):
    columns = [[table[r][j] for r in range(rows)] for j in range(cols)]
    means = [column_mean(c) for c in columns]
    pairs = []
    for k in order[:f]:
        best, driver = 0.0, 0
        for n in order[f:]:
            v = abs(correlation(columns[k], columns[n], means[k], means[n]))
            if v > best:
                best, driver = v, n
        pairs.append((k, driver))
    parameters = gm_parameters(table, rows, cols, mode[1], mode[2]) if mode[0] == "GM" else None

    removed = 0
    while removed < target:
        k = min(f, target - removed)
        if mode[0] == "GM":
            samples = [source.draw_normal(*parameters[a]) for a, _ in pairs]
        else:
            samples = [0.0] * f
        cells = []
        for (a, b), sample in list(zip(pairs, samples))[:k]:
            candidates = [(r, table[r][b]) for r in range(rows) if not math.isnan(table[r][a])]
            row = best_row(mode[0], candidates, sample)
            if row is not None:
                cells.append((row, a))
        if not cells:
            raise Unreachable(UNREACHABLE)
        for r, a in cells:
            table[r][a] = QUIET_NAN
        removed += len(cells)
