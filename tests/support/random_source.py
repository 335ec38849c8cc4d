"""A plain Python transcription of the generators' random source: ChaCha12 blocks keyed by
eight PCG32 outputs of the seed, and the draws made from its stream. It also holds Fault, the
internal fault that the source and the transcribed calls raise."""

import math

import numpy as np

MASK32 = 0xFFFFFFFF
MASK64 = 0xFFFFFFFFFFFFFFFF


class Fault(Exception):
    """An internal fault of the described call (reported as PanicException by the extension);
    `warnings` holds the warnings the call issued before it."""

    warnings = ()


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
