/*
 * Serves normal samples from batches of products computed in parallel, leaving only the scaling by
 * mean and spread to each call. Until release() or a real redraw moves the source, position_ alone
 * tracks the samples handed out. A refill therefore continues from position_, and asks the source
 * where it stands only on first use or after a release.
 */
#include "core/generators/sample_draws.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/parallel.hpp"
#include "core/generators/utils.hpp"

namespace lacuna {
namespace {
constexpr uint64_t kWordsPerSample = 4;
constexpr uint64_t kSamplesPerTask = 4096;
constexpr uint64_t kLargestBatch = uint64_t{1} << 16;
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
  const uint64_t tasks = (count + kSamplesPerTask - 1) / kSamplesPerTask;
  // Each task writes only its own entry, so no lock is needed; count means it met no redraw.
  std::vector<uint64_t> first_redraw(tasks, count);
  parallel::for_each_index(tasks, [&](uint64_t t) {
    const uint64_t begin = t * kSamplesPerTask;
    const uint64_t end = std::min(begin + kSamplesPerTask, count);
    std::vector<uint32_t> words((end - begin) * kWordsPerSample);
    source_.peek_words(position_ + begin * kWordsPerSample, words);
    for (uint64_t i = 0; i < end - begin; ++i) {
      const uint32_t* w = &words[i * kWordsPerSample];
      double u1 = RandomSource::unit_from_bits(w[0] | (uint64_t{w[1]} << 32));
      if (u1 < RandomSource::kSmallestFirstUnit) {
        first_redraw[t] = begin + i;
        return;
      }
      double u2 = RandomSource::unit_from_bits(w[2] | (uint64_t{w[3]} << 32));
      products_[begin + i] = RandomSource::normal_product(u1, u2);
    }
  });
  // A redraw shifts the words of every later sample, so products past the earliest one are
  // dropped, even those other tasks finished. A redraw at index 0 leaves none, which sends next()
  // to the real draw.
  products_.resize(*std::min_element(first_redraw.begin(), first_redraw.end()));
}

double SampleDraws::next(double mean, double sd) {
  if (!active_ || used_ == products_.size()) refill();
  double product;
  if (used_ < products_.size()) {
    product = products_[used_++];
    // Advanced before the parameters are checked: a NaN mean or zero spread uses up four words
    // too.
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
  // With 3 of a first batch's 64 products used, this lands 12 words past its start.
  source_.seek(position_);
  products_.clear();
  used_ = 0;
  active_ = false;
}

}  // namespace lacuna
