#include "core/generators/patterns.hpp"

#include <algorithm>
#include <tuple>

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
  std::vector<uint64_t> keys(rows.size());
  stream_keys(seed, kPatternGroupNonce, 0, rows, keys);
  // Positions among the candidates by (key, row); rows ascend, so the position breaks key ties.
  std::vector<uint64_t> order(rows.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  cancel::poll();
  std::sort(order.begin(), order.end(), [&](uint64_t a, uint64_t b) {
    return std::tie(keys[a], a) < std::tie(keys[b], b);
  });
  cancel::poll();
  std::vector<uint32_t> pattern(rows.size());
  uint64_t at = 0;
  for (size_t p = 0; p < sizes.size(); ++p) {
    for (uint64_t k = 0; k < sizes[p]; ++k) {
      if (at >= order.size()) fault("pattern sizes exceed the candidate rows");
      pattern[order[at++]] = static_cast<uint32_t>(p);
    }
  }
  if (at != order.size()) fault("pattern sizes do not cover the candidate rows");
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
