// Exactly rounded sums of doubles: every value added goes into a fixed-point accumulator that
// covers the whole range of doubles (a superaccumulator of 32-bit chunks held in 64-bit words,
// carries deferred), so the sum is exact whatever the order of the values, two sums merge
// exactly, and the result is the exact sum rounded once, to nearest with ties to even (what
// Python's math.fsum gives whenever it gives a finite value). Pure C++.
//
// Infinities are counted apart (+inf, -inf); NaN values are skipped and not counted. The result
// is NaN when both infinities were added, else the infinity added, else the rounded exact sum,
// which is +-inf when its magnitude rounds beyond the largest double.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <optional>
#include <span>

namespace lacuna {

class ExactSum {
 public:
  // Chunk i weighs 2^(32 i - 1074): chunk 0 holds the least subnormal, and the chunks above the
  // greatest double (about 2^1024) leave room for the carries of 2^64 values. Carries wait until
  // a few hundred values have been added.
  static constexpr uint64_t kWords = 68;
  // The serialised state: the count of values added, the counts of +inf and -inf, then the
  // words with every carry made (each of the first kWords - 1 in [0, 2^32), the last signed).
  static constexpr uint64_t kStateSize = 3 + kWords;
  using State = std::array<int64_t, kStateSize>;

  void add(double x) {
    const uint64_t bits = std::bit_cast<uint64_t>(x);
    const uint64_t exponent = (bits >> 52) & 0x7FF;
    if (exponent == 0x7FF) [[unlikely]] {
      count_ += add_special(bits);
      return;
    }
    add_finite(words_.data(), bits, exponent);
    ++count_;
    if (++pending_ == kPendingLimit) [[unlikely]] carry();
  }

  // Adds value(i) for every i in [0, n) where take(i) (each called once per i, in order, and
  // value(i) right after a true take(i)), the counts held in registers meanwhile.
  template <class Take, class Value>
  void add_each(uint64_t n, Take&& take, Value&& value) {
    uint64_t added = 0, pending = pending_;
    for (uint64_t i = 0; i < n; ++i) {
      if (!take(i)) continue;
      const uint64_t bits = std::bit_cast<uint64_t>(value(i));
      const uint64_t exponent = (bits >> 52) & 0x7FF;
      if (exponent == 0x7FF) [[unlikely]] {
        added += add_special(bits);
        continue;
      }
      add_finite(words_.data(), bits, exponent);
      ++added;
      if (++pending == kPendingLimit) [[unlikely]] {
        carry();
        pending = 0;
      }
    }
    count_ += added;
    pending_ = pending;
  }

  void add(std::span<const double> values) {
    add_each(values.size(), [](uint64_t) { return true; }, [&](uint64_t i) { return values[i]; });
  }

  // Adds the values of another sum, exactly.
  void merge(const ExactSum& other);

  // The count of values added (infinities included, NaN not).
  uint64_t count() const { return count_; }
  // The exactly rounded sum (0.0 for no value; an exact zero is +0.0).
  double value() const;

  State state() const;
  // The sum a state describes; nothing when it is not one that state() could give.
  static std::optional<ExactSum> from_state(std::span<const int64_t> state);

 private:
  // Each add moves a word by less than 2^53 + 2^32: the carries are made after this many.
  static constexpr uint64_t kPendingLimit = 1000;
  // A finite value into the words: its mantissa shifted to its place, the low 32 bits into one
  // word and the rest (below 2^53) into the next.
  static void add_finite(int64_t* words, uint64_t bits, uint64_t exponent) {
    const uint64_t normal = exponent != 0;
    const uint64_t mantissa = (bits & ((uint64_t{1} << 52) - 1)) | (normal << 52);
    // The position of the mantissa's last bit above that of the least subnormal.
    const uint64_t at = exponent - normal;
    const uint64_t shift = at & 31;
    const int64_t sign = -static_cast<int64_t>(bits >> 63);  // 0 or -1
    const int64_t low = static_cast<int64_t>((mantissa << shift) & 0xFFFFFFFFu);
    const int64_t high = static_cast<int64_t>(mantissa >> (32 - shift));
    int64_t* w = words + (at >> 5);
    w[0] += (low ^ sign) - sign;
    w[1] += (high ^ sign) - sign;
  }
  // An infinity counted apart (1), or a NaN skipped (0).
  uint64_t add_special(uint64_t bits);
  // Makes every carry: the first kWords - 1 words in [0, 2^32), the last signed.
  void carry();

  std::array<int64_t, kWords> words_{};
  uint64_t count_ = 0;
  uint64_t plus_infinities_ = 0;
  uint64_t minus_infinities_ = 0;
  uint64_t pending_ = 0;
};

}  // namespace lacuna
