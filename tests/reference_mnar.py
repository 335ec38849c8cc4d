"""A plain Python transcription of an MNAR call, kept deliberately simple: every pass scans the
chosen columns afresh, exactly as the removal loops are described, with its own random source
(ChaCha12 keyed by PCG32). The tests compare the extension with it cell for cell and warning for
warning. Nothing here is fast; it is meant for small tables."""

import math
import struct
from decimal import Decimal

import numpy as np

MASK32 = 0xFFFFFFFF
MASK64 = 0xFFFFFFFFFFFFFFFF
QUIET_NAN = struct.unpack("<d", struct.pack("<Q", 0x7FF8000000000000))[0]


class Fault(Exception):
    """An internal fault of the described call (reported as PanicException by the extension);
    `warnings` holds the warnings the call issued before it."""

    warnings = ()


# ---- random source ----------------------------------------------------------------------------

def _rotl(x, n):
    return ((x << n) | (x >> (32 - n))) & MASK32


def _quarter_round(s, a, b, c, d):
    s[a] = (s[a] + s[b]) & MASK32; s[d] = _rotl(s[d] ^ s[a], 16)
    s[c] = (s[c] + s[d]) & MASK32; s[b] = _rotl(s[b] ^ s[c], 12)
    s[a] = (s[a] + s[b]) & MASK32; s[d] = _rotl(s[d] ^ s[a], 8)
    s[c] = (s[c] + s[d]) & MASK32; s[b] = _rotl(s[b] ^ s[c], 7)


def chacha12_block(key, counter):
    """The 16 output words of the ChaCha block with 12 rounds for the key and block counter."""
    state = [0x61707865, 0x3320646E, 0x79622D32, 0x6B206574, *key,
             counter & MASK32, counter >> 32, 0, 0]
    x = list(state)
    for _ in range(6):
        _quarter_round(x, 0, 4, 8, 12); _quarter_round(x, 1, 5, 9, 13)
        _quarter_round(x, 2, 6, 10, 14); _quarter_round(x, 3, 7, 11, 15)
        _quarter_round(x, 0, 5, 10, 15); _quarter_round(x, 1, 6, 11, 12)
        _quarter_round(x, 2, 7, 8, 13); _quarter_round(x, 3, 4, 9, 14)
    return [(a + b) & MASK32 for a, b in zip(x, state)]


def chacha12_blocks(key, counter, count, nonce=0):
    """chacha12_block for `count` consecutive counters at once, as a (count, 16) array; `nonce`
    fills words 14-15 (low word first)."""
    counters = np.arange(counter, counter + count, dtype=np.uint64)
    state = np.empty((16, count), dtype=np.uint32)
    state[:4] = np.array([0x61707865, 0x3320646E, 0x79622D32, 0x6B206574], dtype=np.uint32)[:, None]
    state[4:12] = np.array(key, dtype=np.uint32)[:, None]
    state[12] = (counters & MASK32).astype(np.uint32)
    state[13] = (counters >> np.uint64(32)).astype(np.uint32)
    state[14] = nonce & MASK32
    state[15] = nonce >> 32
    x = state.copy()

    def qr(a, b, c, d):
        for (p, q, r, shift) in ((a, b, d, 16), (c, d, b, 12), (a, b, d, 8), (c, d, b, 7)):
            x[p] += x[q]
            t = x[r] ^ x[p]
            x[r] = (t << np.uint32(shift)) | (t >> np.uint32(32 - shift))

    for _ in range(6):
        qr(0, 4, 8, 12); qr(1, 5, 9, 13); qr(2, 6, 10, 14); qr(3, 7, 11, 15)
        qr(0, 5, 10, 15); qr(1, 6, 11, 12); qr(2, 7, 8, 13); qr(3, 4, 9, 14)
    return (x + state).T


def pcg32_key(seed):
    """Eight PCG32 (XSH-RR) outputs, the state advanced before each one."""
    state, key = seed & MASK64, []
    for _ in range(8):
        state = (state * 6364136223846793005 + 11634580027462260723) & MASK64
        xorshifted = (((state >> 18) ^ state) >> 27) & MASK32
        rot = state >> 59
        key.append(((xorshifted >> rot) | (xorshifted << ((32 - rot) & 31))) & MASK32)
    return key


class RandomSource:
    def __init__(self, seed):
        self.key = pcg32_key(seed)
        self.counter = 0
        self.words = []

    def peek_words(self, n):
        """The next n words of the stream as a numpy array, without consuming them."""
        buffered = self.words[::-1][:n]
        blocks = -(-(n - len(buffered)) // 16)
        fresh = chacha12_blocks(self.key, self.counter, blocks).ravel()
        return np.concatenate([np.array(buffered, dtype=np.uint32), fresh])[:n]

    def skip_words(self, n):
        take = min(n, len(self.words))
        del self.words[len(self.words) - take:]
        n -= take
        self.counter += n // 16
        for _ in range(n % 16):
            self.draw_u32()

    def draw_u32(self):
        if not self.words:
            self.words = chacha12_block(self.key, self.counter)[::-1]
            self.counter += 1
        return self.words.pop()

    def draw_u64(self):
        low = self.draw_u32()
        return low | (self.draw_u32() << 32)

    def draw_below(self, n):
        if n == 0:
            raise Fault("cannot sample empty range")
        m = self.draw_u64() * n
        low = m & MASK64
        if low < n:
            threshold = ((1 << 64) - n) % n
            while low < threshold:
                m = self.draw_u64() * n
                low = m & MASK64
        return m >> 64

    def draw_inclusive(self, lo, hi):
        if lo > hi:
            raise Fault("draw_inclusive: empty range")
        span = (hi - lo + 1) & MASK64
        if span == 0:
            return (lo + self.draw_u64()) & MASK64
        return lo + self.draw_below(span)

    def draw_unit(self):
        return (self.draw_u64() >> 11) * 2.0 ** -53

    def draw_normal(self, mean, sd):
        u1 = self.draw_unit()
        while u1 < 1e-17:
            u1 = self.draw_unit()
        u2 = self.draw_unit()
        s = math.sqrt(math.log(u1) * -2.0)
        c = math.cos(u2 * 6.283185307179586)
        return c * s * sd + mean

    def shuffle_tail(self, items, k):
        first = max(len(items) - k, 0)
        for i in range(first, len(items)):
            j = self.draw_below(i + 1)
            items[i], items[j] = items[j], items[i]

    def choose_distinct(self, n, k):
        chosen = list(range(k))
        for x in range(k, n):
            j = self.draw_below(x + 1)
            if j < k:
                chosen[j] = x
        return chosen


# ---- numbers ----------------------------------------------------------------------------------

def saturating_u64(x):
    """Truncation toward zero; NaN and negative values give 0, 2^64 and above 2^64 - 1."""
    if math.isnan(x) or x <= 0:
        return 0
    if x >= 2.0 ** 64:
        return MASK64
    return int(x)


def ieee_div(a, b):
    if b != 0:
        return a / b
    if math.isnan(a) or a == 0:
        return math.nan
    return math.copysign(math.inf, a) * math.copysign(1.0, b)


def plain_decimal(x):
    if math.isnan(x):
        return "NaN"
    if math.isinf(x):
        return "inf" if x > 0 else "-inf"
    text = format(Decimal(repr(x)), "f")
    if "." in text:
        text = text.rstrip("0").rstrip(".")
    return text


def total_order_key(v):
    bits = struct.unpack("<Q", struct.pack("<d", v))[0]
    return (~bits & MASK64) if bits >> 63 else bits | (1 << 63)


def order_key(mode, v, sample):
    """A value comes first under the mode's ordering when its key is smaller."""
    if mode == "MAX":
        return -total_order_key(v)
    if mode == "MIN":
        return total_order_key(v)
    if math.isnan(v):
        return total_order_key(v)
    key = (v - sample) * (v - sample)
    return total_order_key(QUIET_NAN if math.isnan(key) else key)


# ---- shared steps -----------------------------------------------------------------------------

def gm_parameters(table, rows, cols, mean, var):
    parameters = []
    for j in range(cols):
        values = sorted((table[r][j] for r in range(rows) if not math.isnan(table[r][j])), key=total_order_key)
        n = len(values)
        if n == 0:
            parameters.append((math.nan, math.nan))
            continue
        k = saturating_u64(math.floor(mean * n) if math.isfinite(mean * n) else mean * n)
        if k > n:
            raise Fault("index out of range")
        k2 = min(k, n - 1)
        if n % 2 == 1 or k == 0:
            centre = values[k2]
        else:
            centre = (values[k - 1] + values[k2]) * 0.5
        parameters.append((centre, var * (values[n - 1] - values[0])))
    return parameters


def best_row(mode, candidates, sample):
    """candidates: (row, value) in increasing row order."""
    if not candidates:
        return None
    if math.isnan(sample):
        raise Fault("Sample is nan")
    best, best_value = candidates[0]
    for row, value in candidates[1:]:
        if order_key(mode, value, sample) < order_key(mode, best_value, sample):
            best, best_value = row, value
    return best


def fix(rows, cols, source, mode):
    if cols == 0:
        return [0] * rows
    if mode[0] == "BLOCK":
        c = source.draw_below(cols)
        return [c] * rows
    return [source.draw_below(cols) for _ in range(rows)]


def short_warning(placed, target):
    return f"Generation stopped early: removed {placed} of the {target} requested cells"


# ---- the call ---------------------------------------------------------------------------------

def prologue(matrix, max_missing_per_column, missing_rate):
    """The table as lists of rows, its shape, the rate after the check against the per-column
    limit, the target count and the warnings issued."""
    table = [[float(v) for v in row] for row in np.asarray(matrix, dtype=float)]
    rows, cols = np.shape(matrix)
    warnings = []
    m = max_missing_per_column
    largest = m - ieee_div(m, float(cols))
    rate = missing_rate
    if rate > largest:
        warnings.append("Warning: Missing rate too high to ensure MAR properties! Maximum missing rate: "
                        + plain_decimal(largest))
        rate = largest
    product = float(rows * cols) * rate
    target = saturating_u64(math.ceil(product) if math.isfinite(product) else product)
    return table, rows, cols, rate, target, warnings


def mnar_call(mode, max_missing_per_column, source, matrix, missing_rate):
    """One call of an MNAR object with the mode tuple (("GM", mean, var), ("MAX",), ("MIN",),
    ("BLOCK", max_width, max_height) or ("BLOB", n)). Returns the new matrix and the warning
    texts in issuing order; raises Fault for internal faults."""
    table, rows, cols, rate, target, warnings = prologue(matrix, max_missing_per_column, missing_rate)
    try:
        parameters = gm_parameters(table, rows, cols, mode[1], mode[2]) if mode[0] == "GM" else None
        protected = fix(rows, cols, source, mode)
        if rows and cols:
            loop = {"BLOCK": block_loop, "BLOB": blob_loop}.get(mode[0], value_loop)
            placed, ended_short = loop(mode, parameters, table, rows, cols, protected, target, source)
            if ended_short:
                warnings.append(short_warning(placed, target))
    except Fault as fault:
        fault.warnings = warnings
        raise
    return np.array(table, dtype=float).reshape(rows, cols), warnings


def value_loop(mode, parameters, table, rows, cols, protected, target, source):
    placed = 0
    while placed < target:
        eligible = any(not math.isnan(table[r][j]) and protected[r] != j for r in range(rows) for j in range(cols))
        if not eligible:
            return placed, True
        remaining = target - placed
        chosen = source.choose_distinct(cols, remaining) if remaining < cols else list(range(cols))
        if mode[0] == "GM":
            samples = [source.draw_normal(*parameters[j]) for j in chosen]
        else:
            samples = [0.0] * len(chosen)
        cells = []
        for j, sample in zip(chosen, samples):
            candidates = [(r, table[r][j]) for r in range(rows)
                          if not math.isnan(table[r][j]) and protected[r] != j]
            row = best_row(mode[0], candidates, sample)
            if row is not None:
                cells.append((row, j))
        for r, j in cells:
            table[r][j] = QUIET_NAN
        placed += len(cells)
    return placed, False


def block_loop(mode, parameters, table, rows, cols, protected, target, source):
    _, max_width, max_height = mode
    c_p = protected[0]
    placed = 0
    while placed < target:
        eligible = any(not math.isnan(table[r][j]) and j != c_p for r in range(rows) for j in range(cols))
        if not eligible:
            return placed, True
        remaining = target - placed
        bw = saturating_u64(cols * max_width)
        bh = max(saturating_u64(rows * max_height) - 1, 0)
        while True:
            c0 = source.draw_below(cols)
            r0 = source.draw_below(rows)
            w = 1 + source.draw_below(min(cols - c0, bw) or 1)
            h = 1 + source.draw_below(min(rows - r0, bh) or 1)
            if w * h > remaining:
                continue
            cells = [(r0 + k // w, c0 + k % w) for k in range(w * h)]
            if any(protected[r] == c for r, c in cells) or any(math.isnan(table[r][c]) for r, c in cells):
                bw, bh = max(bw - 1, 0), max(bh - 1, 0)
                continue
            for r, c in cells:
                table[r][c] = QUIET_NAN
            placed += len(cells)
            break
    return placed, False


GIVE_UP_AFTER = 1_000_000


def blob_loop(mode, parameters, table, rows, cols, protected, target, source):
    n = mode[1]
    if n == 0:
        return 0, target > 0
    placed = 0
    ended_short = False
    while placed < target and not ended_short:
        remaining = target - placed
        plans = []
        for i in range(n):
            cc = source.draw_below(cols)
            cr = source.draw_below(rows)
            size = remaining if i == n - 1 else source.draw_inclusive(0, max(remaining, 1))
            remaining = max(remaining - size, 0)
            plans.append((cc, cr, size, source.draw_u64()))
        blobs = [grow_blob(table, rows, cols, protected, *plan) for plan in plans]
        for cells, short in blobs:
            for r, c in cells:
                table[r][c] = QUIET_NAN
            placed += len(cells)
            ended_short = ended_short or short
    return placed, ended_short


def grow_blob(table, rows, cols, protected, cc, cr, size, seed):
    source = RandomSource(seed)
    blob = set()

    def search(row, col):
        for radius in range(cols):
            top, bottom = max(row - radius, 0), min(row + radius, rows - 1)
            left, right = max(col - radius, 0), min(col + radius, cols - 1)
            for x in range(top, bottom + 1):
                ys = range(left, right + 1) if x in (top, bottom) else (left, right)
                for y in ys:
                    if protected[x] != y and (x, y) not in blob:
                        return (x, y)
        return None

    def outcome(row, col):
        if protected[row] == col or math.isnan(table[row][col]):
            return None
        if (row, col) not in blob:
            return (row, col)
        return search(row, col)

    def can_add():
        # A draw's column lies within 8.6 standard deviations of the centre column (the normal
        # draw's |c * s| is below 8.58), so no other column can be drawn.
        reach = 8.6 * 0.05 * cols
        return any(outcome(r, c) is not None for c in range(cols) if c <= cc + reach and c + 1 > cc - reach
                   for r in range(rows))

    def draw():
        x = source.draw_normal(float(cc), 0.05 * cols)
        y = source.draw_normal(float(cr), 0.25 * rows)
        return outcome(min(saturating_u64(y), rows - 1), min(saturating_u64(x), cols - 1))

    for _ in range(size):
        failures = 0
        while True:
            cell = draw()
            if cell is not None:
                blob.add(cell)
                break
            failures += 1
            if failures == GIVE_UP_AFTER or (failures == 1 and not can_add()):
                return blob, True
            if failures == 64:
                # A long run of fruitless draws: skip through it in bulk, then draw the next
                # fruitful one (if any) as usual.
                fruitless = count_fruitless_draws(source, cc, cr, rows, cols, outcome, GIVE_UP_AFTER - failures)
                source.skip_words(8 * fruitless)
                failures += fruitless
                if failures == GIVE_UP_AFTER:
                    return blob, True
    return blob, False


def count_fruitless_draws(source, cc, cr, rows, cols, outcome, limit):
    """How many of the next draws (an x and a y each) of a blob step add no cell, up to `limit`:
    the same arithmetic on numpy arrays, where a value that lies too near an index boundary for
    numpy's log and cos to be trusted is recomputed with the math module."""
    fruitful = np.zeros((rows, cols), dtype=bool)
    for r in range(rows):
        for c in range(cols):
            fruitful[r, c] = outcome(r, c) is not None
    counted = 0
    batch = 4096
    while counted < limit:
        n = min(batch, limit - counted)
        if counted == 0:
            words = source.peek_words(8 * n)
        else:
            ahead = RandomSource(0)
            ahead.key, ahead.counter, ahead.words = source.key, source.counter, list(source.words)
            ahead.skip_words(8 * counted)
            words = ahead.peek_words(8 * n)
        words = words.astype(np.uint64)
        pairs = (words[0::2] | (words[1::2] << np.uint64(32))).reshape(n, 4)
        units = (pairs >> np.uint64(11)).astype(np.float64) * 2.0 ** -53
        if (units[:, 0] < 1e-17).any() or (units[:, 2] < 1e-17).any():
            raise NotImplementedError("a redrawn unit real inside a bulk of blob draws")
        def normal(u1, u2, mean, sd):
            return np.cos(u2 * 6.283185307179586) * np.sqrt(np.log(u1) * -2.0) * sd + mean
        x = normal(units[:, 0], units[:, 1], float(cc), 0.05 * cols)
        y = normal(units[:, 2], units[:, 3], float(cr), 0.25 * rows)
        def index(v, top):
            return np.minimum(np.where(v > 0, np.trunc(np.maximum(v, 0)), 0), top).astype(np.int64)
        def unsure(v):
            return np.abs(v - np.round(v)) <= 1e-9 * np.maximum(1.0, np.abs(v))
        rows_at, cols_at = index(y, rows - 1), index(x, cols - 1)
        suspects = fruitful[rows_at, cols_at] | unsure(x) | unsure(y)
        for i in np.flatnonzero(suspects):
            u = [float(v) for v in units[i]]
            xi = math.cos(u[1] * 6.283185307179586) * math.sqrt(math.log(u[0]) * -2.0) * (0.05 * cols) + float(cc)
            yi = math.cos(u[3] * 6.283185307179586) * math.sqrt(math.log(u[2]) * -2.0) * (0.25 * rows) + float(cr)
            if fruitful[min(saturating_u64(yi), rows - 1), min(saturating_u64(xi), cols - 1)]:
                return counted + int(i)
        counted += n
        batch = min(batch * 4, 1 << 18)
    return limit
