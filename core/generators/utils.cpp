// GM parameters, samples and the mark step.
#include "core/generators/utils.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>
#include <string>

#include "core/fault.hpp"
#include "core/parallel.hpp"
#include "core/generators/common.hpp"
#include "core/generators/order.hpp"
#include "core/generators/sample_draws.hpp"
#include "core/generators/select.hpp"

namespace lacuna {
namespace {

// The centre ranks without the check of k.
CentreRanks ranks_of(double mean, uint64_t n) {
  uint64_t k = saturating_u64(std::floor(mean * static_cast<double>(n)));
  uint64_t upper = std::min(k, n - 1);
  // s(k - 1) is s(k') itself when k = n, else the value just before rank k'.
  uint64_t lower = n % 2 == 0 && k != 0 && k == upper ? k - 1 : upper;
  return {k, upper, lower};
}

}  // namespace

CentreRanks centre_ranks(double mean, uint64_t n) {
  CentreRanks ranks = ranks_of(mean, n);
  if (ranks.k > n) {
    fault("index out of range: GM centre rank " + std::to_string(ranks.k) + " in a column of " + std::to_string(n) +
          " values");
  }
  return ranks;
}

GmParameters gm_from_keys(double mean, double var, uint64_t n, uint64_t lower, uint64_t upper, uint64_t least,
                          uint64_t greatest) {
  CentreRanks ranks = ranks_of(mean, n);
  double low = from_total_order_key(lower);
  double high = from_total_order_key(upper);
  double centre = n % 2 == 0 && ranks.k != 0 ? (low + high) * 0.5 : high;
  double spread = var * (from_total_order_key(greatest) - from_total_order_key(least));
  return {centre, spread, n};
}

std::vector<GmParameters> gm_parameters(const Matrix& m, double mean, double var) {
  std::vector<uint64_t> columns(m.cols());
  std::iota(columns.begin(), columns.end(), uint64_t{0});
  return gm_parameters(m, mean, var, columns);
}

std::vector<GmParameters> gm_parameters(const Matrix& m, double mean, double var, std::span<const uint64_t> columns) {
  constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
  std::vector<GmParameters> out(m.cols(), GmParameters{kNan, kNan, 0});
  if (m.rows() == 0) return out;
  const uint64_t count = columns.size();
  // MIN keys of the cells that hold a number are their totalOrder keys.
  ValueRule<Ordering::kMin, false> rule{};
  BracketSelection selection(m, rule, columns);
  selection.take_samples();
  parallel::for_each_index(count, [&](uint64_t s) {
    uint64_t n = std::max<uint64_t>(selection.estimated_count(s), 1);
    CentreRanks ranks = ranks_of(mean, n);
    selection.bracket(s, ranks.lower, std::max(ranks.lower, ranks.upper));
  });
  selection.scan();

  std::vector<std::optional<std::pair<KeyRow, KeyRow>>> found(count);
  parallel::for_each_index(count, [&](uint64_t s) {
    uint64_t n = selection.selected(s);
    if (n == 0) return;
    CentreRanks ranks = ranks_of(mean, n);
    if (ranks.k > n) return;
    auto lower = selection.find(s, ranks.lower, false);
    auto upper = lower ? selection.find(s, ranks.upper, false) : std::nullopt;
    if (upper) found[s] = {*lower, *upper};
  });
  // Columns whose bracket missed their ranks, in a second selection.
  std::vector<uint64_t> missed, missed_columns, first, last;
  for (uint64_t s = 0; s < count; ++s) {
    uint64_t n = selection.selected(s);
    if (n == 0) continue;
    CentreRanks ranks = centre_ranks(mean, n);
    if (!found[s]) {
      missed.push_back(s);
      missed_columns.push_back(columns[s]);
      first.push_back(ranks.lower);
      last.push_back(ranks.upper);
    }
  }
  auto again = select_ranks(m, rule, missed_columns, first, last, false);
  for (uint64_t i = 0; i < missed.size(); ++i) found[missed[i]] = again[i];

  for (uint64_t s = 0; s < count; ++s) {
    uint64_t n = selection.selected(s);
    if (n == 0) continue;
    out[columns[s]] = gm_from_keys(mean, var, n, found[s]->first.key, found[s]->second.key, selection.least_key(s),
                                   selection.greatest_key(s));
  }
  return out;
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
  // A sample reads two 64-bit values, and one more each time its first unit real comes out
  // below kSmallestFirstUnit (a value below 2^11), which almost never happens. The words are
  // computed ahead in parallel on the assumption that it does not; the first sample that
  // breaks it is drawn for real, and the skipping goes on after it.
  constexpr uint64_t kWordsPerSample = 4;
  constexpr uint64_t kSamplesPerTask = 4096;
  constexpr uint64_t kSamplesAtOnce = uint64_t{1} << 22;
  while (count > 0) {
    const uint64_t at_once = std::min(count, kSamplesAtOnce);
    const uint64_t start = source.position();
    const uint64_t tasks = (at_once + kSamplesPerTask - 1) / kSamplesPerTask;
    std::vector<uint64_t> first_redraw(tasks, UINT64_MAX);
    parallel::for_each_index(tasks, [&](uint64_t t) {
      const uint64_t begin = t * kSamplesPerTask;
      const uint64_t end = std::min(begin + kSamplesPerTask, at_once);
      std::vector<uint32_t> words((end - begin) * kWordsPerSample);
      source.peek_words(start + begin * kWordsPerSample, words);
      for (uint64_t i = 0; i < end - begin; ++i) {
        uint64_t first = words[i * kWordsPerSample] | (uint64_t{words[i * kWordsPerSample + 1]} << 32);
        if (RandomSource::unit_from_bits(first) < RandomSource::kSmallestFirstUnit) {
          first_redraw[t] = begin + i;
          return;
        }
      }
    });
    const uint64_t redraw = *std::min_element(first_redraw.begin(), first_redraw.end());
    if (redraw == UINT64_MAX) {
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

double missing_value() { return std::bit_cast<double>(uint64_t{0x7FF8000000000000}); }

uint64_t mark(Matrix& m, std::span<const Cell> cells) {
  const double nan = missing_value();
  parallel::for_ranges(cells.size(), 1 << 14, [&](uint64_t begin, uint64_t end) {
    // A cell listed twice may be written by two workers; both write the same value.
    for (uint64_t i = begin; i < end; ++i) {
      std::atomic_ref<double>(m.at(cells[i].row, cells[i].col)).store(nan, std::memory_order_relaxed);
    }
  });
  return cells.size();
}

}  // namespace lacuna
