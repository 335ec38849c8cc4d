// The MNAR call's generation and the value loop of GM, MAX and MIN.
//
// The value loop is computed in two stages with the same result as running it pass by pass.
// Whether a chosen column yields a cell in a pass depends only on how many candidates it has
// left, never on which, so a first stage runs the passes on counts alone: it makes every draw in
// order (column choices, samples), raises "Sample is nan" where a pass would, and records for
// each column how many cells it yields and the samples of the passes in which it yields. The
// second stage then finds each column's cells independently (in parallel): with one sample for
// all its passes (always for MAX and MIN) the cells are the column's first candidates under the
// ordering, found by a selection; otherwise a NearestRemaining replays the samples in order.
#include "mnar.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "../fault.hpp"
#include "../parallel.hpp"
#include "nearest.hpp"
#include "order.hpp"
#include "utils.hpp"

namespace lacuna {
namespace {

// What the passes of the value loop take from each column.
struct ColumnPlan {
  uint64_t picks = 0;            // cells the column yields
  double sample = 0.0;           // the sample of its first yielding pass
  bool one_sample = true;        // every yielding pass had a sample equal to `sample`
  std::vector<double> samples;   // the samples of its yielding passes, when they differ
};

struct ValuePlan {
  std::vector<ColumnPlan> columns;
  Removal removal;
};

// Candidates of every column: cells that hold a number and are not protected.
std::vector<uint64_t> candidate_counts(const Matrix& m, std::span<const uint64_t> protected_columns) {
  return parallel::map_indices(m.cols(), [&](uint64_t j) {
    uint64_t count = 0;
    for (uint64_t r = 0; r < m.rows(); ++r) count += !std::isnan(m.at(r, j)) && protected_columns[r] != j;
    return count;
  });
}

void record(ColumnPlan& column, double sample) {
  if (column.picks == 0) {
    column.sample = sample;
  } else if (column.one_sample && !(sample == column.sample)) {
    column.one_sample = false;
    column.samples.assign(column.picks, column.sample);
  }
  if (!column.one_sample) column.samples.push_back(sample);
  ++column.picks;
}

ValuePlan plan_passes(bool gm, std::span<const GmParameters> parameters, std::span<const uint64_t> candidates,
                      uint64_t target, RandomSource& source) {
  uint64_t cols = candidates.size();
  ValuePlan plan;
  plan.columns.resize(cols);
  uint64_t eligible = std::accumulate(candidates.begin(), candidates.end(), uint64_t{0});
  std::vector<uint64_t> all_columns(cols);
  std::iota(all_columns.begin(), all_columns.end(), uint64_t{0});
  std::vector<uint64_t> some_columns;
  std::vector<double> samples(cols, 0.0);
  uint64_t placed = 0;
  while (placed < target) {
    // Every removed cell was a candidate: with none left no pass can remove anything.
    if (placed == eligible) {
      plan.removal.ended_short = true;
      break;
    }
    uint64_t remaining = target - placed;
    std::span<const uint64_t> chosen = all_columns;
    if (remaining < cols) {
      some_columns = source.choose_distinct(cols, remaining);
      chosen = some_columns;
    }
    if (gm) draw_samples(chosen, parameters, source, samples);
    for (size_t i = 0; i < chosen.size(); ++i) {
      uint64_t j = chosen[i];
      if (plan.columns[j].picks == candidates[j]) continue;
      if (std::isnan(samples[i])) fault("Sample is nan");
    }
    for (size_t i = 0; i < chosen.size(); ++i) {
      ColumnPlan& column = plan.columns[chosen[i]];
      if (column.picks == candidates[chosen[i]]) continue;
      record(column, samples[i]);
      ++placed;
    }
  }
  plan.removal.placed = placed;
  return plan;
}

// Removes the `plan.picks` first candidates of column j under the ordering with its one sample.
void remove_first(Matrix& m, uint64_t j, std::span<const uint64_t> protected_columns, Ordering ordering,
                  const ColumnPlan& plan) {
  std::vector<std::pair<uint64_t, uint64_t>> keyed;
  for (uint64_t r = 0; r < m.rows(); ++r) {
    double v = m.at(r, j);
    if (!std::isnan(v) && protected_columns[r] != j) keyed.emplace_back(order_key(ordering, v, plan.sample), r);
  }
  auto end = keyed.begin() + static_cast<std::ptrdiff_t>(plan.picks);
  if (end != keyed.end()) std::nth_element(keyed.begin(), end - 1, keyed.end());
  const double nan = missing_value();
  for (auto it = keyed.begin(); it != end; ++it) m.at(it->second, j) = nan;
}

// Replays the yielding passes of column j with their samples, nearest remaining value first.
void remove_nearest(Matrix& m, uint64_t j, std::span<const uint64_t> protected_columns, const ColumnPlan& plan) {
  std::vector<std::pair<double, uint64_t>> candidates;
  for (uint64_t r = 0; r < m.rows(); ++r) {
    double v = m.at(r, j);
    if (!std::isnan(v) && protected_columns[r] != j) candidates.emplace_back(v, r);
  }
  NearestRemaining nearest(std::move(candidates));
  std::vector<uint64_t> taken;
  taken.reserve(plan.samples.size());
  for (double sample : plan.samples) taken.push_back(nearest.take(sample));
  const double nan = missing_value();
  for (uint64_t r : taken) m.at(r, j) = nan;
}

}  // namespace

Removal remove_by_value(const Mode& mode, std::span<const GmParameters> parameters, Matrix& m,
                        std::span<const uint64_t> protected_columns, uint64_t target, RandomSource& source) {
  bool gm = std::holds_alternative<GmMode>(mode);
  Ordering ordering = gm ? Ordering::kGm : std::holds_alternative<MaxMode>(mode) ? Ordering::kMax : Ordering::kMin;
  std::vector<uint64_t> candidates = candidate_counts(m, protected_columns);
  ValuePlan plan = plan_passes(gm, parameters, candidates, target, source);
  parallel::for_each_index(m.cols(), [&](uint64_t j) {
    const ColumnPlan& column = plan.columns[j];
    if (column.picks == 0) return;
    if (column.one_sample) {
      remove_first(m, j, protected_columns, ordering, column);
    } else {
      remove_nearest(m, j, protected_columns, column);
    }
  });
  return plan.removal;
}

Removal amputate_mnar(const Mode& mode, Matrix& m, uint64_t target, RandomSource& source) {
  std::vector<GmParameters> parameters;
  if (auto* gm = std::get_if<GmMode>(&mode)) parameters = gm_parameters(m, gm->mean, gm->var);
  std::vector<uint64_t> protected_columns = fix(m.rows(), m.cols(), source, mode);
  if (m.rows() == 0 || m.cols() == 0) return {};
  if (auto* block = std::get_if<BlockMode>(&mode)) {
    return remove_blocks(*block, m, protected_columns[0], target, source);
  }
  if (auto* blob = std::get_if<BlobMode>(&mode)) return remove_blobs(*blob, m, protected_columns, target, source);
  return remove_by_value(mode, parameters, m, protected_columns, target, source);
}

}  // namespace lacuna
