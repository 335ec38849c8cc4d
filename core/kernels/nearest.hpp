// The remaining candidates of one column, ordered once by value, answering "take the remaining
// value nearest to this sample" under the GM ordering, with ties (equal distance keys, also
// between different values whose keys round to the same number) going to the earliest row.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace lacuna {

class NearestRemaining {
 public:
  // `candidates`: (value, row) of every candidate, rows distinct, values not NaN, any order
  // (ascending rows, the usual case, are sorted fastest).
  explicit NearestRemaining(std::vector<std::pair<double, uint64_t>> candidates);

  // For each sample in order, removes and returns the row of the remaining candidate whose GM
  // key against the sample is smallest, the earliest such row on ties; the rows in the same
  // order. Requires as many remaining candidates as samples, none of them NaN. Where each
  // sample falls among the values is found for all of them at once.
  std::vector<uint64_t> take_each(std::span<const double> samples);

  // The group (of equal values) holding the candidate that take_each would remove for `sample`
  // next, given the sample's place among all candidates, taken or not (one of places(samples)):
  // the number of values below it, which does not change as candidates go. Requires a
  // remaining candidate and a sample that is not NaN; the group's row is head_row(group), its
  // value value(group), and it stays valid until its head is taken.
  uint64_t find(double sample, uint64_t place);
  // The place of each sample (not NaN), found in one merge.
  std::vector<uint64_t> places(std::span<const double> samples) const;
  uint64_t head_row(uint64_t group) const { return slots_[group].second; }
  double value(uint64_t group) const { return slots_[group].first; }
  // Removes the group's earliest remaining row and returns it.
  uint64_t take_head(uint64_t group);

  bool empty() const { return remaining_ == 0; }

 private:
  static constexpr uint64_t kNone = UINT64_MAX;

  // The candidates as (value, row), by (value in totalOrder, row): the caller's vector, sorted in
  // place. Those of a group (equal bits) are taken in row order, so a group's remaining ones are
  // always its last ones, the first of them its head (and the group's handle).
  using Slot = std::pair<double, uint64_t>;

  // find() for a sample that is not NaN, given `split`, its place.
  uint64_t find_at(double sample, uint64_t split);
  uint64_t find_infinite(double sample);
  // The first remaining candidate at or after i (size() when none), and the last one before i
  // (kNone when none): disjoint-set forests over the taken candidates, halved paths.
  uint64_t next_remaining(uint64_t i);
  uint64_t last_remaining_before(uint64_t i);
  // The remaining candidate with the earliest row among [begin, end) (kNone when none), both at
  // group boundaries: a walk over the remaining ones when few, else a segment tree over rows,
  // built the first time it is needed (ties between many groups are rare) and kept from then on.
  uint64_t earliest(uint64_t begin, uint64_t end);
  void build_tree();
  uint64_t better(uint64_t a, uint64_t b) const;
  void remove(uint64_t i);
  uint64_t group_end(uint64_t i) const;    // one past the last candidate of i's group
  uint64_t group_begin(uint64_t i) const;  // the first candidate of i's group

  std::vector<Slot> slots_;
  std::vector<uint64_t> next_;  // size() + 1 entries; next_[i] == i while i remains
  std::vector<uint64_t> prev_;  // shifted by one: prev_[i + 1] == i + 1 while i remains; 0 is none
  uint64_t size_ = 1;           // leaves of the tree, a power of two
  std::vector<uint64_t> tree_;  // candidate with the earliest remaining row per subtree, or kNone
  uint64_t remaining_ = 0;
};

}  // namespace lacuna
