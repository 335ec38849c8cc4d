// What a value loop takes from one column (or pair) over all its passes, recorded by a first
// stage that runs the passes on counts alone: how many cells, and the samples of the passes in
// which it takes one (kept as a single value while they are all equal, which is the common case:
// MAX and MIN sample nothing, and GM with zero variance samples the centre every time).
#pragma once

#include <cstdint>
#include <vector>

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
    if (!one_sample) samples.insert(samples.end(), passes, s);
    picks += passes;
  }

  // The sample of the pass that takes the cell of rank i (i < picks).
  double sample_of(uint64_t i) const { return one_sample ? sample : samples[i]; }
};

}  // namespace lacuna
