/*
 * Applies the inline logit to many keys in parallel, and builds a table of logit bounds per key
 * bucket that later calls share.
 */
#include "core/kernels/logit.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include "core/parallel.hpp"

namespace lacuna {

void key_logits(std::span<const uint64_t> keys, std::span<double> out) {
  // Each index is written by one range only; out needs at least keys.size() entries.
  parallel::for_ranges(keys.size(), uint64_t{1} << 16, [&](uint64_t begin, uint64_t end) {
    for (uint64_t i = begin; i < end; ++i) out[i] = key_logit(keys[i]);
  });
}

const LogitRange* logit_ranges() {
  static const std::vector<LogitRange> kRanges = [] {
    std::vector<LogitRange> out(kLogitBuckets);
    constexpr double kUp = std::numeric_limits<double>::infinity();
    auto widen = [](double x, double towards) {
      for (int i = 0; i < 4; ++i) x = std::nextafter(x, towards);
      return x;
    };
    for (uint64_t b = 0; b < kLogitBuckets; ++b) {
      // The last bucket, b = 16383, ends at 2^64 - 1, so the buckets cover every key.
      const uint64_t first = b << kLogitShift, last = first + ((uint64_t{1} << kLogitShift) - 1);
      // The smaller key gives the larger logit.
      out[b] = {widen(key_logit(last), -kUp), widen(key_logit(first), kUp)};
    }
    return out;
  }();
  return kRanges.data();
}

}  // namespace lacuna
