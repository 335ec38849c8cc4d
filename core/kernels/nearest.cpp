// NearestRemaining: candidates sorted by totalOrder (a radix sort on the key bits: a column's
// candidates arrive by row, and a stable sort keeps rows ascending within equal values). The GM
// key grows (weakly) with the distance from the sample on either side of it, also in double
// precision, because rounding is monotone (an infinite sample, whose own infinity has a NaN
// distance, is handled apart); so the candidates whose key equals the smallest key form a run of
// groups next to the sample on each side. The remaining candidates nearest to the sample on each
// side come from two disjoint-set forests (next remaining, last remaining), which skip the taken
// ones in near-constant time; in the usual case the run is one group, and its head is the answer.
// Only a run of several groups asks for the earliest row among them (a segment tree).
//
// The replay is bound by memory latency (every take lands somewhere else in a column of up to
// millions of candidates), so take_each() places all samples among the values in one merge
// instead of one binary search each, and fetches the places of the next takes ahead of time.
#include "core/kernels/nearest.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>

#include "core/cancel.hpp"
#include "core/fault.hpp"
#include "core/parallel.hpp"
#include "core/kernels/order.hpp"

namespace lacuna {
namespace {

uint64_t bits_of(double v) { return std::bit_cast<uint64_t>(v); }

uint64_t gm_key(double v, double sample) { return order_key<Ordering::kGm>(v, sample); }

// Sorts (value, row) pairs by (totalOrder of the value, row): a least-significant-digit radix sort
// on the key bits, stable, after a sort by row when the rows do not already ascend. Each slot's
// value holds the bits of its key while sorting. Only the 32 highest bits that vary among the
// keys are sorted on (four passes of a byte: 256 buckets keep the scatter's write positions
// within the cache and the TLB, which 2048 buckets of 11-bit digits did not); the rare runs of
// keys that share them but differ below are then sorted on their own. A column holds up to millions of candidates: every pass over them
// polls the work's token as it goes.
void sort_by_value(std::vector<std::pair<double, uint64_t>>& items) {
  const size_t n = items.size();
  cancel::Pacer pacer;
  auto by_row = [](const auto& a, const auto& b) { return a.second < b.second; };
  if (!std::is_sorted(items.begin(), items.end(), by_row)) parallel::sort_polled(items, by_row);
  uint64_t varying = 0;
  for (auto& item : items) {
    pacer.step();
    item.first = std::bit_cast<double>(total_order_key(item.first));
    varying |= bits_of(item.first) ^ bits_of(items[0].first);
  }
  if (varying != 0) {
    constexpr unsigned kBits = 8;
    constexpr unsigned kPasses = 4;
    constexpr uint64_t kBuckets = uint64_t{1} << kBits;
    const unsigned top = 63 - static_cast<unsigned>(std::countl_zero(varying));
    const unsigned low = top >= kBits * kPasses ? top + 1 - kBits * kPasses : 0;
    std::vector<std::array<uint64_t, kBuckets>> counts(kPasses);
    for (auto& c : counts) c.fill(0);
    for (const auto& item : items) {
      pacer.step();
      uint64_t key = bits_of(item.first) >> low;
      for (unsigned p = 0; p < kPasses; ++p) ++counts[p][(key >> (p * kBits)) & (kBuckets - 1)];
    }
    std::vector<std::pair<double, uint64_t>> other;
    for (unsigned p = 0; p < kPasses; ++p) {
      auto& c = counts[p];
      // A digit that every key shares moves nothing.
      if (std::find(c.begin(), c.end(), n) != c.end()) continue;
      if (other.empty()) parallel::grow_polled(other, n);
      uint64_t sum = 0;
      for (auto& x : c) {
        uint64_t here = x;
        x = sum;
        sum += here;
      }
      const unsigned shift = low + p * kBits;
      for (const auto& item : items) {
        pacer.step();
        other[c[(bits_of(item.first) >> shift) & (kBuckets - 1)]++] = item;
      }
      items.swap(other);
    }
    other = {};
    if (low > 0) {
      auto by_key = [](const auto& a, const auto& b) {
        return bits_of(a.first) < bits_of(b.first) || (bits_of(a.first) == bits_of(b.first) && a.second < b.second);
      };
      for (size_t begin = 0; begin < n;) {
        pacer.step();
        size_t end = begin + 1;
        const uint64_t high = bits_of(items[begin].first) >> low;
        while (end < n && bits_of(items[end].first) >> low == high) ++end;
        auto first = items.begin() + static_cast<std::ptrdiff_t>(begin);
        auto last = items.begin() + static_cast<std::ptrdiff_t>(end);
        if (end - begin > 1 && !std::is_sorted(first, last, by_key)) std::sort(first, last, by_key);
        begin = end;
      }
    }
  }
  for (auto& item : items) {
    pacer.step();
    item.first = from_total_order_key(bits_of(item.first));
  }
}

}  // namespace

NearestRemaining::NearestRemaining(std::vector<std::pair<double, uint64_t>> candidates)
    : slots_(std::move(candidates)) {
  sort_by_value(slots_);
  const uint64_t n = slots_.size();
  // Each entry written once, as it is added: polled as it goes.
  next_.reserve(n + 1);
  prev_.reserve(n + 1);
  cancel::Pacer pacer;
  for (uint64_t i = 0; i <= n; ++i) {
    pacer.step();
    next_.push_back(i);
    prev_.push_back(i);
  }
  remaining_ = n;
}

uint64_t NearestRemaining::next_remaining(uint64_t i) {
  while (next_[i] != i) {
    next_[i] = next_[next_[i]];
    i = next_[i];
  }
  return i;
}

uint64_t NearestRemaining::last_remaining_before(uint64_t i) {
  while (prev_[i] != i) {
    prev_[i] = prev_[prev_[i]];
    i = prev_[i];
  }
  return i == 0 ? kNone : i - 1;
}

uint64_t NearestRemaining::group_end(uint64_t i) const {
  // Groups are short as a rule: look one step ahead first, then double the step.
  const uint64_t n = slots_.size();
  const uint64_t bits = bits_of(slots_[i].first);
  uint64_t low = i, step = 1;
  while (low + step < n && bits_of(slots_[low + step].first) == bits) {
    low += step;
    step *= 2;
  }
  uint64_t high = std::min(low + step, n);
  return static_cast<uint64_t>(std::partition_point(slots_.begin() + static_cast<std::ptrdiff_t>(low),
                                                    slots_.begin() + static_cast<std::ptrdiff_t>(high),
                                                    [&](const Slot& s) { return bits_of(s.first) == bits; }) -
                               slots_.begin());
}

uint64_t NearestRemaining::group_begin(uint64_t i) const {
  const uint64_t bits = bits_of(slots_[i].first);
  uint64_t high = i, step = 1;
  while (high >= step && bits_of(slots_[high - step].first) == bits) {
    high -= step;
    step *= 2;
  }
  uint64_t low = high >= step ? high - step + 1 : 0;
  return static_cast<uint64_t>(std::partition_point(slots_.begin() + static_cast<std::ptrdiff_t>(low),
                                                    slots_.begin() + static_cast<std::ptrdiff_t>(high),
                                                    [&](const Slot& s) { return bits_of(s.first) != bits; }) -
                               slots_.begin());
}

uint64_t NearestRemaining::better(uint64_t a, uint64_t b) const {
  if (a == kNone) return b;
  if (b == kNone) return a;
  return slots_[b].second < slots_[a].second ? b : a;
}

void NearestRemaining::build_tree() {
  const uint64_t n = slots_.size();
  while (size_ < n) size_ *= 2;
  tree_.assign(2 * size_, kNone);
  cancel::Pacer pacer;
  for (uint64_t i = 0; i < n; ++i) {
    pacer.step();
    tree_[size_ + i] = next_remaining(i) == i ? i : kNone;
  }
  for (uint64_t i = size_ - 1; i >= 1; --i) {
    pacer.step();
    tree_[i] = better(tree_[2 * i], tree_[2 * i + 1]);
  }
}

uint64_t NearestRemaining::earliest(uint64_t begin, uint64_t end) {
  // A group's head has its earliest remaining row: visiting the heads is enough.
  constexpr int kWalk = 32;
  if (tree_.empty()) {
    uint64_t best = kNone;
    uint64_t i = next_remaining(begin);
    for (int step = 0; step < kWalk; ++step) {
      if (i >= end) return best;
      best = better(best, i);
      i = next_remaining(group_end(i));
    }
    build_tree();
  }
  uint64_t best = kNone;
  for (uint64_t lo = begin + size_, hi = end + size_; lo < hi; lo /= 2, hi /= 2) {
    if (lo & 1) best = better(best, tree_[lo++]);
    if (hi & 1) best = better(best, tree_[--hi]);
  }
  return best;
}

uint64_t NearestRemaining::find_infinite(double sample) {
  // Every value is infinitely far from an infinite sample except the same infinity, whose
  // distance is NaN and comes last: the earliest row of all other values wins.
  const uint64_t n = slots_.size();
  auto below = [&](double bound) {
    return static_cast<uint64_t>(
        std::partition_point(slots_.begin(), slots_.end(), [&](const Slot& s) { return s.first < bound; }) -
        slots_.begin());
  };
  // The candidates equal to the sample: [same_begin, same_end).
  uint64_t same_begin = sample < 0 ? 0 : below(sample);
  uint64_t same_end = sample < 0 ? below(std::nextafter(sample, 0.0)) : n;
  uint64_t best = better(earliest(0, same_begin), earliest(same_end, n));
  if (best == kNone) best = earliest(same_begin, same_end);
  return best;
}

uint64_t NearestRemaining::find_at(double sample, uint64_t split) {
  if (std::isinf(sample)) return find_infinite(sample);
  const uint64_t n = slots_.size();
  // Candidates [0, split) lie below the sample, [split, n) at or above it; split is a group
  // boundary, so the first remaining candidate from it is its group's head.
  const uint64_t right = next_remaining(split);
  const uint64_t left = last_remaining_before(split);
  const bool has_right = right < n, has_left = left != kNone;
  const uint64_t right_key = has_right ? gm_key(slots_[right].first, sample) : 0;
  const uint64_t left_key = has_left ? gm_key(slots_[left].first, sample) : 0;
  uint64_t best_key = has_right ? right_key : left_key;
  if (has_right && has_left) best_key = std::min(right_key, left_key);
  auto near = [&](const Slot& s) { return gm_key(s.first, sample) <= best_key; };

  uint64_t best = kNone;
  if (has_right && right_key == best_key) {
    // Keys do not decrease to the right of the sample: the run of equal keys ends at the first
    // candidate (taken or not) with a greater one.
    uint64_t end = group_end(right);
    if (end < n && near(slots_[end])) {
      uint64_t low = end, step = 1;
      while (low + step < n && near(slots_[low + step])) {
        low += step;
        step *= 2;
      }
      uint64_t high = std::min(low + step, n);
      end = static_cast<uint64_t>(std::partition_point(slots_.begin() + static_cast<std::ptrdiff_t>(low),
                                                       slots_.begin() + static_cast<std::ptrdiff_t>(high), near) -
                                  slots_.begin());
      best = earliest(right, end);
    } else {
      best = right;
    }
  }
  if (has_left && left_key == best_key) {
    // Keys do not decrease to the left of the sample either.
    uint64_t begin = group_begin(left);
    if (begin > 0 && near(slots_[begin - 1])) {
      uint64_t high = begin, step = 1;
      while (high >= step && near(slots_[high - step])) {
        high -= step;
        step *= 2;
      }
      uint64_t low = high >= step ? high - step + 1 : 0;
      begin = static_cast<uint64_t>(std::partition_point(slots_.begin() + static_cast<std::ptrdiff_t>(low),
                                                         slots_.begin() + static_cast<std::ptrdiff_t>(high),
                                                         [&](const Slot& s) { return !near(s); }) -
                                    slots_.begin());
      best = better(best, earliest(begin, left + 1));
    } else {
      best = better(best, next_remaining(begin));
    }
  }
  return best;
}

void NearestRemaining::remove(uint64_t i) {
  next_[i] = i + 1;
  prev_[i + 1] = i;
  if (tree_.empty()) return;
  // A leaf only empties: the ancestors change up to the first one whose earliest row lies
  // elsewhere.
  uint64_t node = size_ + i;
  tree_[node] = kNone;
  for (node /= 2; node >= 1; node /= 2) {
    uint64_t earliest_here = better(tree_[2 * node], tree_[2 * node + 1]);
    if (earliest_here == tree_[node]) break;
    tree_[node] = earliest_here;
  }
}

uint64_t NearestRemaining::take_head(uint64_t group) {
  uint64_t row = slots_[group].second;
  remove(group);
  --remaining_;
  return row;
}

std::vector<uint64_t> NearestRemaining::places(std::span<const double> samples) const {
  const uint64_t k = samples.size();
  // The samples in ascending order merged with the values.
  std::vector<std::pair<double, uint64_t>> order;
  order.reserve(k);
  cancel::Pacer pacer;
  for (uint64_t t = 0; t < k; ++t) {
    pacer.step();
    if (std::isnan(samples[t])) fault("NearestRemaining::find without a candidate or sample");
    order.emplace_back(samples[t], t);
  }
  // By totalOrder, which puts -0 before +0: the merge below reads them as equal, and the order
  // is still ascending for it.
  sort_by_value(order);
  std::vector<uint64_t> place;
  parallel::grow_polled(place, k);
  const uint64_t n = slots_.size();
  uint64_t below = 0;
  for (const auto& [sample, t] : order) {
    pacer.step();
    while (below < n && slots_[below].first < sample) ++below;
    place[t] = below;
  }
  return place;
}

uint64_t NearestRemaining::find(double sample, uint64_t place) {
  if (remaining_ == 0 || std::isnan(sample)) fault("NearestRemaining::find without a candidate or sample");
  return find_at(sample, place);
}

std::vector<uint64_t> NearestRemaining::take_each(std::span<const double> samples) {
  const uint64_t k = samples.size();
  if (k > remaining_) fault("NearestRemaining::take_each with more samples than candidates");
  const std::vector<uint64_t> split = places(samples);
  const uint64_t n = slots_.size();
  // Each take depends on the ones before, but where it starts looking is known: fetched ahead.
  constexpr uint64_t kAhead = 8;
  std::vector<uint64_t> rows(k);
  cancel::Pacer pacer;  // each take waits on memory: a column's takes run for seconds
  for (uint64_t t = 0; t < k; ++t) {
    pacer.step();
    if (t + kAhead < k) {
      const uint64_t s = split[t + kAhead];
      __builtin_prefetch(&next_[s]);
      __builtin_prefetch(&prev_[s]);
      __builtin_prefetch(&slots_[std::min(s, n - 1)]);
      __builtin_prefetch(&slots_[s == 0 ? 0 : s - 1]);
    }
    rows[t] = take_head(find_at(samples[t], split[t]));
  }
  return rows;
}

}  // namespace lacuna
