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
  // greatest double (about 2^1024) leave room for the carries of 2^64 values.
  static constexpr uint64_t kWords = 68;
  // The serialised state: the count of values added, the counts of +inf and -inf, then the
  // words with every carry made (each of the first kWords - 1 in [0, 2^32), the last signed).
  static constexpr uint64_t kStateSize = 3 + kWords;
  using State = std::array<int64_t, kStateSize>;

  void add(double x) {
    const uint64_t bits = std::bit_cast<uint64_t>(x);
    const uint64_t exponent = (bits >> 52) & 0x7FF;
    if (exponent == 0x7FF) [[unlikely]] {
      add_special(bits);
      return;
    }
    const uint64_t normal = exponent != 0;
    const uint64_t mantissa = (bits & ((uint64_t{1} << 52) - 1)) | (normal << 52);
    // The position of the mantissa's last bit above that of the least subnormal.
    const uint64_t at = exponent - normal;
    const int64_t sign = -static_cast<int64_t>(bits >> 63);  // 0 or -1
    const unsigned __int128 wide = static_cast<unsigned __int128>(mantissa) << (at & 31);
    int64_t* w = words_.data() + (at >> 5);
    w[0] += (static_cast<int64_t>(static_cast<uint32_t>(wide)) ^ sign) - sign;
    w[1] += (static_cast<int64_t>(static_cast<uint32_t>(wide >> 32)) ^ sign) - sign;
    w[2] += (static_cast<int64_t>(static_cast<uint64_t>(wide >> 64)) ^ sign) - sign;
    ++count_;
    // Each add moves a word by less than 2^32: carries are made well before one could overflow.
    if (++pending_ == kPendingLimit) [[unlikely]] carry();
  }

  void add(std::span<const double> values) {
    for (double x : values) add(x);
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
  static constexpr uint64_t kPendingLimit = uint64_t{1} << 30;
  void add_special(uint64_t bits);
  // Makes every carry: the first kWords - 1 words in [0, 2^32), the last signed.
  void carry();

  std::array<int64_t, kWords> words_{};
  uint64_t count_ = 0;
  uint64_t plus_infinities_ = 0;
  uint64_t minus_infinities_ = 0;
  uint64_t pending_ = 0;
};

}  // namespace lacuna
