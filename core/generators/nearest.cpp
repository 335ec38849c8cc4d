// NearestRemaining: candidates sorted by totalOrder, grouped by equal value; a segment tree over
// the groups keeps each group's earliest remaining row. The GM key grows (weakly) with the
// distance from the sample on either side of it, also in double precision, because rounding is
// monotone (an infinite sample, whose own infinity has a NaN distance, is handled apart); so the
// candidates whose key equals the smallest key form a run of groups next to the
// sample on each side, found by binary search, and the tree gives the earliest row among them.
#include "core/generators/nearest.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "core/fault.hpp"
#include "core/generators/order.hpp"

namespace lacuna {

NearestRemaining::NearestRemaining(std::vector<std::pair<double, uint64_t>> candidates) {
  // The candidates are keyed and sorted in place (each value's slot holds the bits of its
  // totalOrder key), every other array is sized exactly once, and the candidates are freed
  // before the tree is made: long columns are replayed several at once, so the peak matters.
  auto key = [](const std::pair<double, uint64_t>& c) { return std::bit_cast<uint64_t>(c.first); };
  for (auto& c : candidates) c.first = std::bit_cast<double>(total_order_key(c.first));
  std::sort(candidates.begin(), candidates.end(), [&](const auto& a, const auto& b) {
    return key(a) < key(b) || (key(a) == key(b) && a.second < b.second);
  });
  const size_t n = candidates.size();
  auto starts_group = [&](size_t i) { return i == 0 || key(candidates[i]) != key(candidates[i - 1]); };
  uint64_t groups = 0;
  for (size_t i = 0; i < n; ++i) groups += starts_group(i);
  rows_.resize(n);
  group_value_.reserve(groups);
  group_end_.reserve(groups);
  head_.reserve(groups);
  for (size_t i = 0; i < n; ++i) {
    rows_[i] = candidates[i].second;
    if (starts_group(i)) {
      if (i != 0) group_end_.push_back(i);
      group_value_.push_back(from_total_order_key(key(candidates[i])));
      head_.push_back(i);
    }
  }
  if (n != 0) group_end_.push_back(n);
  candidates = {};
  remaining_ = n;
  while (size_ < groups) size_ *= 2;
  tree_.assign(2 * size_, {kNone, kNone});
  for (uint64_t g = 0; g < groups; ++g) tree_[size_ + g] = {rows_[head_[g]], g};
  for (uint64_t i = size_ - 1; i >= 1; --i) tree_[i] = std::min(tree_[2 * i], tree_[2 * i + 1]);
}

uint64_t NearestRemaining::gap_key(uint64_t group, double sample) const {
  return order_key(Ordering::kGm, group_value_[group], sample);
}

void NearestRemaining::set_leaf(uint64_t group, uint64_t row) {
  uint64_t i = size_ + group;
  tree_[i] = {row, row == kNone ? kNone : group};
  // A leaf's row only grows: the ancestors change up to the first one whose smallest row lies
  // elsewhere.
  for (i /= 2; i >= 1; i /= 2) {
    auto smallest = std::min(tree_[2 * i], tree_[2 * i + 1]);
    if (smallest == tree_[i]) break;
    tree_[i] = smallest;
  }
}

template <class Near>
uint64_t NearestRemaining::gallop_up(uint64_t from, uint64_t end, Near near) const {
  // Runs of equal keys are short as a rule: look one step ahead first, then double the step.
  uint64_t low = from, step = 1;
  while (low + step < end && near(group_value_[low + step])) {
    low += step;
    step *= 2;
  }
  uint64_t high = std::min(low + step, end);
  return static_cast<uint64_t>(std::partition_point(group_value_.begin() + low, group_value_.begin() + high, near) -
                               group_value_.begin());
}

template <class Near>
uint64_t NearestRemaining::gallop_down(uint64_t from, Near near) const {
  uint64_t high = from, step = 1;
  while (high >= step && near(group_value_[high - step])) {
    high -= step;
    step *= 2;
  }
  uint64_t low = high >= step ? high - step + 1 : 0;
  return static_cast<uint64_t>(
      std::partition_point(group_value_.begin() + low, group_value_.begin() + high,
                           [&](double v) { return !near(v); }) -
      group_value_.begin());
}

std::pair<uint64_t, uint64_t> NearestRemaining::min_head(uint64_t begin, uint64_t end) const {
  std::pair<uint64_t, uint64_t> best{kNone, kNone};
  for (uint64_t lo = begin + size_, hi = end + size_; lo < hi; lo /= 2, hi /= 2) {
    if (lo & 1) best = std::min(best, tree_[lo++]);
    if (hi & 1) best = std::min(best, tree_[--hi]);
  }
  return best;
}

uint64_t NearestRemaining::first_alive_from(uint64_t group) const {
  uint64_t groups = group_value_.size();
  if (group >= groups) return kNone;
  // Climb while the subtree to the right holds nothing, then descend to its leftmost live leaf.
  uint64_t i = size_ + group;
  if (tree_[i].first != kNone) return group;
  while (true) {
    if (i == 1) return kNone;
    if ((i & 1) == 0 && tree_[i + 1].first != kNone) {
      i = i + 1;
      break;
    }
    i /= 2;
  }
  while (i < size_) i = tree_[2 * i].first != kNone ? 2 * i : 2 * i + 1;
  return i - size_;
}

uint64_t NearestRemaining::last_alive_before(uint64_t group) const {
  if (group == 0) return kNone;
  uint64_t i = size_ + group - 1;
  if (tree_[i].first != kNone) return group - 1;
  while (true) {
    if (i == 1) return kNone;
    if ((i & 1) == 1 && tree_[i - 1].first != kNone) {
      i = i - 1;
      break;
    }
    i /= 2;
  }
  while (i < size_) i = tree_[2 * i + 1].first != kNone ? 2 * i + 1 : 2 * i;
  return i - size_;
}

uint64_t NearestRemaining::find(double sample) const {
  if (remaining_ == 0 || std::isnan(sample)) fault("NearestRemaining::find without a candidate or sample");
  uint64_t groups = group_value_.size();
  std::pair<uint64_t, uint64_t> best{kNone, kNone};
  if (std::isinf(sample)) {
    // Every value is infinitely far from an infinite sample except the same infinity, whose
    // distance is NaN and comes last: the earliest row of all other values wins.
    uint64_t same = sample < 0 ? 0 : groups - 1;
    bool has_same = group_value_[same] == sample;
    uint64_t begin = has_same && same == 0 ? 1 : 0;
    uint64_t end = has_same && same == groups - 1 ? groups - 1 : groups;
    best = min_head(begin, end);
    if (best.first == kNone) best = min_head(same, same + 1);
    return best.second;
  }
  // Groups [0, split) lie below the sample, groups [split, groups) at or above it.
  uint64_t split = static_cast<uint64_t>(
      std::partition_point(group_value_.begin(), group_value_.end(), [&](double v) { return v < sample; }) -
      group_value_.begin());
  uint64_t right = first_alive_from(split);
  uint64_t left = last_alive_before(split);
  uint64_t best_key = UINT64_MAX;
  if (right != kNone) best_key = gap_key(right, sample);
  if (left != kNone) best_key = std::min(best_key, gap_key(left, sample));

  if (right != kNone && gap_key(right, sample) == best_key) {
    // Keys do not decrease to the right of the sample: the run of equal keys ends at the first
    // group with a greater one.
    uint64_t end = gallop_up(right, groups, [&](double v) { return order_key(Ordering::kGm, v, sample) <= best_key; });
    best = std::min(best, min_head(right, end));
  }
  if (left != kNone && gap_key(left, sample) == best_key) {
    // Keys do not decrease to the left of the sample either.
    uint64_t first = gallop_down(left, [&](double v) { return order_key(Ordering::kGm, v, sample) <= best_key; });
    best = std::min(best, min_head(first, left + 1));
  }
  return best.second;
}

uint64_t NearestRemaining::take_head(uint64_t group) {
  uint64_t row = rows_[head_[group]];
  uint64_t next = ++head_[group];
  set_leaf(group, next < group_end_[group] ? rows_[next] : kNone);
  --remaining_;
  return row;
}

}  // namespace lacuna
