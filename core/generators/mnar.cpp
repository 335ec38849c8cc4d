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
#include <optional>

#include "core/cancel.hpp"
#include "core/fault.hpp"
#include "core/parallel.hpp"
#include "core/kernels/nearest.hpp"
#include "core/kernels/order.hpp"
#include "core/kernels/sample_draws.hpp"
#include "core/kernels/scan.hpp"
#include "core/kernels/select.hpp"
#include "core/kernels/select_rows.hpp"
#include "core/kernels/take_plan.hpp"
#include "core/kernels/gm_parameters.hpp"
#include "core/kernels/marking.hpp"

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
  SampleDraws draws(source);  // computes ahead only when the samples vary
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
      draws.release();
      some_columns = source.choose_distinct(cols, remaining);
      chosen = some_columns;
    }
    if (gm) draw_samples(chosen, parameters, draws, samples);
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
  draws.release();
  skip_samples(source, skipped);
  plan.removal.placed = placed;
  return plan;
}

// Four adjacent columns at a time (select_rows::remove): the thresholds' columns in groups (the
// last group ends at the last column, its lanes that an earlier group covers left alone), each
// group over a tile of rows that stays in cache while its groups read and write it.
bool removes_grouped(const Matrix& m) { return !m.column_major() && m.cols() >= 4 && select_rows::available(); }

uint64_t remove_grouped(Ordering ordering, Matrix& m, std::span<const uint64_t> protected_columns,
                        std::span<const Threshold> thresholds, uint8_t* mask) {
  if (thresholds.empty()) return 0;
  const uint64_t cols = m.cols();
  std::vector<select_rows::Cut> cuts;
  for (const Threshold& t : thresholds) {
    const uint64_t first = std::min(t.column / 4 * 4, cols - 4);
    if (cuts.empty() || cuts.back().column != first) cuts.push_back({.column = first});
    select_rows::Cut& cut = cuts.back();
    const uint64_t lane = t.column - first;
    cut.active[lane] = ~uint64_t{0};
    cut.key[lane] = t.last.key;
    cut.row[lane] = t.last.row;
    cut.sample[lane] = t.sample;
  }
  constexpr uint64_t kTileBytes = 16384;
  const scan::Bands bands(m.rows());
  const uint64_t span = cuts.back().column + 4 - cuts.front().column;
  const uint64_t tile_rows = std::max<uint64_t>(16, kTileBytes / sizeof(double) / span);
  double* cells = m.data();
  std::vector<uint64_t> removed = parallel::map_indices(bands.count(), [&](uint64_t band) {
    const uint64_t end = bands.end(band);
    uint64_t count = 0;
    for (uint64_t tile = bands.begin(band); tile < end; tile += tile_rows) {
      const uint64_t tile_end = std::min(tile + tile_rows, end);
      const uint64_t next_end = std::min(tile_end + tile_rows, end);
      scan::prefetch_lines(cells + tile_end * cols, cells + next_end * cols);
      scan::prefetch_lines(protected_columns.data() + tile_end, protected_columns.data() + next_end);
      for (const select_rows::Cut& cut : cuts) {
        count += select_rows::remove(ordering, cells, cols, protected_columns.data(), tile, tile_end, cut, mask);
      }
    }
    return count;
  });
  return std::accumulate(removed.begin(), removed.end(), uint64_t{0});
}

namespace {

// Removes, in one pass over the table, the candidates up to each column's threshold.
template <Ordering kOrdering>
void remove_up_to(Matrix& m, std::span<const uint64_t> protected_columns, std::span<const Threshold> thresholds) {
  if (thresholds.empty()) return;
  if (removes_grouped(m)) {
    remove_grouped(kOrdering, m, protected_columns, thresholds);
    return;
  }
  std::vector<uint64_t> columns(thresholds.size());
  for (size_t i = 0; i < thresholds.size(); ++i) columns[i] = thresholds[i].column;
  scan::for_runs(m, scan::Bands(m.rows()), columns, protected_columns, [&](uint64_t, const scan::Run<double>& run) {
    const Threshold& t = thresholds[run.slot];
    const uint64_t j = t.column;
    // Up to the threshold's row a cell whose key ties with it goes too, after it not.
    auto remove = [&]<bool kTies>(uint64_t begin, uint64_t end) {
      double* cell = run.first + (begin - run.begin) * run.stride;
      for (uint64_t r = begin; r < end; ++r, cell += run.stride) {
        double v = *cell;
        uint64_t key = order_key<kOrdering>(v, t.sample);
        const bool first = kTies ? key <= t.last.key : key < t.last.key;
        const bool present = !std::isnan(v);
        const bool unprotected = protected_columns[r] != j;
        blank_if(*cell, present & unprotected & first);  // no branch: the outcome is unpredictable
      }
    };
    const uint64_t split = std::clamp(t.last.row + 1, run.begin, run.end);
    remove.template operator()<true>(run.begin, split);
    remove.template operator()<false>(split, run.end);
  });
}

// Marks the cells taken from each listed column with several samples: in pass order, the nearest
// remaining value to each sample. Columns are replayed independently (a column's candidates
// depend on its own cells and the protected ones only, and the listed columns take no cells by
// threshold), so each one is marked as soon as it is replayed. Their candidates are gathered a
// few columns at a time, in one pass over the table each, to bound the memory they take.
void mark_nearest(Matrix& m, std::span<const uint64_t> columns, std::span<const uint64_t> protected_columns,
                  const ValuePlan& plan) {
  constexpr uint64_t kColumnsAtOnce = 2;
  const double nan = missing_value();
  scan::Bands bands(m.rows());
  for (uint64_t first = 0; first < columns.size(); first += kColumnsAtOnce) {
    auto group = columns.subspan(first, std::min<uint64_t>(kColumnsAtOnce, columns.size() - first));
    // Each band writes its candidates from its first row's place on; they are then moved down
    // band after band, so that a column's candidates never take more than one slot per row.
    std::vector<std::vector<std::pair<double, uint64_t>>> candidates(group.size());
    for (auto& c : candidates) parallel::grow_polled(c, m.rows());
    std::vector<uint64_t> found(bands.count() * group.size(), 0);
    scan::for_runs(m, bands, group, protected_columns, [&](uint64_t band, const scan::Run<double>& run) {
      auto* out = candidates[run.slot].data() + bands.begin(band) + found[band * group.size() + run.slot];
      uint64_t n = 0;
      const double* cell = run.first;
      for (uint64_t r = run.begin; r < run.end; ++r, cell += run.stride) {
        if (!std::isnan(*cell) && protected_columns[r] != run.column) out[n++] = {*cell, r};
      }
      found[band * group.size() + run.slot] += n;
    });
    parallel::for_each_index(group.size(), [&](uint64_t s) {
      auto& mine = candidates[s];
      uint64_t total = 0;
      for (uint64_t b = 0; b < bands.count(); ++b) {
        cancel::poll();
        const uint64_t n = found[b * group.size() + s];
        std::copy_n(mine.begin() + static_cast<std::ptrdiff_t>(bands.begin(b)), n,
                    mine.begin() + static_cast<std::ptrdiff_t>(total));
        total += n;
      }
      mine.resize(total);
      NearestRemaining nearest(std::move(mine));
      const std::vector<uint64_t> taken = nearest.take_each(plan.columns[group[s]].samples);
      cancel::Pacer pacer;  // the rows lie all over the column: each write waits on memory
      for (uint64_t r : taken) {
        pacer.step();
        m.at(r, group[s]) = nan;
      }
    });
  }
}

// Under the GM ordering every column's sample is given (`samples`); MAX and MIN need none.
template <Ordering kOrdering>
std::pair<ValuePlan, std::vector<Threshold>> plan_extreme(const Matrix& m, std::span<const uint64_t> protected_columns,
                                                          const PlanOfCounts& plan_of, std::span<const double> samples) {
  const uint64_t cols = m.cols();
  std::vector<uint64_t> columns(cols);
  std::iota(columns.begin(), columns.end(), uint64_t{0});
  ValueRule<kOrdering, true> rule{protected_columns, samples};
  BracketSelection selection(m, rule, columns);
  selection.skip_extremes();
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
    if (found[j]) thresholds.push_back({j, samples.empty() ? 0.0 : samples[j], *found[j]});
  }
  return {std::move(plan), std::move(thresholds)};
}

// The sample of every column when GM's samples cannot depend on the draws: the centre of each
// column that holds a number, when all their spreads are 0 and no centre is NaN (as
// fixed_samples, which looks only at the columns with candidates: where the two disagree, this
// gives nullopt and the caller takes the general way). A zero centre's sign may vary among the
// draws, but no distance depends on it.
std::optional<std::vector<double>> centre_samples(std::span<const GmParameters> parameters) {
  std::vector<double> samples(parameters.size(), 0.0);
  for (uint64_t j = 0; j < parameters.size(); ++j) {
    if (parameters[j].values == 0) continue;
    if (!(parameters[j].spread == 0 && !std::isnan(parameters[j].centre))) return std::nullopt;
    samples[j] = parameters[j].centre;
  }
  return samples;
}

}  // namespace

std::pair<ValuePlan, std::vector<Threshold>> plan_extreme(Ordering ordering, const Matrix& m,
                                                          std::span<const uint64_t> protected_columns,
                                                          const PlanOfCounts& plan) {
  if (ordering == Ordering::kMax) return plan_extreme<Ordering::kMax>(m, protected_columns, plan, {});
  if (ordering == Ordering::kMin) return plan_extreme<Ordering::kMin>(m, protected_columns, plan, {});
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

  if (auto samples = centre_samples(parameters)) {
    // One sample per column for every pass: the selection pass that finds the thresholds also
    // counts the candidates, as for MAX and MIN (the estimated plan draws no GM samples: it only
    // sets the brackets).
    auto plan_of = [&](std::span<const uint64_t> candidates, bool final) {
      if (final) return plan_passes(true, parameters, candidates, target, source);
      RandomSource trial = source;
      return plan_passes(false, {}, candidates, target, trial);
    };
    auto [plan, thresholds] = plan_extreme<Ordering::kGm>(m, protected_columns, plan_of, *samples);
    remove_up_to<Ordering::kGm>(m, protected_columns, thresholds);
    return plan.removal;
  }
  std::vector<uint64_t> candidates = protected_present(grid_of(m), protected_columns);
  for (uint64_t j = 0; j < cols; ++j) candidates[j] = parameters[j].values - candidates[j];
  ValuePlan plan = plan_passes(true, parameters, candidates, target, source);
  // Columns with one sample: a selection of their threshold under the GM ordering; columns with
  // several samples: the nearest remaining value of each pass, in pass order.
  std::vector<uint64_t> nearest;
  std::vector<Threshold> thresholds = one_sample_thresholds(m, protected_columns, plan, nearest);
  mark_nearest(m, nearest, protected_columns, plan);
  remove_up_to<Ordering::kGm>(m, protected_columns, thresholds);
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
