#include "core/generators/driver_queue.hpp"

#include <algorithm>
#include <cmath>

#include "core/cancel.hpp"
#include "core/fault.hpp"
#include "core/kernels/marking.hpp"
#include "core/parallel.hpp"

namespace lacuna {

DriverQueue::DriverQueue(Ordering ordering, std::optional<double> fixed_sample, std::span<const double> samples,
                         std::vector<std::pair<double, uint64_t>> candidates, uint64_t rows)
    : ordering_(ordering), fixed_sample_(fixed_sample), state_(rows, kGone), samples_(samples),
      converted_key_(order_key(ordering, missing_value(), 0.0)) {
  // A pair holds up to a whole column of candidates: every pass over them polls as it goes.
  cancel::Pacer pacer;
  for (const auto& candidate : candidates) {
    pacer.step();
    state_[candidate.second] = kWaiting;
  }
  if (fixed_sample_) {
    sorted_.reserve(candidates.size());
    for (const auto& [v, row] : candidates) {
      pacer.step();
      sorted_.push_back({order_key(ordering, v, *fixed_sample_), row});
    }
    parallel::sort_polled(sorted_, std::less<>());
    return;
  }
  // GM with a sample per take: a NaN value keys as itself, so negative NaNs come before every
  // number and positive ones after, whatever the sample.
  // The numbers stay in the candidates' own vector, in their order.
  uint64_t numbers = 0;
  for (const auto& [v, row] : candidates) {
    pacer.step();
    if (!std::isnan(v)) {
      candidates[numbers++] = {v, row};
    } else {
      (std::signbit(v) ? sorted_ : high_nans_).push_back({order_key(ordering, v, 0.0), row});
    }
  }
  candidates.resize(numbers);
  parallel::sort_polled(sorted_, std::less<>());
  parallel::sort_polled(high_nans_, std::less<>());
  if (numbers > 0) {
    numbers_.emplace(std::move(candidates));
    for (double sample : samples_) {
      if (std::isnan(sample)) fault("Sample is nan");
    }
    places_ = numbers_->places(samples_);
  }
}

std::optional<KeyRow> DriverQueue::head(const std::vector<KeyRow>& list, uint64_t& next) const {
  while (next < list.size() && state_[list[next].row] != kWaiting) ++next;
  if (next == list.size()) return std::nullopt;
  return list[next];
}

uint64_t DriverQueue::take() {
  if (!fixed_sample_ && takes_ == samples_.size()) fault("DriverQueue::take without a sample");
  const uint64_t t = takes_++;
  const double sample = fixed_sample_ ? *fixed_sample_ : samples_[t];
  if (std::isnan(sample)) fault("Sample is nan");
  // The best of each source; `source` says where it came from.
  enum Source { kNone, kSorted, kNumbers, kHigh, kConverted };
  KeyRow best{};
  Source source = kNone;
  auto consider = [&](std::optional<KeyRow> candidate, Source from) {
    if (candidate && (source == kNone || *candidate < best)) {
      best = *candidate;
      source = from;
    }
  };
  consider(head(sorted_, sorted_next_), kSorted);
  uint64_t group = 0;
  if (numbers_) {
    // Rows whose driver value has changed are still in the nearness structure: drop them when
    // they come up.
    while (!numbers_->empty()) {
      group = numbers_->find(sample, places_[t]);
      if (state_[numbers_->head_row(group)] == kWaiting) break;
      numbers_->take_head(group);
    }
    if (!numbers_->empty()) {
      uint64_t row = numbers_->head_row(group);
      consider(KeyRow{order_key(ordering_, numbers_->value(group), sample), row}, kNumbers);
    }
  }
  consider(head(high_nans_, high_next_), kHigh);
  if (!converted_.empty()) consider(KeyRow{converted_key_, converted_.top()}, kConverted);
  switch (source) {
    case kSorted: ++sorted_next_; break;
    case kNumbers: numbers_->take_head(group); break;
    case kHigh: ++high_next_; break;
    case kConverted: converted_.pop(); break;
    case kNone: fault("DriverQueue::take without a candidate");
  }
  state_[best.row] = kGone;
  return best.row;
}

void DriverQueue::convert(uint64_t row) {
  if (state_[row] != kWaiting) return;
  state_[row] = kConverted;
  converted_.push(row);
}

}  // namespace lacuna
