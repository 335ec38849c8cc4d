// ChaCha12 stream, PCG32 key expansion and the draws of RandomSource.
#include "core/random_source.hpp"

#include <sys/random.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>

#include "core/draws_ahead.hpp"
#include "core/fault.hpp"
#include "core/parallel.hpp"

namespace lacuna {
namespace {

// Fills the 32 bytes of a key from the system's generator. With flags 0 the call waits until the
// kernel's generator has been initialised.
std::array<uint32_t, 8> os_key() {
  std::array<uint32_t, 8> key{};
  auto* bytes = reinterpret_cast<unsigned char*>(key.data());
  size_t got = 0;
  while (got < sizeof key) {
    ssize_t n = getrandom(bytes + got, sizeof key - got, 0);
    // A signal may interrupt the call before it delivers anything, which is simply tried again;
    // any other error is reported through fault. A short read is no error: the loop asks for the
    // rest.
    if (n < 0) {
      if (errno == EINTR) continue;
      fault(std::string("initialising the per-thread random generator failed: ") + std::strerror(errno));
    }
    got += static_cast<size_t>(n);
  }
  return key;
}

}  // namespace

// Runs eight steps of PCG32, one for each key word, so equal seeds give equal keys on any machine.
// The arithmetic wraps modulo 2^64 by design. The state advances before the first output, so seed
// 0 starts from the increment and not from zero.
std::array<uint32_t, 8> expand_seed(uint64_t seed) {
  constexpr uint64_t kMultiplier = 6364136223846793005ULL;
  constexpr uint64_t kIncrement = 11634580027462260723ULL;
  std::array<uint32_t, 8> key{};
  uint64_t state = seed;
  for (auto& word : key) {
    state = state * kMultiplier + kIncrement;
    auto xorshifted = static_cast<uint32_t>(((state >> 18) ^ state) >> 27);
    // The top five bits of the state, so the rotation is always within 0 to 31.
    auto rotation = static_cast<int>(state >> 59);
    word = std::rotr(xorshifted, rotation);
  }
  return key;
}

RandomSource::RandomSource(const std::array<uint32_t, 8>& key) : key_(key) {}

RandomSource RandomSource::seeded(uint64_t seed) { return RandomSource(expand_seed(seed)); }

// Each thread asks the system for a key once and then draws a fresh seed from its own generator
// for every source it hands out. Being thread-local, that generator needs no lock.
RandomSource RandomSource::unseeded() {
  thread_local std::optional<RandomSource> per_thread;
  if (!per_thread) per_thread.emplace(os_key());
  return seeded(per_thread->draw_u64());
}

namespace {

// Computes kChaChaGroup blocks side by side, two rounds per step of kDoubleRounds. The caller
// provides one counter per block and room for 16 * kChaChaGroup words in out.
template <int kDoubleRounds>
[[gnu::always_inline]] inline void group_rounds(const std::array<uint32_t, 8>& key, const uint64_t* counters,
                                                uint64_t nonce, uint32_t* out) {
  // Word w of block b lives in x[w][b], so every step of a quarter round is one loop over the
  // blocks, which the compiler turns into vector operations.
  constexpr unsigned n = kChaChaGroup;
  uint32_t x[16][n];
  uint32_t in[16][n];
  static constexpr uint32_t kSigma[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  for (unsigned b = 0; b < n; ++b) {
    uint64_t block_counter = counters[b];
    for (int i = 0; i < 4; ++i) in[i][b] = kSigma[i];
    for (int i = 0; i < 8; ++i) in[4 + i][b] = key[i];
    // The block counter takes two words, low half first, and the nonce the other two: counter 2^32
    // + 5 puts 5 in word 12 and 1 in word 13.
    in[12][b] = static_cast<uint32_t>(block_counter);
    in[13][b] = static_cast<uint32_t>(block_counter >> 32);
    in[14][b] = static_cast<uint32_t>(nonce);
    in[15][b] = static_cast<uint32_t>(nonce >> 32);
  }
  for (int w = 0; w < 16; ++w)
    for (unsigned b = 0; b < n; ++b) x[w][b] = in[w][b];
  auto qr = [&](int a, int bb, int c, int d) {
    for (unsigned l = 0; l < n; ++l) {
      x[a][l] += x[bb][l]; x[d][l] = std::rotl(x[d][l] ^ x[a][l], 16);
      x[c][l] += x[d][l]; x[bb][l] = std::rotl(x[bb][l] ^ x[c][l], 12);
      x[a][l] += x[bb][l]; x[d][l] = std::rotl(x[d][l] ^ x[a][l], 8);
      x[c][l] += x[d][l]; x[bb][l] = std::rotl(x[bb][l] ^ x[c][l], 7);
    }
  };
  for (int i = 0; i < kDoubleRounds; ++i) {
    // One double round: the four columns of the 4 x 4 state, then its four diagonals, so that
    // changes spread across all words.
    qr(0, 4, 8, 12); qr(1, 5, 9, 13); qr(2, 6, 10, 14); qr(3, 7, 11, 15);
    qr(0, 5, 10, 15); qr(1, 6, 11, 12); qr(2, 7, 8, 13); qr(3, 4, 9, 14);
  }
  // Adding the input back keeps the rounds from being run backwards to the key. The words are also
  // turned round here, so that each block's 16 lie together in out.
  for (unsigned b = 0; b < n; ++b)
    for (int w = 0; w < 16; ++w) out[16 * b + w] = x[w][b] + in[w][b];
}

// ChaCha12, the rounds of the stream and of the MCAR keys: compiled for AVX-512 (a 256-bit register
// holds a word of all eight blocks, with a rotate instruction and registers enough for the whole
// state), for AVX2 and for the baseline, chosen once at load time; the words are the same
// either way.
[[gnu::target_clones("arch=x86-64-v4", "avx2", "default")]]
void chacha12_lanes(const std::array<uint32_t, 8>& key, const uint64_t* counters, uint64_t nonce, uint32_t* out) {
  // The rounds are inlined by force so that they are compiled anew for each target; an ordinary
  // call would run one shared version.
  group_rounds<6>(key, counters, nonce, out);
}

template <int kDoubleRounds>
void consecutive_rounds(const std::array<uint32_t, 8>& key, uint64_t start, uint64_t nonce, uint32_t* out) {
  uint64_t counters[kChaChaGroup];
  for (unsigned b = 0; b < kChaChaGroup; ++b) counters[b] = start + b;
  // Only the six double rounds go through the function with several targets; other counts are
  // compiled for the baseline.
  if constexpr (kDoubleRounds == 6) {
    chacha12_lanes(key, counters, nonce, out);
  } else {
    group_rounds<kDoubleRounds>(key, counters, nonce, out);
  }
}

}  // namespace

template <int kDoubleRounds>
void chacha_group(const std::array<uint32_t, 8>& key, uint64_t start, uint64_t nonce, uint32_t* out) {
  consecutive_rounds<kDoubleRounds>(key, start, nonce, out);
}

// The counters need not be consecutive, so scattered blocks of a stream can be computed in one go.
void chacha12_blocks_at(const std::array<uint32_t, 8>& key, const uint64_t* counters, uint64_t nonce, uint32_t* out) {
  chacha12_lanes(key, counters, nonce, out);
}

// The template's body is visible only here, so other sources can link to just these two round
// counts.
template void chacha_group<6>(const std::array<uint32_t, 8>&, uint64_t, uint64_t, uint32_t*);
template void chacha_group<10>(const std::array<uint32_t, 8>&, uint64_t, uint64_t, uint32_t*);

// Afterwards counter_ is the first block of the next group, not of the one in block_; position and
// seek rely on that.
void RandomSource::refill() {
  static_assert(kBlocks == kChaChaGroup);
  chacha_group<6>(key_, counter_, 0, block_.data());
  counter_ += kBlocks;
  next_ = 0;
}

// Counts the words up to the end of the buffered group, less those not yet drawn. With eight
// blocks to a group, three draws after the first refill give 128 - 125 = 3.
uint64_t RandomSource::position() const { return 16 * counter_ - (block_.size() - next_); }

// Recomputes the groups it needs in a local buffer, so the source's own position stays put. With
// groups of 128 words, first = 130 starts at block 8 and skips 2 words; later groups are used from
// their start.
void RandomSource::peek_words(uint64_t first, std::span<uint32_t> out) const {
  constexpr uint64_t kGroupWords = 16 * kChaChaGroup;
  uint32_t group[kGroupWords];
  uint64_t done = 0;
  while (done < out.size()) {
    uint64_t at = first + done;
    uint64_t offset = at % kGroupWords;
    chacha_group<6>(key_, at / kGroupWords * kChaChaGroup, 0, group);
    uint64_t take = std::min<uint64_t>(kGroupWords - offset, out.size() - done);
    std::copy_n(group + offset, take, out.data() + done);
    done += take;
  }
}

// The inverse of position: with groups of 128 words, 130 sets the counter to block 8, refills and
// leaves next_ at 2. It generates a group even when the target is already buffered.
void RandomSource::seek(uint64_t position) {
  counter_ = position / block_.size() * kBlocks;
  refill();
  next_ = static_cast<unsigned>(position % block_.size());
}

uint32_t RandomSource::draw_u32() {
  if (next_ == block_.size()) refill();
  return block_[next_++];
}

// Two statements fix the order, low word first; draw_below_in_turn reads pairs from the buffer in
// the same order.
uint64_t RandomSource::draw_u64() {
  uint64_t low = draw_u32();
  uint64_t high = draw_u32();
  return low | (high << 32);
}

// Refused values are drawn again, so a call uses two words or more and the stream's position
// afterwards depends on the values.
uint64_t RandomSource::draw_below(uint64_t n) {
  if (n == 0) fault("cannot sample empty range");
  uint64_t x = draw_u64();
  while (rejects(x, n)) [[unlikely]] x = draw_u64();
  return below_from(x, n);
}

// Gives the same numbers as repeated draw_below calls, but reads a pair straight from the buffer
// when both words are there. It does not check n, which must not be 0.
void RandomSource::draw_below_in_turn(uint64_t n, std::span<uint64_t> out) {
  for (uint64_t& drawn : out) {
    uint64_t x;
    if (next_ + 2 <= block_.size()) {
      x = block_[next_] | (uint64_t{block_[next_ + 1]} << 32);
      next_ += 2;
    } else {
      // Taken when one word or none is left, as the pair then runs into the next group.
      x = draw_u64();
    }
    while (rejects(x, n)) [[unlikely]] x = draw_u64();
    drawn = below_from(x, n);
  }
}

void RandomSource::draw_below_each(uint64_t n, std::span<uint64_t> out) {
  // A short run is cheaper drawn in turn than spread over the pool.
  constexpr uint64_t kShortRun = 32768;
  // Comes before the check of n, so an empty request is accepted even with n = 0 and draws
  // nothing.
  if (out.empty()) return;
  if (n == 0) fault("cannot sample empty range");
  if (out.size() < kShortRun) {
    draw_below_in_turn(n, out);
    return;
  }
  const uint64_t start = position();
  // The result is added to start as the number of words used, so that the next draw carries on
  // behind them.
  seek(start + draw_below_each_at(*this, start, n, out));
}

uint64_t RandomSource::draw_inclusive(uint64_t lo, uint64_t hi) {
  if (lo > hi) fault("draw_inclusive: empty range");
  uint64_t span = hi - lo + 1;
  // Only the full range, 0 to 2^64 - 1, wraps the span to 0; every 64-bit value is then valid,
  // while draw_below would refuse an empty range.
  if (span == 0) return lo + draw_u64();
  return lo + draw_below(span);
}

double RandomSource::draw_unit() { return unit_from_bits(draw_u64()); }

// Nothing is kept between calls: each takes at least two units, four words, and more when the
// first unit is too small.
double RandomSource::draw_normal(double mean, double sd) {
  double u1 = draw_unit();
  while (u1 < kSmallestFirstUnit) u1 = draw_unit();
  double u2 = draw_unit();
  return normal_from_units(u1, u2, mean, sd);
}

// Reservoir sampling: the first k numbers fill the places, then each later x takes a random place
// with probability k / (x + 1). For n = 5 and k = 2, it draws below 3, 4 and 5. The result is not
// sorted, and k must not exceed n.
std::vector<uint64_t> RandomSource::choose_distinct(uint64_t n, uint64_t k) {
  std::vector<uint64_t> chosen(k);
  for (uint64_t i = 0; i < k; ++i) chosen[i] = i;
  for (uint64_t x = k; x < n; ++x) {
    uint64_t j = draw_below(x + 1);
    if (j < k) chosen[j] = x;
  }
  return chosen;
}

void RandomSource::shuffle_tail(std::span<uint64_t> list, uint64_t k) {
  size_t size = list.size();
  // Clamped because size - k would wrap round for k above size; the whole list is shuffled then.
  size_t first = k >= size ? 0 : size - k;
  for (size_t i = first; i < size; ++i) {
    // The partner comes from the whole list up to i, so elements from before the tail can move
    // into it: with 5 elements and k = 2, places 3 and 4 swap with one of 4 and one of 5. Each
    // step draws, even i = 0, which has no choice, so changing that would shift the stream.
    auto j = static_cast<size_t>(draw_below(i + 1));
    std::swap(list[i], list[j]);
  }
}

}  // namespace lacuna
