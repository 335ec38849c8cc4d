#include "core/generators/patterns.hpp"

#include <algorithm>
#include <bit>
#include <tuple>
#include <utility>

#include "core/cancel.hpp"
#include "core/fault.hpp"
#include "core/generators/mcar.hpp"

namespace lacuna {

void stream_keys(uint64_t seed, uint64_t nonce, uint64_t group, std::span<const uint64_t> items,
                 std::span<uint64_t> out) {
  const McarKeys keys(seed, nonce);
  constexpr uint64_t kGroup = McarKeys::kGroupRows;
  uint64_t block[kGroup];
  uint64_t first = UINT64_MAX;
  for (size_t i = 0; i < items.size(); ++i) {
    const uint64_t at = items[i] / kGroup * kGroup;
    if (at != first) {
      if ((i & 0xFFFF) == 0) cancel::poll();
      first = at;
      keys.group(group, first, block);
    }
    out[i] = block[items[i] - first];
  }
}

std::vector<uint32_t> assign_patterns(uint64_t seed, std::span<const uint64_t> rows,
                                      std::span<const uint64_t> sizes) {
  const size_t n = rows.size();
  // ends[p]: the position (in the order by key, then row) just past pattern p's rows.
  std::vector<uint64_t> ends;
  ends.reserve(sizes.size());
  uint64_t total = 0;
  for (uint64_t s : sizes) {
    if (s > n - total) fault("pattern sizes exceed the candidate rows");
    ends.push_back(total += s);
  }
  if (total != n) fault("pattern sizes do not cover the candidate rows");
  std::vector<uint32_t> pattern(n);
  if (n == 0) return pattern;
  const auto pattern_at = [&](uint64_t position) {
    return static_cast<uint32_t>(std::upper_bound(ends.begin(), ends.end(), position) - ends.begin());
  };
  std::vector<uint64_t> keys(n);
  stream_keys(seed, kPatternGroupNonce, 0, rows, keys);
  cancel::poll();
  // Buckets of the keys' top bits keep the order of the keys between buckets, so a row's
  // position lies in its bucket's range of positions: a bucket whose range falls within one
  // pattern's share gives its rows that pattern unordered, and only the few buckets that straddle
  // the end of a share (at most one per pattern) are ordered, by (key, row).
  const unsigned bits = std::min<unsigned>(16, static_cast<unsigned>(std::bit_width(n)));
  const unsigned shift = 64 - bits;
  std::vector<uint64_t> start((size_t{1} << bits) + 1, 0);
  for (uint64_t key : keys) ++start[(key >> shift) + 1];
  for (size_t b = 1; b < start.size(); ++b) start[b] += start[b - 1];
  constexpr uint32_t kStraddles = UINT32_MAX;
  std::vector<uint32_t> bucket_pattern(start.size() - 1, 0);
  for (size_t b = 0; b + 1 < start.size(); ++b) {
    if (start[b] == start[b + 1]) continue;  // no row
    const uint32_t first = pattern_at(start[b]);
    bucket_pattern[b] = first == pattern_at(start[b + 1] - 1) ? first : kStraddles;
  }
  std::vector<std::pair<uint64_t, uint64_t>> straddling;  // (key, position among the candidates)
  for (size_t i = 0; i < n; ++i) {
    if ((i & 0xFFFF) == 0) cancel::poll();
    const uint32_t p = bucket_pattern[keys[i] >> shift];
    if (p == kStraddles) {
      straddling.emplace_back(keys[i], i);
    } else {
      pattern[i] = p;
    }
  }
  // Ordered by (key, row), the straddling buckets' rows come bucket by bucket, each bucket's
  // from its first position on.
  std::sort(straddling.begin(), straddling.end());
  uint64_t position = 0, bucket = UINT64_MAX;
  for (const auto& [key, i] : straddling) {
    if (key >> shift != bucket) {
      bucket = key >> shift;
      position = start[bucket];
    }
    pattern[i] = pattern_at(position++);
  }
  return pattern;
}

namespace {

struct Ranked {
  uint64_t order;
  uint64_t noise;
  uint64_t row;
  friend bool operator<(const Ranked& a, const Ranked& b) {
    return std::tie(a.order, a.noise, a.row) < std::tie(b.order, b.noise, b.row);
  }
};

}  // namespace

void pattern_keys(uint64_t seed, uint64_t pattern, std::span<const uint64_t> rows, std::span<const double> scores,
                  const Standardisation& z, Shape shape, double strength, std::span<uint64_t> order,
                  std::span<uint64_t> noise) {
  if (!scores.empty() && scores.size() != rows.size()) fault("a pattern's scores must have one entry per row");
  if (order.size() != rows.size() || noise.size() != rows.size()) fault("a pattern's keys must have one entry per row");
  stream_keys(seed, kPatternNoiseNonce, pattern, rows, noise);
  const bool flat = scores.empty() || z.constant;
  for (size_t i = 0; i < rows.size(); ++i) {
    if ((i & 0xFFFF) == 0) cancel::poll();
    const double key = flat ? key_logit(noise[i]) : logistic_key(scores[i], z, shape, strength, noise[i]);
    order[i] = descending_order_key(key);
  }
}

PatternChoice choose_pattern_rows(uint64_t seed, uint64_t pattern, std::span<const uint64_t> rows,
                                  std::span<const double> scores, uint64_t take, Shape shape, double strength) {
  PatternChoice out;
  if (!scores.empty()) {
    if (scores.size() != rows.size()) fault("a pattern's scores must have one entry per row");
    out.z = standardise(scores);
  }
  std::vector<uint64_t> order(rows.size()), noise(rows.size());
  pattern_keys(seed, pattern, rows, scores, out.z, shape, strength, order, noise);
  std::vector<Ranked> ranked(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) ranked[i] = {order[i], noise[i], rows[i]};
  std::vector<uint64_t>().swap(order);
  std::vector<uint64_t>().swap(noise);
  take = std::min<uint64_t>(take, ranked.size());
  if (take < ranked.size()) std::nth_element(ranked.begin(), ranked.begin() + static_cast<int64_t>(take), ranked.end());
  out.rows.reserve(take);
  for (uint64_t i = 0; i < take; ++i) out.rows.push_back(ranked[i].row);
  std::sort(out.rows.begin(), out.rows.end());
  return out;
}

}  // namespace lacuna
