#include "core/kernels/exact_sum.hpp"

#include <cmath>
#include <limits>

namespace lacuna {

uint64_t ExactSum::add_special(uint64_t bits) {
  if ((bits & ((uint64_t{1} << 52) - 1)) != 0) return 0;  // NaN: skipped
  ++(bits >> 63 ? minus_infinities_ : plus_infinities_);
  return 1;
}

void ExactSum::carry() {
  for (uint64_t i = 0; i + 1 < kWords; ++i) {
    const int64_t high = words_[i] >> 32;  // arithmetic: the floor of w / 2^32
    words_[i] -= high * (int64_t{1} << 32);
    words_[i + 1] += high;
  }
  pending_ = 0;
}

void ExactSum::merge(const ExactSum& other) {
  ExactSum b = other;
  b.carry();
  carry();
  for (uint64_t i = 0; i < kWords; ++i) words_[i] += b.words_[i];
  carry();
  count_ += other.count_;
  plus_infinities_ += other.plus_infinities_;
  minus_infinities_ += other.minus_infinities_;
}

double ExactSum::value() const {
  if (plus_infinities_ > 0 && minus_infinities_ > 0) return std::numeric_limits<double>::quiet_NaN();
  if (plus_infinities_ > 0) return std::numeric_limits<double>::infinity();
  if (minus_infinities_ > 0) return -std::numeric_limits<double>::infinity();
  ExactSum s = *this;
  s.carry();
  const bool negative = s.words_[kWords - 1] < 0;
  if (negative) {
    for (int64_t& w : s.words_) w = -w;
    s.carry();
  }
  // The magnitude in chunks of 32 bits, each in [0, 2^32) (the last below 2^63).
  uint64_t top = kWords;
  while (top > 0 && s.words_[top - 1] == 0) --top;
  if (top == 0) return 0.0;
  const uint64_t h = top - 1;
  // The last word weighs 2^1070 and more; only it may hold more than 32 bits.
  if (h == kWords - 1) return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  const uint64_t head = static_cast<uint64_t>(s.words_[h]);
  // The position of the magnitude's leading bit above that of the least subnormal.
  const uint64_t lead = 32 * h + 63 - static_cast<uint64_t>(std::countl_zero(head));
  double magnitude;
  if (lead <= 52) {
    // At most 53 bits from the least subnormal up: exactly a double (subnormal or not).
    const uint64_t low = static_cast<uint64_t>(s.words_[0]) | (top > 1 ? static_cast<uint64_t>(s.words_[1]) << 32 : 0);
    magnitude = std::ldexp(static_cast<double>(low), -1074);
  } else {
    // The 64 bits from the leading one down, and whether any bit below them is set.
    auto bit_window = [&](uint64_t from) {  // bits [from, from + 64) of the magnitude
      uint64_t out = 0;
      for (uint64_t b = 0; b < 64; b += 32) {
        const uint64_t pos = from + b;
        const uint64_t i = pos >> 5, shift = pos & 31;
        uint64_t piece = i < kWords ? static_cast<uint64_t>(s.words_[i]) >> shift : 0;
        if (shift != 0 && i + 1 < kWords) piece |= static_cast<uint64_t>(s.words_[i + 1]) << (32 - shift);
        out |= (piece & 0xFFFFFFFFu) << b;
      }
      return out;
    };
    uint64_t from = 0;
    uint64_t window;
    bool sticky = false;
    if (lead >= 63) {
      from = lead - 63;
      window = bit_window(from);
      const uint64_t below = from >> 5;
      for (uint64_t i = 0; i < below && !sticky; ++i) sticky = s.words_[i] != 0;
      sticky |= (static_cast<uint64_t>(s.words_[below]) & ((uint64_t{1} << (from & 31)) - 1)) != 0;
    } else {
      window = bit_window(0) << (63 - lead);
    }
    uint64_t mantissa = window >> 11;
    const uint64_t rest = window & 0x7FF;
    if (rest > 0x400 || (rest == 0x400 && (sticky || (mantissa & 1)))) ++mantissa;
    // The leading bit weighs 2^(lead - 1074); a mantissa of 2^53 after rounding stays exact.
    magnitude = std::ldexp(static_cast<double>(mantissa), static_cast<int>(lead) - 52 - 1074);
  }
  return negative ? -magnitude : magnitude;
}

ExactSum::State ExactSum::state() const {
  ExactSum s = *this;
  s.carry();
  State out{};
  out[0] = static_cast<int64_t>(s.count_);
  out[1] = static_cast<int64_t>(s.plus_infinities_);
  out[2] = static_cast<int64_t>(s.minus_infinities_);
  for (uint64_t i = 0; i < kWords; ++i) out[3 + i] = s.words_[i];
  return out;
}

std::optional<ExactSum> ExactSum::from_state(std::span<const int64_t> state) {
  if (state.size() != kStateSize) return std::nullopt;
  ExactSum s;
  s.count_ = static_cast<uint64_t>(state[0]);
  s.plus_infinities_ = static_cast<uint64_t>(state[1]);
  s.minus_infinities_ = static_cast<uint64_t>(state[2]);
  for (uint64_t i = 0; i < kWords; ++i) {
    const int64_t w = state[3 + i];
    if (i + 1 < kWords && (w < 0 || w >= (int64_t{1} << 32))) return std::nullopt;
    s.words_[i] = w;
  }
  return s;
}

}  // namespace lacuna
