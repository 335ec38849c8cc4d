// The remaining candidate rows of one MAR pair (incomplete column, driver column), ordered by the
// driver's value under the mode's ordering: a queue that hands out, one at a time, the row that a
// search of all remaining candidates would find, without searching them all.
//
// A candidate leaves the queue when it is taken. Its driver value can also change while it
// waits: when the driver is itself an incomplete column, its cells turn NaN as the call removes
// them. Such rows move to a side queue of converted rows, all with the key of that NaN, ordered by
// row; each take compares the best of both. Pure C++.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <queue>
#include <utility>
#include <vector>

#include "core/kernels/nearest.hpp"
#include "core/kernels/order.hpp"

namespace lacuna {

class DriverQueue {
 public:
  // `candidates`: (driver value, row) of every candidate, rows distinct and below `rows`, in any
  // order. With a `fixed_sample` every take uses that sample (the order is computed once);
  // otherwise (GM only) the takes use `samples` in turn (which must outlive the queue).
  DriverQueue(Ordering ordering, std::optional<double> fixed_sample, std::span<const double> samples,
              std::vector<std::pair<double, uint64_t>> candidates, uint64_t rows);

  // Removes and returns the first remaining candidate under the ordering with the next sample,
  // the earliest row on ties. Requires a candidate, and a sample left that is not NaN.
  uint64_t take();

  // The driver's cell of `row` has become the quiet NaN that marks removed cells.
  void convert(uint64_t row);

 private:
  enum State : unsigned char { kGone, kWaiting, kConverted };

  // The first remaining entry of a list sorted by (key, row), skipping converted rows.
  std::optional<KeyRow> head(const std::vector<KeyRow>& list, uint64_t& next) const;

  Ordering ordering_;
  std::optional<double> fixed_sample_;
  std::vector<State> state_;  // per row
  // Fixed sample: every candidate by (key, row). Otherwise the NaN driver values, which key
  // the same for every sample, before and after the numbers; the numbers by nearness.
  std::vector<KeyRow> sorted_;
  uint64_t sorted_next_ = 0;
  std::vector<KeyRow> high_nans_;
  uint64_t high_next_ = 0;
  std::optional<NearestRemaining> numbers_;
  std::span<const double> samples_;
  std::vector<uint64_t> places_;  // of the samples among the numbers
  uint64_t takes_ = 0;
  std::priority_queue<uint64_t, std::vector<uint64_t>, std::greater<>> converted_;
  uint64_t converted_key_;
};

}  // namespace lacuna
