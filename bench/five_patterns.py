"""The five response patterns that `./dev bench` (kit) and `./dev bench --peers` time on a
float64 table of 20 columns (positions 0-19) at missing_rate 0.3 of the rows: ten incomplete
columns under MAR with two weighted drivers, MNAR, MAR on one driver, MCAR and MAR+MNAR, each
with its own shape, and the same patterns written for pyampute."""

RATE = 0.3

# (incomplete, freq, mechanism, weights or None for the mechanism's default, shape)
PATTERNS = [
    ([0, 1], 0.3, "MAR", {10: 1.0, 11: -0.5}, "RIGHT"),
    ([2, 3, 4], 0.2, "MNAR", None, "MID"),
    ([5], 0.2, "MAR", {12: 1.0}, "TAIL"),
    ([6, 7], 0.15, "MCAR", None, None),
    ([8, 9], 0.15, "MAR+MNAR", {8: 1.0, 13: 1.0}, "LEFT"),
]


def kit():
    """The patterns as `lacuna_kit.ampute(..., patterns=...)` takes them."""
    out = []
    for incomplete, freq, mechanism, weights, shape in PATTERNS:
        pattern = {"incomplete": incomplete, "freq": freq, "mechanism": mechanism}
        if weights is not None:
            pattern["weights"] = weights
        if shape is not None:
            pattern["shape"] = shape
        out.append(pattern)
    return out


def pyampute():
    """The same patterns for pyampute's MultivariateAmputation (prop = RATE): its MNAR weighs
    the incomplete columns by default too, and its MCAR takes no weights and no function."""
    out = []
    for incomplete, freq, mechanism, weights, shape in PATTERNS:
        pattern = {"incomplete_vars": incomplete, "freq": freq, "mechanism": mechanism}
        if weights is not None:
            pattern["weights"] = weights
        if shape is not None:
            pattern["score_to_probability_func"] = f"sigmoid-{shape.lower()}"
        out.append(pattern)
    return out
