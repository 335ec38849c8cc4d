// The remaining candidates of one column, ordered once by value, answering "take the remaining
// value nearest to this sample" under the GM ordering, with ties (equal distance keys, also
// between different values whose keys round to the same number) going to the earliest row.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace lacuna {

class NearestRemaining {
 public:
  // `candidates`: (value, row) of every candidate, rows distinct, values not NaN, any order.
  explicit NearestRemaining(std::vector<std::pair<double, uint64_t>> candidates);

  // Removes and returns the row of the remaining candidate whose GM key against `sample` is
  // smallest, the earliest such row on ties. Requires a remaining candidate and a sample that
  // is not NaN.
  uint64_t take(double sample) { return take_head(find(sample)); }

  // The group (of equal values) holding the candidate that take(sample) would remove, with the
  // same requirements; its row is head_row(group), its value value(group).
  uint64_t find(double sample) const;
  uint64_t head_row(uint64_t group) const { return rows_[head_[group]]; }
  double value(uint64_t group) const { return group_value_[group]; }
  // Removes the group's earliest remaining row and returns it.
  uint64_t take_head(uint64_t group);

  bool empty() const { return remaining_ == 0; }

 private:
  static constexpr uint64_t kNone = UINT64_MAX;

  uint64_t gap_key(uint64_t group, double sample) const;
  // Smallest head row among groups [begin, end), with its group; kNone when all are used up.
  std::pair<uint64_t, uint64_t> min_head(uint64_t begin, uint64_t end) const;
  uint64_t first_alive_from(uint64_t group) const;   // kNone when none
  uint64_t last_alive_before(uint64_t group) const;  // kNone when none
  void set_leaf(uint64_t group, uint64_t row);
  // The end of the run of groups from `from` (which is near) whose values are near, searching
  // upwards to `end`; and its beginning, searching downwards from `from`. Nearness must hold for
  // a contiguous run.
  template <class Near>
  uint64_t gallop_up(uint64_t from, uint64_t end, Near near) const;
  template <class Near>
  uint64_t gallop_down(uint64_t from, Near near) const;

  std::vector<double> group_value_;   // distinct values (bit patterns) in totalOrder
  std::vector<uint64_t> group_end_;   // one past the group's last element in rows_
  std::vector<uint64_t> head_;        // the group's first remaining element in rows_
  std::vector<uint64_t> rows_;        // rows of the candidates, by (value, row)
  // Segment tree over groups, leaves at size_ + g: (smallest remaining row, group) of the subtree.
  uint64_t size_ = 1;
  std::vector<std::pair<uint64_t, uint64_t>> tree_;
  uint64_t remaining_ = 0;
};

}  // namespace lacuna
