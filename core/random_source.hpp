// The seeded random stream of a generator object: ChaCha with 12 rounds keyed by PCG32 from a
// 64-bit seed, read as 32-bit words, with the integer, real and normal draws built on it. The
// draws are fixed bit for bit, so a seeded result is the same on every platform and release.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

namespace lacuna {

// Blocks computed together by chacha_group, lane by lane.
inline constexpr unsigned kChaChaGroup = 8;

// The ChaCha blocks with block counters start .. start + kChaChaGroup - 1 (words 12-13, low word
// first) of the key (words 4-11) and the 64-bit nonce (words 14-15, low word first), with
// `kDoubleRounds` double rounds: writes 16 * kChaChaGroup words to `out`, each block's 16 output
// words (working state plus input state) in order, block after block. Instantiated for 6 double
// rounds (ChaCha12, the stream) and 10 (ChaCha20).
template <int kDoubleRounds>
void chacha_group(const std::array<uint32_t, 8>& key, uint64_t start, uint64_t nonce, uint32_t* out);

// The ChaCha12 blocks with the kChaChaGroup block counters `counters` (any, in any order), laid
// out as chacha_group lays out its blocks: what chacha_group<6> gives for consecutive counters.
void chacha12_blocks_at(const std::array<uint32_t, 8>& key, const uint64_t* counters, uint64_t nonce, uint32_t* out);

// The eight key words that PCG32 (XSH-RR, state advanced before each output) makes from a seed.
std::array<uint32_t, 8> expand_seed(uint64_t seed);

class RandomSource {
 public:
  // A stream keyed from the seed; seed 0 is valid.
  static RandomSource seeded(uint64_t seed);
  // A stream seeded by one draw of this thread's generator, itself keyed from the OS.
  static RandomSource unseeded();
  // A stream with the given key (block counter 0, nonce 0).
  explicit RandomSource(const std::array<uint32_t, 8>& key);

  uint32_t draw_u32();
  // Two consecutive words, the first as the low half.
  uint64_t draw_u64();
  // Uniform in [0, n) by multiply-and-reject on 64-bit values (Lemire); n = 0 is a fault.
  uint64_t draw_below(uint64_t n);
  // The one bounded draw, on one 64-bit value x: Lemire's multiply-and-reject. x is rejected
  // when the low half of x * n lies below (2^64 - n) mod n (tested only when it lies below n, a
  // superset that is as rare); draw_below(n) then takes the next value. Otherwise the draw is the
  // high half of x * n.
  static bool rejects(uint64_t x, uint64_t n) {
    const auto low = static_cast<uint64_t>(static_cast<unsigned __int128>(x) * n);
    return low < n && low < (uint64_t{0} - n) % n;
  }
  static uint64_t below_from(uint64_t x, uint64_t n) {
    return static_cast<uint64_t>((static_cast<unsigned __int128>(x) * n) >> 64);
  }
  // draw_below(n) for every element of `out` in turn; a long run (a protected column per row)
  // is computed ahead on the worker pool.
  void draw_below_each(uint64_t n, std::span<uint64_t> out);
  // Uniform in [lo, hi]; lo > hi is a fault.
  uint64_t draw_inclusive(uint64_t lo, uint64_t hi);
  // (draw_u64() >> 11) * 2^-53: uniform in [0, 1) with 53 random bits.
  double draw_unit();
  // Box-Muller, cosine branch only: c * s * sd + mean.
  double draw_normal(double mean, double sd);
  // draw_normal draws u1 again while it is below this.
  static constexpr double kSmallestFirstUnit = 1e-17;
  // The unit real that draw_unit makes of a 64-bit value.
  static double unit_from_bits(uint64_t bits) { return static_cast<double>(bits >> 11) * 0x1p-53; }
  // The normal draw of Box-Muller's cosine branch from its unit reals (u1 >= kSmallestFirstUnit),
  // evaluated exactly as draw_normal does.
  static double normal_from_units(double u1, double u2, double mean, double sd) {
    return normal_product(u1, u2) * sd + mean;
  }
  // Its c * s, which does not depend on mean and sd: computed ahead, it gives the same draw.
  static double normal_product(double u1, double u2) {
    double s = std::sqrt(std::log(u1) * -2.0);
    double c = std::cos(u2 * 6.283185307179586);
    return c * s;
  }

  // Batches: the stream is counter-based, so its words at any position can be computed without
  // drawing them, on any thread; a caller that computes draws ahead then moves the source on.
  // The number of words drawn so far.
  uint64_t position() const;
  // Writes the words at positions [first, first + out.size()) of this source's stream.
  void peek_words(uint64_t first, std::span<uint32_t> out) const;
  // Continues the stream at word `position` (forward or back).
  void seek(uint64_t position);
  // Algorithm R: k distinct values of [0, n) in reservoir order; requires k < n.
  std::vector<uint64_t> choose_distinct(uint64_t n, uint64_t k);
  // Fisher-Yates from low positions upward: the last k positions become a uniformly chosen
  // ordered selection; k >= size shuffles everything.
  void shuffle_tail(std::span<uint64_t> list, uint64_t k);

 private:
  void refill();
  // draw_below_each on the calling thread, the words read straight from the block.
  void draw_below_in_turn(uint64_t n, std::span<uint64_t> out);

  std::array<uint32_t, 8> key_;
  uint64_t counter_ = 0;
  static constexpr unsigned kBlocks = 8;  // blocks computed together, lane by lane
  std::array<uint32_t, 16 * kBlocks> block_{};
  unsigned next_ = 16 * kBlocks;  // index of the next unread word of block_
};

}  // namespace lacuna
