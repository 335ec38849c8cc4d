// The value orderings of the GM, MAX and MIN modes under IEEE 754 totalOrder, expressed as
// unsigned keys (a value comes first when its key is smaller), and the (key, row) place of a
// cell in such an order. Pure C++.
#pragma once

#include <bit>
#include <cmath>
#include <compare>
#include <cstdint>
#include <limits>

namespace lacuna {

enum class Ordering { kGm, kMax, kMin };

// A cell's place in an order by key: its key, then its row (ties go to the earlier row).
struct KeyRow {
  uint64_t key = 0;
  uint64_t row = 0;
  friend auto operator<=>(const KeyRow&, const KeyRow&) = default;
};

// The key of totalOrder: -NaN < -inf < negatives < -0 < +0 < positives < +inf < +NaN, and equal
// keys only for equal bit patterns.
inline uint64_t total_order_key(double v) {
  uint64_t bits = std::bit_cast<uint64_t>(v);
  return (bits >> 63) ? ~bits : bits | (uint64_t{1} << 63);
}

// The value whose totalOrder key is `key`.
inline double from_total_order_key(uint64_t key) {
  uint64_t bits = (key >> 63) ? key & ~(uint64_t{1} << 63) : ~key;
  return std::bit_cast<double>(bits);
}

// The GM distance of a value from the sample: (v - s) * (v - s); a NaN value keeps its own NaN,
// and a NaN distance of a number (an infinite value and an infinite sample) is the positive
// quiet NaN, which comes after every number.
inline double gm_distance(double v, double sample) {
  if (std::isnan(v)) return v;
  double d = v - sample;
  double key = d * d;
  return std::isnan(key) ? std::numeric_limits<double>::quiet_NaN() : key;
}

// The key of `v` under the ordering: MAX puts greater values first, MIN smaller ones, GM the
// ones nearest to the sample.
template <Ordering kOrdering>
inline uint64_t order_key(double v, double sample) {
  if constexpr (kOrdering == Ordering::kMax) return ~total_order_key(v);
  if constexpr (kOrdering == Ordering::kMin) return total_order_key(v);
  return total_order_key(gm_distance(v, sample));
}

inline uint64_t order_key(Ordering ordering, double v, double sample) {
  switch (ordering) {
    case Ordering::kMax: return order_key<Ordering::kMax>(v, sample);
    case Ordering::kMin: return order_key<Ordering::kMin>(v, sample);
    case Ordering::kGm: break;
  }
  return order_key<Ordering::kGm>(v, sample);
}

}  // namespace lacuna
