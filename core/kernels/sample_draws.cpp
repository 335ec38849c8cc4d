#include "core/kernels/sample_draws.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <span>

#include "core/parallel.hpp"
#include "core/fault.hpp"

namespace lacuna {
namespace {
constexpr uint64_t kWordsPerSample = 4;
constexpr uint64_t kSamplesPerTask = 4096;
constexpr uint64_t kLargestBatch = uint64_t{1} << 16;
// A 64-bit value of 2^32 or more (a second word that is not 0) gives a unit real of at least 2^-32.
static_assert(0x1p-53 * static_cast<double>(uint64_t{1} << 21) >= RandomSource::kSmallestFirstUnit);

// A sample reads two 64-bit values, and one more each time its first unit real comes out below
// kSmallestFirstUnit (a value below 2^11), which almost never happens. This looks at `count`
// samples from word `start` on, in parallel, on the assumption that none does: it calls
// each(i, words) with the four words of every sample i before the first that breaks it, and
// returns that sample's index (`count` when none does), which must then be drawn for real.
template <class Each>
uint64_t first_redraw(const RandomSource& source, uint64_t start, uint64_t count, Each&& each) {
  const uint64_t tasks = (count + kSamplesPerTask - 1) / kSamplesPerTask;
  std::vector<uint64_t> first(tasks, count);
  parallel::for_each_index(tasks, [&](uint64_t t) {
    const uint64_t begin = t * kSamplesPerTask;
    const uint64_t end = std::min(begin + kSamplesPerTask, count);
    const uint64_t n = (end - begin) * kWordsPerSample;
    std::unique_ptr<uint32_t[]> buffer(new uint32_t[n]);  // every word written by peek_words
    std::span<uint32_t> words(buffer.get(), n);
    source.peek_words(start + begin * kWordsPerSample, words);
    // A first unit real below kSmallestFirstUnit needs a 64-bit value below 2^11, so a second word
    // of 0: without one, no sample of the task breaks the assumption (looked at without a branch).
    bool maybe = false;
    for (uint64_t i = 0; i < end - begin; ++i) maybe |= words[i * kWordsPerSample + 1] == 0;
    if (!maybe) {
      for (uint64_t i = 0; i < end - begin; ++i) each(begin + i, &words[i * kWordsPerSample]);
      return;
    }
    for (uint64_t i = 0; i < end - begin; ++i) {
      const uint32_t* w = &words[i * kWordsPerSample];
      if (RandomSource::unit_from_bits(w[0] | (uint64_t{w[1]} << 32)) < RandomSource::kSmallestFirstUnit) {
        first[t] = begin + i;
        return;
      }
      each(begin + i, w);
    }
  });
  return *std::min_element(first.begin(), first.end());
}
}  // namespace

void SampleDraws::refill() {
  if (!active_) {
    position_ = source_.position();
    active_ = true;
  }
  const uint64_t count = batch_;
  batch_ = std::min(batch_ * 2, kLargestBatch);
  products_.resize(count);
  used_ = 0;
  products_.resize(first_redraw(source_, position_, count, [&](uint64_t i, const uint32_t* w) {
    const double u1 = RandomSource::unit_from_bits(w[0] | (uint64_t{w[1]} << 32));
    const double u2 = RandomSource::unit_from_bits(w[2] | (uint64_t{w[3]} << 32));
    products_[i] = RandomSource::normal_product(u1, u2);
  }));
}

double SampleDraws::next(double mean, double sd) {
  if (!active_ || used_ == products_.size()) refill();
  double product;
  if (used_ < products_.size()) {
    product = products_[used_++];
    position_ += kWordsPerSample;
  } else {
    // This sample redraws its first unit real: drawn for real.
    source_.seek(position_);
    double sample = draw_sample(source_, mean, sd);
    position_ = source_.position();
    products_.clear();
    used_ = 0;
    return sample;
  }
  // As draw_sample: a NaN parameter gives NaN, a zero spread with a non-zero mean the mean.
  if (std::isnan(mean) || std::isnan(sd)) return std::numeric_limits<double>::quiet_NaN();
  if (sd == 0 && mean != 0) return mean;
  return product * sd + mean;
}

void SampleDraws::release() {
  if (!active_) return;
  source_.seek(position_);
  products_.clear();
  used_ = 0;
  active_ = false;
}

double draw_sample(RandomSource& source, double mean, double sd) {
  // draw_normal returns c * s * sd + mean with c and s finite: with sd = 0 that is mean exactly
  // unless mean is a zero (whose sign the product may change); a NaN parameter gives NaN.
  bool nan_result = std::isnan(mean) || std::isnan(sd);
  if (nan_result || (sd == 0 && mean != 0)) {
    double u1 = source.draw_unit();
    while (u1 < RandomSource::kSmallestFirstUnit) u1 = source.draw_unit();
    source.draw_unit();
    return nan_result ? std::numeric_limits<double>::quiet_NaN() : mean;
  }
  return source.draw_normal(mean, sd);
}

std::optional<std::vector<double>> fixed_samples(bool gm, std::span<const GmParameters> parameters,
                                                 std::span<const uint64_t> candidates) {
  std::vector<double> samples(candidates.size(), 0.0);
  for (uint64_t j = 0; gm && j < candidates.size(); ++j) {
    if (candidates[j] > 0 && !(parameters[j].spread == 0 && !std::isnan(parameters[j].centre))) return std::nullopt;
    samples[j] = parameters[j].centre;
  }
  return samples;
}

void skip_samples(RandomSource& source, uint64_t count) {
  // The samples are looked at a few million at a time, so that one drawn for real wastes little.
  constexpr uint64_t kSamplesAtOnce = uint64_t{1} << 22;
  while (count > 0) {
    const uint64_t at_once = std::min(count, kSamplesAtOnce);
    const uint64_t start = source.position();
    const uint64_t redraw = first_redraw(source, start, at_once, [](uint64_t, const uint32_t*) {});
    if (redraw == at_once) {
      source.seek(start + at_once * kWordsPerSample);
      count -= at_once;
      continue;
    }
    source.seek(start + redraw * kWordsPerSample);
    draw_sample(source, 1.0, 0.0);
    count -= redraw + 1;
  }
}

void draw_samples(std::span<const uint64_t> columns, std::span<const GmParameters> parameters, SampleDraws& draws,
                  std::span<double> out) {
  for (size_t i = 0; i < columns.size(); ++i) {
    uint64_t j = columns[i];
    if (j >= parameters.size()) {
      fault("index out of range: column " + std::to_string(j) + " of " + std::to_string(parameters.size()));
    }
    out[i] = draws.next(parameters[j].centre, parameters[j].spread);
  }
}

}  // namespace lacuna
