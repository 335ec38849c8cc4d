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
std::vector<uint64_t> candidate_counts(std::span<const uint64_t> keys, uint64_t rows,
                                       std::span<const uint64_t> protected_columns) {
  return parallel::map_indices(protected_columns.empty() ? 0 : keys.size() / rows, [&](uint64_t j) {
    const uint64_t* column = keys.data() + j * rows;
    uint64_t count = 0;
    for (uint64_t r = 0; r < rows; ++r) count += !is_nan_key(column[r]) && protected_columns[r] != j;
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

// The cells of a column with one sample for all its passes: the candidates whose (key, row) is at
// most (key, last_row) under the ordering.
struct Threshold {
  bool any = false;
  uint64_t key = 0;
  uint64_t last_row = 0;
};

Threshold first_candidates(std::span<const uint64_t> column, uint64_t j, std::span<const uint64_t> protected_columns,
                           Ordering ordering, const ColumnPlan& plan) {
  if (plan.picks == 0) return {};
  std::vector<uint64_t> keys;
  for (uint64_t r = 0; r < column.size(); ++r) {
    if (!is_nan_key(column[r]) && protected_columns[r] != j) {
      keys.push_back(order_key(ordering, from_total_order_key(column[r]), plan.sample));
    }
  }
  auto kth = keys.begin() + static_cast<std::ptrdiff_t>(plan.picks - 1);
  std::nth_element(keys.begin(), kth, keys.end());
  uint64_t key = *kth;
  // Candidates with the threshold key are taken in row order, as many as the picks leave.
  uint64_t ties = plan.picks - static_cast<uint64_t>(std::count_if(keys.begin(), kth, [&](uint64_t k) { return k < key; }));
  for (uint64_t r = 0; r < column.size(); ++r) {
    if (is_nan_key(column[r]) || protected_columns[r] == j) continue;
    if (order_key(ordering, from_total_order_key(column[r]), plan.sample) == key && --ties == 0) {
      return {true, key, r};
    }
  }
  fault("selection lost its threshold row");
}

// Replays the yielding passes of column j with their samples, nearest remaining value first;
// returns the rows taken.
std::vector<uint64_t> nearest_candidates(std::span<const uint64_t> column, uint64_t j,
                                         std::span<const uint64_t> protected_columns, const ColumnPlan& plan) {
  std::vector<std::pair<double, uint64_t>> candidates;
  for (uint64_t r = 0; r < column.size(); ++r) {
    if (!is_nan_key(column[r]) && protected_columns[r] != j) {
      candidates.emplace_back(from_total_order_key(column[r]), r);
    }
  }
  NearestRemaining nearest(std::move(candidates));
  std::vector<uint64_t> taken;
  taken.reserve(plan.samples.size());
  for (double sample : plan.samples) taken.push_back(nearest.take(sample));
  return taken;
}

}  // namespace

Removal remove_by_value(const Mode& mode, std::span<const GmParameters> parameters, Matrix& m,
                        std::span<const uint64_t> keys, std::span<const uint64_t> protected_columns, uint64_t target,
                        RandomSource& source) {
  const uint64_t rows = m.rows();
  const uint64_t cols = m.cols();
  bool gm = std::holds_alternative<GmMode>(mode);
  Ordering ordering = gm ? Ordering::kGm : std::holds_alternative<MaxMode>(mode) ? Ordering::kMax : Ordering::kMin;
  std::vector<uint64_t> candidates = candidate_counts(keys, rows, protected_columns);
  ValuePlan plan = plan_passes(gm, parameters, candidates, target, source);

  std::vector<Threshold> thresholds(cols);
  std::vector<std::vector<uint64_t>> taken(cols);
  parallel::for_each_index(cols, [&](uint64_t j) {
    auto column = keys.subspan(j * rows, rows);
    if (plan.columns[j].one_sample) {
      thresholds[j] = first_candidates(column, j, protected_columns, ordering, plan.columns[j]);
    } else {
      taken[j] = nearest_candidates(column, j, protected_columns, plan.columns[j]);
    }
  });
  // Mark in memory order: row blocks for a row-major table, columns for a column-major one.
  const double nan = missing_value();
  auto mark_cell = [&](uint64_t r, uint64_t j) {
    const Threshold& t = thresholds[j];
    if (!t.any) return;
    uint64_t value_key = keys[j * rows + r];
    if (is_nan_key(value_key) || protected_columns[r] == j) return;
    uint64_t key = order_key(ordering, from_total_order_key(value_key), plan.columns[j].sample);
    if (key < t.key || (key == t.key && r <= t.last_row)) m.at(r, j) = nan;
  };
  if (m.column_major()) {
    parallel::for_each_index(cols, [&](uint64_t j) {
      for (uint64_t r = 0; r < rows; ++r) mark_cell(r, j);
    });
  } else {
    parallel::for_ranges(rows, 1 << 12, [&](uint64_t begin, uint64_t end) {
      for (uint64_t r = begin; r < end; ++r) {
        for (uint64_t j = 0; j < cols; ++j) mark_cell(r, j);
      }
    });
  }
  parallel::for_each_index(cols, [&](uint64_t j) {
    for (uint64_t r : taken[j]) m.at(r, j) = nan;
  });
  return plan.removal;
}

Removal amputate_mnar(const Mode& mode, Matrix& m, uint64_t target, RandomSource& source) {
  bool by_value = !std::holds_alternative<BlockMode>(mode) && !std::holds_alternative<BlobMode>(mode);
  std::vector<uint64_t> keys;
  std::vector<GmParameters> parameters;
  if (by_value) keys = column_keys(m);
  if (auto* gm = std::get_if<GmMode>(&mode)) parameters = gm_parameters(keys, m.rows(), m.cols(), gm->mean, gm->var);
  std::vector<uint64_t> protected_columns = fix(m.rows(), m.cols(), source, mode);
  if (m.rows() == 0 || m.cols() == 0) return {};
  if (auto* block = std::get_if<BlockMode>(&mode)) {
    return remove_blocks(*block, m, protected_columns[0], target, source);
  }
  if (auto* blob = std::get_if<BlobMode>(&mode)) return remove_blobs(*blob, m, protected_columns, target, source);
  return remove_by_value(mode, parameters, m, keys, protected_columns, target, source);
}

}  // namespace lacuna
