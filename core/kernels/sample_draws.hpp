// GM samples drawn ahead: the results of draw_sample for the samples that come next in a
// source's stream, computed in parallel batches. A sample reads four words, unless its first unit
// real comes out below kSmallestFirstUnit (almost never): a batch is computed on that assumption
// and ends before the first sample that breaks it, which is then drawn for real. What a sample
// gives for its mean and spread is c * s * sd + mean, so c * s is what a batch keeps. Pure C++.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/random_source.hpp"
#include "core/kernels/gm_parameters.hpp"

namespace lacuna {

class SampleDraws {
 public:
  explicit SampleDraws(RandomSource& source) : source_(source) {}
  SampleDraws(const SampleDraws&) = delete;
  SampleDraws& operator=(const SampleDraws&) = delete;
  ~SampleDraws() { release(); }

  // draw_sample(source, mean, sd) for the next sample. Between calls the source must not be
  // drawn from, except after release().
  double next(double mean, double sd);
  // Leaves the source just after the samples taken so far (what was computed ahead is dropped).
  void release();

 private:
  void refill();

  RandomSource& source_;
  bool active_ = false;
  uint64_t position_ = 0;         // the source's word at which the next sample starts
  std::vector<double> products_;  // c * s of the samples from position_ on
  uint64_t used_ = 0;
  uint64_t batch_ = 64;           // grows with use, so that a short plan computes little ahead
};

// One normal draw per listed column, in list order, from the column's parameters (draws computed
// ahead), into `out` (as long as `columns`). A column without parameters is an internal fault.
void draw_samples(std::span<const uint64_t> columns, std::span<const GmParameters> parameters, SampleDraws& draws,
                  std::span<double> out);

// The sample of every column (or pair) when none of them depends on the draws: 0.0 for MAX and
// MIN; for GM (`gm`, with the parameters) the centre, when the spread is 0 (a zero centre's sign
// may vary, but no distance depends on it), for every one that has candidates (the samples of
// the others are never looked at). Otherwise nullopt.
std::optional<std::vector<double>> fixed_samples(bool gm, std::span<const GmParameters> parameters,
                                                 std::span<const uint64_t> candidates);

// Moves the source on as `count` samples would, for samples whose values do not depend on the
// draws (a zero spread); the words are looked at in parallel, not drawn one by one.
void skip_samples(RandomSource& source, uint64_t count);

// draw_normal(mean, sd), computed without the logarithm and cosine when the result cannot depend
// on them (a zero spread with a non-zero mean, or a NaN parameter); the same draws either way.
double draw_sample(RandomSource& source, double mean, double sd);

}  // namespace lacuna
