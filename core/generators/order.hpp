// The value orderings of the GM, MAX and MIN modes under IEEE 754 totalOrder, expressed as
// unsigned keys (a value comes first when its key is smaller), and the best-row rule that picks
// the first candidate under an ordering. Pure C++.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>

#include "core/fault.hpp"

namespace lacuna {

enum class Ordering { kGm, kMax, kMin };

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

// Calls f(std::integral_constant<Ordering, o>{}) for the run-time ordering o, so that loops
// inside f are compiled for one ordering each.
template <class F>
decltype(auto) with_ordering(Ordering ordering, F&& f) {
  switch (ordering) {
    case Ordering::kMax: return f(std::integral_constant<Ordering, Ordering::kMax>{});
    case Ordering::kMin: return f(std::integral_constant<Ordering, Ordering::kMin>{});
    case Ordering::kGm: break;
  }
  return f(std::integral_constant<Ordering, Ordering::kGm>{});
}

// The first of the candidate rows (given in increasing order, `value(row)` their values) under
// the ordering; a later row replaces the best only when it comes strictly first, so ties keep
// the earlier row. No candidate gives nullopt whatever the sample; a NaN sample with candidates
// is an internal fault.
template <class Rows, class Value>
std::optional<uint64_t> best_row(Ordering ordering, const Rows& rows, Value&& value, double sample) {
  auto it = std::begin(rows);
  auto end = std::end(rows);
  if (it == end) return std::nullopt;
  if (std::isnan(sample)) fault("Sample is nan");
  uint64_t best = *it;
  uint64_t best_key = order_key(ordering, value(best), sample);
  for (++it; it != end; ++it) {
    uint64_t key = order_key(ordering, value(*it), sample);
    if (key < best_key) {
      best = *it;
      best_key = key;
    }
  }
  return best;
}

}  // namespace lacuna
