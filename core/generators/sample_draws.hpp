// GM samples drawn ahead: the results of draw_sample for the samples that come next in a
// source's stream, computed in parallel batches. A sample reads four words, unless its first unit
// real comes out below kSmallestFirstUnit (almost never): a batch is computed on that assumption
// and ends before the first sample that breaks it, which is then drawn for real. What a sample
// gives for its mean and spread is c * s * sd + mean, so c * s is what a batch keeps. Pure C++.
#pragma once

#include <cstdint>
#include <vector>

#include "core/random_source.hpp"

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

}  // namespace lacuna
