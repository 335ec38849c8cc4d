// The MNAR call's generation and the value loop of GM, MAX and MIN.
//
// The value loop is computed in two stages with the same result as running it pass by pass.
// Whether a chosen column yields a cell in a pass depends only on how many candidates it has
// left, never on which, so a first stage runs the passes on counts alone: it makes every draw in
// order (column choices, samples), raises "Sample is nan" where a pass would, and records for
// each column how many cells it yields and the samples of the passes in which it yields. The
// second stage then finds each column's cells independently: with one sample for all its passes
// (always for MAX and MIN) the cells are the column's first candidates under the ordering, that
// is those up to the candidate of rank picks - 1 by (key, row), found by a selection (see
// select.hpp) and removed in one pass over the table; otherwise a NearestRemaining replays the
// samples in order.
//
// MAX and MIN keys do not depend on a sample, so their selection pass also counts the
// candidates: its bracket is set for the ranks that the counts of the rows sampled predict, and
// only a column whose rank the bracket misses needs a second pass.
#include "core/generators/mnar.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "core/cancel.hpp"
#include "core/fault.hpp"
#include "core/parallel.hpp"
#include "core/generators/nearest.hpp"
#include "core/generators/order.hpp"
#include "core/generators/scan.hpp"
#include "core/generators/select.hpp"
#include "core/generators/take_plan.hpp"
#include "core/generators/utils.hpp"

namespace lacuna {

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
  const auto fixed_values = fixed_samples(gm, parameters, candidates);
  const bool fixed = fixed_values.has_value();
  uint64_t skipped = 0;  // samples of fixed value not drawn yet
  uint64_t placed = 0;
  cancel::Pacer pacer;
  while (placed < target) {
    pacer.step();
    // Every removed cell was a candidate: with none left no pass can remove anything.
    if (placed == eligible) {
      plan.removal.ended_short = true;
      break;
    }
    uint64_t remaining = target - placed;
    if (fixed && remaining >= cols) {
      uint64_t passes = 0;
      placed += record_full_passes(plan.columns, candidates, *fixed_values, remaining, passes);
      if (gm) skipped += passes * cols;
      continue;
    }
    skip_samples(source, skipped);
    skipped = 0;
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
      TakePlan& column = plan.columns[chosen[i]];
      if (column.picks == candidates[chosen[i]]) continue;
      column.record(samples[i]);
      ++placed;
    }
  }
  skip_samples(source, skipped);
  plan.removal.placed = placed;
  return plan;
}

namespace {

// Removes, in one pass over the table, the candidates up to each column's threshold.
template <Ordering kOrdering>
void remove_up_to(Matrix& m, std::span<const uint64_t> protected_columns, std::span<const Threshold> thresholds) {
  std::vector<uint64_t> columns(thresholds.size());
  for (size_t i = 0; i < thresholds.size(); ++i) columns[i] = thresholds[i].column;
  const double nan = missing_value();
  scan::for_runs(m, scan::Bands(m.rows()), columns, protected_columns, [&](uint64_t, const scan::Run<double>& run) {
    const Threshold& t = thresholds[run.slot];
    const uint64_t j = t.column;
    double* cell = run.first;
    for (uint64_t r = run.begin; r < run.end; ++r, cell += run.stride) {
      double v = *cell;
      uint64_t key = order_key<kOrdering>(v, t.sample);
      bool first = (key < t.last.key) | ((key == t.last.key) & (r <= t.last.row));
      *cell = (!std::isnan(v) & (protected_columns[r] != j) & first) ? nan : v;
    }
  });
}

// Replays the yielding passes of column j with their samples, nearest remaining value first;
// returns the rows taken.
std::vector<uint64_t> replay_nearest(std::vector<std::pair<double, uint64_t>> candidates, const TakePlan& plan) {
  NearestRemaining nearest(std::move(candidates));
  std::vector<uint64_t> taken;
  taken.reserve(plan.samples.size());
  cancel::Pacer pacer;
  for (double sample : plan.samples) {
    pacer.step();
    taken.push_back(nearest.take(sample));
  }
  return taken;
}

// The rows taken from each listed column with several samples. Their candidates are gathered a
// few columns at a time, in one pass over the table each, to bound the memory they take.
std::vector<std::vector<uint64_t>> nearest_rows(const Matrix& m, std::span<const uint64_t> columns,
                                                std::span<const uint64_t> protected_columns, const ValuePlan& plan) {
  constexpr uint64_t kColumnsAtOnce = 2;
  std::vector<std::vector<uint64_t>> taken(columns.size());
  scan::Bands bands(m.rows());
  for (uint64_t first = 0; first < columns.size(); first += kColumnsAtOnce) {
    auto group = columns.subspan(first, std::min<uint64_t>(kColumnsAtOnce, columns.size() - first));
    std::vector<std::vector<std::pair<double, uint64_t>>> gathered(bands.count() * group.size());
    scan::for_runs(m, bands, group, protected_columns, [&](uint64_t band, const scan::Run<const double>& run) {
      auto& out = gathered[band * group.size() + run.slot];
      if (out.capacity() == 0) out.reserve(bands.end(band) - bands.begin(band));  // no slack from growing
      const double* cell = run.first;
      for (uint64_t r = run.begin; r < run.end; ++r, cell += run.stride) {
        if (!std::isnan(*cell) && protected_columns[r] != run.column) out.emplace_back(*cell, r);
      }
    });
    parallel::for_each_index(group.size(), [&](uint64_t s) {
      std::vector<std::pair<double, uint64_t>> candidates;
      uint64_t total = 0;
      for (uint64_t b = 0; b < bands.count(); ++b) total += gathered[b * group.size() + s].size();
      candidates.reserve(total);
      for (uint64_t b = 0; b < bands.count(); ++b) {
        auto& part = gathered[b * group.size() + s];
        candidates.insert(candidates.end(), part.begin(), part.end());
        part = {};
      }
      taken[first + s] = replay_nearest(std::move(candidates), plan.columns[group[s]]);
    });
  }
  return taken;
}

template <Ordering kOrdering>
std::pair<ValuePlan, std::vector<Threshold>> plan_extreme(const Matrix& m, std::span<const uint64_t> protected_columns,
                                                          const PlanOfCounts& plan_of) {
  const uint64_t cols = m.cols();
  std::vector<uint64_t> columns(cols);
  std::iota(columns.begin(), columns.end(), uint64_t{0});
  ValueRule<kOrdering, true> rule{protected_columns, {}};
  BracketSelection selection(m, rule, columns);
  selection.take_samples();
  std::vector<uint64_t> estimated(cols);
  for (uint64_t j = 0; j < cols; ++j) estimated[j] = selection.estimated_count(j);
  ValuePlan guess = plan_of(estimated, false);
  parallel::for_each_index(cols, [&](uint64_t j) {
    uint64_t rank = std::max<uint64_t>(guess.columns[j].picks, 1) - 1;
    selection.bracket(j, rank, rank);
  });
  selection.scan();
  std::vector<uint64_t> candidates(cols);
  for (uint64_t j = 0; j < cols; ++j) candidates[j] = selection.selected(j);
  ValuePlan plan = plan_of(candidates, true);

  std::vector<std::optional<KeyRow>> found(cols);
  parallel::for_each_index(cols, [&](uint64_t j) {
    if (plan.columns[j].picks > 0) found[j] = selection.find(j, plan.columns[j].picks - 1, true);
  });
  std::vector<uint64_t> missed, ranks;
  for (uint64_t j = 0; j < cols; ++j) {
    if (plan.columns[j].picks > 0 && !found[j]) {
      missed.push_back(j);
      ranks.push_back(plan.columns[j].picks - 1);
    }
  }
  auto again = select_ranks(m, rule, missed, ranks, ranks, true);
  for (uint64_t i = 0; i < missed.size(); ++i) found[missed[i]] = again[i].first;
  std::vector<Threshold> thresholds;
  for (uint64_t j = 0; j < cols; ++j) {
    if (found[j]) thresholds.push_back({j, 0.0, *found[j]});
  }
  return {std::move(plan), std::move(thresholds)};
}

}  // namespace

std::pair<ValuePlan, std::vector<Threshold>> plan_extreme(Ordering ordering, const Matrix& m,
                                                          std::span<const uint64_t> protected_columns,
                                                          const PlanOfCounts& plan) {
  if (ordering == Ordering::kMax) return plan_extreme<Ordering::kMax>(m, protected_columns, plan);
  if (ordering == Ordering::kMin) return plan_extreme<Ordering::kMin>(m, protected_columns, plan);
  fault("plan_extreme takes MAX or MIN");
}

std::vector<Threshold> one_sample_thresholds(const Matrix& m, std::span<const uint64_t> protected_columns,
                                             const ValuePlan& plan, std::vector<uint64_t>& several) {
  std::vector<uint64_t> selected, ranks;
  std::vector<double> samples(m.cols(), 0.0);
  for (uint64_t j = 0; j < m.cols(); ++j) {
    const TakePlan& column = plan.columns[j];
    if (column.picks == 0) continue;
    if (column.one_sample) {
      selected.push_back(j);
      ranks.push_back(column.picks - 1);
      samples[j] = column.sample;
    } else {
      several.push_back(j);
    }
  }
  ValueRule<Ordering::kGm, true> rule{protected_columns, samples};
  auto found = select_ranks(m, rule, selected, ranks, ranks, true);
  std::vector<Threshold> thresholds(selected.size());
  for (size_t i = 0; i < selected.size(); ++i) thresholds[i] = {selected[i], samples[selected[i]], found[i].first};
  return thresholds;
}

Removal remove_by_value(const Mode& mode, std::span<const GmParameters> parameters, Matrix& m,
                        std::span<const uint64_t> protected_columns, uint64_t target, RandomSource& source) {
  const uint64_t cols = m.cols();
  if (target == 0 || m.rows() == 0 || cols == 0) return {};
  if (!std::holds_alternative<GmMode>(mode)) {
    bool max = std::holds_alternative<MaxMode>(mode);
    auto plan_of = [&](std::span<const uint64_t> candidates, bool final) {
      if (final) return plan_passes(false, {}, candidates, target, source);
      RandomSource trial = source;
      return plan_passes(false, {}, candidates, target, trial);
    };
    auto [plan, thresholds] = plan_extreme(max ? Ordering::kMax : Ordering::kMin, m, protected_columns, plan_of);
    if (max) {
      remove_up_to<Ordering::kMax>(m, protected_columns, thresholds);
    } else {
      remove_up_to<Ordering::kMin>(m, protected_columns, thresholds);
    }
    return plan.removal;
  }

  std::vector<uint64_t> candidates = protected_present(grid_of(m), protected_columns);
  for (uint64_t j = 0; j < cols; ++j) candidates[j] = parameters[j].values - candidates[j];
  ValuePlan plan = plan_passes(true, parameters, candidates, target, source);
  // Columns with one sample: a selection of their threshold under the GM ordering; columns with
  // several samples: the nearest remaining value of each pass, in pass order.
  std::vector<uint64_t> nearest;
  std::vector<Threshold> thresholds = one_sample_thresholds(m, protected_columns, plan, nearest);
  std::vector<std::vector<uint64_t>> taken = nearest_rows(m, nearest, protected_columns, plan);
  remove_up_to<Ordering::kGm>(m, protected_columns, thresholds);
  const double nan = missing_value();
  parallel::for_each_index(nearest.size(), [&](uint64_t i) {
    for (uint64_t r : taken[i]) m.at(r, nearest[i]) = nan;
  });
  return plan.removal;
}

Removal amputate_mnar(const Mode& mode, Matrix& m, uint64_t target, RandomSource& source) {
  std::vector<GmParameters> parameters;
  if (auto* gm = std::get_if<GmMode>(&mode)) {
    // Without a target the parameters matter only for their fault, a rank beyond the column,
    // which needs mean > 1.
    if (target > 0 || gm->mean > 1) parameters = gm_parameters(m, gm->mean, gm->var);
  }
  std::vector<uint64_t> protected_columns = fix(m.rows(), m.cols(), source, mode);
  if (m.rows() == 0 || m.cols() == 0) return {};
  if (auto* block = std::get_if<BlockMode>(&mode)) {
    return remove_blocks(*block, m, protected_columns[0], target, source);
  }
  if (auto* blob = std::get_if<BlobMode>(&mode)) return remove_blobs(*blob, m, protected_columns, target, source);
  return remove_by_value(mode, parameters, m, protected_columns, target, source);
}

}  // namespace lacuna
