// The logit of a uniform draw made from a 64-bit key, by the project's own logarithm, so that a
// seeded result is the same on every platform and C library: plain IEEE double arithmetic in a
// fixed order, never contracted into fused multiply-adds (the build passes -ffp-contract=off).
// The logit is monotone: a larger key never gives a larger logit. Pure C++.
#pragma once

#include <bit>
#include <cstdint>
#include <span>

namespace lacuna {

// log(q) for q in [1, 2^53]: q = 2^k (1 + f) with sqrt(2)/2 <= 1 + f < sqrt(2), then the
// classic reduction s = f / (2 + f) and a minimax polynomial in s^2 (within an ulp of log).
inline double ratio_log(double q) {
  constexpr double kLn2Hi = 0x1.62e42feep-1;
  constexpr double kLn2Lo = 0x1.a39ef35793c76p-33;
  constexpr double kLg1 = 0x1.5555555555593p-1;
  constexpr double kLg2 = 0x1.999999997fa04p-2;
  constexpr double kLg3 = 0x1.2492494229359p-2;
  constexpr double kLg4 = 0x1.c71c51d8e78afp-3;
  constexpr double kLg5 = 0x1.7466496cb03dep-3;
  constexpr double kLg6 = 0x1.39a09d078c69fp-3;
  constexpr double kLg7 = 0x1.2f112df3e5244p-3;
  constexpr double kRoot2 = 0x1.6a09e667f3bcdp+0;
  const uint64_t bits = std::bit_cast<uint64_t>(q);
  int64_t k = static_cast<int64_t>(bits >> 52) - 1023;
  double m = std::bit_cast<double>((bits & ((uint64_t{1} << 52) - 1)) | 0x3FF0000000000000);
  // Chosen without a branch (which way it goes is as good as random): the steps of many keys then
  // overlap in the processor instead of waiting for each other.
  // (Selections on the bits: compilers turn a conditional choice of doubles into a branch.)
  const uint64_t halve = m > kRoot2;
  m = m * std::bit_cast<double>(0x3FF0000000000000 - (halve << 52));  // m * 0.5 or m * 1 (exact)
  k += static_cast<int64_t>(halve);
  const double f = m - 1.0;
  const double s = f / (2.0 + f);
  const double z = s * s;
  const double w2 = z * z;
  const double t1 = w2 * (kLg2 + w2 * (kLg4 + w2 * kLg6));
  const double t2 = z * (kLg1 + w2 * (kLg3 + w2 * (kLg5 + w2 * kLg7)));
  const double r = t2 + t1;
  const double hfsq = 0.5 * f * f;
  const double dk = static_cast<double>(k);
  return dk * kLn2Hi - ((hfsq - (s * (hfsq + r) + dk * kLn2Lo)) - f);
}

// logit(u) = log(u / (1 - u)) of the draw of a key: u = 1 - w, w = ((key >> 12) + 0.5) 2^-52
// (exact, never 0 or 1; a smaller key gives a larger u). Taken as log((1 - w) / w) when w < 1/2
// and as -log(w / (1 - w)) otherwise, 1 - w exact and each quotient rounded once, so the log
// always sees a ratio in [1, 2^53].
inline double key_logit(uint64_t key) {
  const double w = (static_cast<double>(key >> 12) + 0.5) * 0x1p-52;
  const double v = 1.0 - w;
  const bool low = w < 0.5;
  const uint64_t pick = uint64_t{0} - low;  // all ones when w < 1/2
  const uint64_t wb = std::bit_cast<uint64_t>(w), vb = std::bit_cast<uint64_t>(v);
  const double numerator = std::bit_cast<double>((vb & pick) | (wb & ~pick));
  const double denominator = std::bit_cast<double>((wb & pick) | (vb & ~pick));
  const double log = ratio_log(numerator / denominator);
  // -log when w >= 1/2, by the sign bit (without a branch, as above).
  return std::bit_cast<double>(std::bit_cast<uint64_t>(log) ^ (uint64_t{!low} << 63));
}

// key_logit of every key.
void key_logits(std::span<const uint64_t> keys, std::span<double> out);

// Bounds of key_logit over each of kLogitBuckets ranges of keys (bucket b: the keys whose top
// bits, key >> kLogitShift, are b), from its values at the range's ends (the logit is monotone),
// each widened by a few ulps: so that a caller can often decide a comparison of a key without
// its logit.
inline constexpr unsigned kLogitShift = 50;
inline constexpr uint64_t kLogitBuckets = uint64_t{1} << (64 - kLogitShift);
struct LogitRange {
  double low;
  double high;
};
// The table of kLogitBuckets ranges, made once (thread-safe) on first use.
const LogitRange* logit_ranges();

}  // namespace lacuna
