"""A plain transcription of Little's (1988) MCAR test for the tests: EM over the rows one by one
(each row's conditional expectation filled in, as the textbooks write it) on the raw values,
then the statistic summed over groups of rows with the same missing columns. Slow and
straightforward; it shares no code with lacuna_kit._little."""

from __future__ import annotations

import math

import numpy as np


def em_by_rows(rows: list[list[float]], tol: float = 1e-13, max_iter: int = 100_000):
    """The maximum-likelihood mean and covariance of ``rows`` (lists with NaN for missing)."""
    n, p = len(rows), len(rows[0])
    mean = []
    for j in range(p):
        seen = [r[j] for r in rows if not math.isnan(r[j])]
        mean.append(sum(seen) / len(seen))
    mean = np.array(mean)
    cov = np.zeros((p, p))
    for j in range(p):
        seen = [r[j] for r in rows if not math.isnan(r[j])]
        cov[j, j] = sum((v - mean[j]) ** 2 for v in seen) / len(seen)
    for _ in range(max_iter):
        total = np.zeros(p)
        outer = np.zeros((p, p))
        for r in rows:
            obs = [j for j in range(p) if not math.isnan(r[j])]
            mis = [j for j in range(p) if math.isnan(r[j])]
            y = np.array(r, dtype=float)
            extra = np.zeros((p, p))
            if mis:
                inv = np.linalg.inv(cov[np.ix_(obs, obs)])
                gain = cov[np.ix_(mis, obs)] @ inv
                y[mis] = mean[mis] + gain @ (y[obs] - mean[obs])
                extra[np.ix_(mis, mis)] = cov[np.ix_(mis, mis)] - gain @ cov[np.ix_(obs, mis)]
            total += y
            outer += np.outer(y, y) + extra
        new_mean = total / n
        new_cov = outer / n - np.outer(new_mean, new_mean)
        scale = 1.0 + max(np.abs(new_mean).max(), np.abs(new_cov).max())
        change = max(np.abs(new_mean - mean).max(), np.abs(new_cov - cov).max())
        mean, cov = new_mean, new_cov
        if change <= tol * scale:
            return mean, cov
    raise AssertionError("the reference EM did not converge")


def little_by_groups(rows: list[list[float]]) -> tuple[float, int, int]:
    """(d2, degrees of freedom, number of patterns) of Little's test; rows missing in every
    column are left out."""
    rows = [r for r in rows if not all(math.isnan(v) for v in r)]
    mean, cov = em_by_rows(rows)
    groups: dict[tuple[bool, ...], list[list[float]]] = {}
    for r in rows:
        groups.setdefault(tuple(math.isnan(v) for v in r), []).append(r)
    p = len(rows[0])
    d2, dof = 0.0, -p
    for key, members in groups.items():
        obs = [j for j in range(p) if not key[j]]
        dof += len(obs)
        ybar = np.array([sum(r[j] for r in members) / len(members) for j in obs])
        gap = ybar - mean[obs]
        d2 += len(members) * float(gap @ np.linalg.inv(cov[np.ix_(obs, obs)]) @ gap)
    return d2, dof, len(groups)
