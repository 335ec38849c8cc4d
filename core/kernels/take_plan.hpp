// What a value loop takes from one column (or pair) over all its passes, recorded by a first
// stage that runs the passes on counts alone: how many cells, and the samples of the passes in
// which it takes one (kept as a single value while they are all equal, which is the common case:
// MAX and MIN sample nothing, and GM with zero variance samples the centre every time).
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "core/cancel.hpp"

namespace lacuna {

struct TakePlan {
  uint64_t picks = 0;           // cells taken
  double sample = 0.0;          // the sample of the first pass that takes one
  bool one_sample = true;       // every such pass had a sample equal to `sample`
  std::vector<double> samples;  // the samples of those passes in order, when they differ

  // Records `passes` passes with the sample s.
  void record(double s, uint64_t passes = 1) {
    if (picks == 0) {
      sample = s;
    } else if (one_sample && !(s == sample)) {
      one_sample = false;
      samples.assign(picks, sample);
    }
    if (!one_sample) {
      // The plans of a loop grow side by side and move to larger buffers in the same pass, each
      // a copy of millions of samples on a large table: the work's token is polled before each.
      if (samples.capacity() - samples.size() < passes) cancel::poll();
      samples.insert(samples.end(), passes, s);
    }
    picks += passes;
  }

  // The sample of the pass that takes the cell of rank i (i < picks).
  double sample_of(uint64_t i) const { return one_sample ? sample : samples[i]; }
};

// Records together the passes over all plans that come next while `remaining` (the cells still
// to take) stays at least the number of plans: each such pass takes one cell, with the plan's
// sample, from every plan that has a candidate left (of its `candidates`), so they run alike
// until one of those plans runs out. Returns the cells taken, 0 when no plan has a candidate left.
inline uint64_t record_full_passes(std::span<TakePlan> plans, std::span<const uint64_t> candidates,
                                   std::span<const double> samples, uint64_t remaining, uint64_t& passes) {
  const uint64_t width = plans.size();
  uint64_t active = 0;
  uint64_t least_left = UINT64_MAX;
  for (uint64_t j = 0; j < width; ++j) {
    uint64_t left = candidates[j] - plans[j].picks;
    if (left == 0) continue;
    ++active;
    least_left = std::min(least_left, left);
  }
  passes = 0;
  if (active == 0) return 0;
  passes = std::min(least_left, (remaining - width) / active + 1);
  for (uint64_t j = 0; j < width; ++j) {
    if (candidates[j] != plans[j].picks) plans[j].record(samples[j], passes);
  }
  return passes * active;
}

}  // namespace lacuna
