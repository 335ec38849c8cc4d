// The MAR call's generation.
//
// The removal loop is computed in stages with the same result as running it iteration by
// iteration. Whether a pair yields a cell in an iteration depends only on how many candidates
// its incomplete column has left, never on which, so a first stage runs the iterations on counts
// alone: it makes every draw in order, raises "Sample is nan" where an iteration would, finds the
// first iteration that removes nothing, and records for each pair how many cells it takes and
// the samples of the iterations in which it takes one (always a prefix of the iterations).
//
// Each pair then finds its cells on its own. A driver that is a candidate column never changes,
// so with one sample for all its iterations a pair's cells are its first candidates by
// (key, row), found by a selection; with varying samples a DriverQueue replays them. The one
// driver that can change is column 0, when it is itself incomplete: its cells turn NaN in the
// order in which its own pair takes them, so that pair is replayed first and its rows, iteration
// by iteration, are fed to the queues of the pairs that column 0 drives.
#include "core/generators/mar.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <optional>
#include <span>
#include <vector>

#include "core/cancel.hpp"
#include "core/fault.hpp"
#include "core/parallel.hpp"
#include "core/kernels/column_view.hpp"
#include "core/kernels/correlation.hpp"
#include "core/generators/driver_queue.hpp"
#include "core/kernels/order.hpp"
#include "core/kernels/sample_draws.hpp"
#include "core/kernels/scan.hpp"
#include "core/kernels/select.hpp"
#include "core/kernels/take_plan.hpp"
#include "core/kernels/gm_parameters.hpp"
#include "core/kernels/marking.hpp"

namespace lacuna {
namespace {

}  // namespace

std::vector<Pair> drivers_from(std::span<const double> r, std::span<const uint64_t> incomplete,
                               std::span<const uint64_t> candidates) {
  std::vector<Pair> pairs(incomplete.size());
  for (uint64_t i = 0; i < incomplete.size(); ++i) {
    double best = 0.0;
    uint64_t driver = 0;
    for (uint64_t q = 0; q < candidates.size(); ++q) {
      double v = std::fabs(r[i * candidates.size() + q]);
      if (v > best) {
        best = v;
        driver = candidates[q];
      }
    }
    pairs[i] = {incomplete[i], driver};
  }
  return pairs;
}

LoopPlan plan_iterations(bool gm, std::span<const GmParameters> parameters, std::span<const uint64_t> candidates,
                         uint64_t target, RandomSource& source) {
  const uint64_t f = candidates.size();
  LoopPlan plan;
  plan.pairs.resize(f);
  auto left = [&](uint64_t j) { return candidates[j] - plan.pairs[j].picks; };
  auto fixed_values = fixed_samples(gm, parameters, candidates);
  const bool fixed = fixed_values.has_value();
  std::vector<double> samples = fixed ? std::move(*fixed_values) : std::vector<double>(f, 0.0);
  uint64_t skipped = 0;  // samples of fixed value not drawn yet
  uint64_t removed = 0;
  SampleDraws draws(source);  // computes ahead only when the samples vary
  cancel::Pacer pacer;
  while (removed < target) {
    pacer.step();
    const uint64_t remaining = target - removed;
    const uint64_t k = std::min(f, remaining);
    if (fixed && f > 0 && k == f) {
      uint64_t iterations = 0;
      uint64_t taken = record_full_passes(plan.pairs, candidates, samples, remaining, iterations);
      if (gm) skipped += (taken == 0 ? 1 : iterations) * f;
      if (taken == 0) {
        // The iteration that finds nothing has made its draws.
        draws.release();
        skip_samples(source, skipped);
        plan.reached = false;
        return plan;
      }
      removed += taken;
      continue;
    }
    if (gm) {
      if (skipped > 0) {
        draws.release();
        skip_samples(source, skipped);
        skipped = 0;
      }
      for (uint64_t j = 0; j < f; ++j) samples[j] = draws.next(parameters[j].centre, parameters[j].spread);
    }
    for (uint64_t j = 0; j < k; ++j) {
      if (left(j) > 0 && std::isnan(samples[j])) fault("Sample is nan");
    }
    uint64_t taken = 0;
    for (uint64_t j = 0; j < k; ++j) {
      if (left(j) == 0) continue;
      plan.pairs[j].record(samples[j]);
      ++taken;
    }
    if (taken == 0) {
      plan.reached = false;
      return plan;
    }
    removed += taken;
  }
  draws.release();
  skip_samples(source, skipped);
  return plan;
}

namespace {

// A selection over incomplete columns: the cells holding a number take part, keyed by their
// row's value in the pair's driver column under the ordering.
template <Ordering kOrdering>
struct DrivenRule {
  const Matrix* m;
  std::span<const uint64_t> driver_of;  // per column
  std::span<const double> sample_of;    // per column

  struct Column {
    ColumnView driver;
    double sample;
    bool selected(uint64_t, double v) const { return !std::isnan(v); }
    uint64_t key(uint64_t r, double) const { return order_key<kOrdering>(driver[r], sample); }
  };

  Column column(uint64_t j) const { return {column_view(*m, driver_of[j]), sample_of[j]}; }
  std::span<const uint64_t> per_row() const { return {}; }
};

// Removes the cells holding a number whose (key, row) is at most each listed column's threshold,
// in one pass over the table.
template <Ordering kOrdering>
void remove_up_to(Matrix& m, const DrivenRule<kOrdering>& rule, std::span<const uint64_t> columns,
                  std::span<const KeyRow> thresholds) {
  scan::for_runs(m, scan::Bands(m.rows()), columns, {}, [&](uint64_t, const scan::Run<double>& run) {
    const KeyRow last = thresholds[run.slot];
    const auto column = rule.column(run.column);
    // Up to the threshold's row a cell whose key ties with it goes too, after it not.
    auto remove = [&]<bool kTies>(uint64_t begin, uint64_t end) {
      double* cell = run.first + (begin - run.begin) * run.stride;
      for (uint64_t r = begin; r < end; ++r, cell += run.stride) {
        // The driver may be this very column: its value is read before the cell is written.
        uint64_t key = column.key(r, 0.0);
        double v = *cell;
        const bool first = kTies ? key <= last.key : key < last.key;
        const bool present = !std::isnan(v);
        blank_if(*cell, present & first);  // no branch: the outcome is unpredictable
      }
    };
    const uint64_t split = std::clamp(last.row + 1, run.begin, run.end);
    remove.template operator()<true>(run.begin, split);
    remove.template operator()<false>(split, run.end);
  });
}

// The rows a pair takes, in iteration order, replayed on a DriverQueue; `converted` (when given)
// lists the rows whose driver cell turns NaN, one per iteration from the first on, and each one
// changes the candidates of the next iteration.
std::vector<uint64_t> replay(const Matrix& m, Ordering ordering, const Pair& pair, const TakePlan& plan,
                             std::span<const uint64_t> converted) {
  const ColumnView incomplete = column_view(m, pair.incomplete);
  const ColumnView driver = column_view(m, pair.driver);
  std::vector<std::pair<double, uint64_t>> candidates;
  candidates.reserve(m.rows());  // no doubling: replays run side by side
  cancel::Pacer pacer;
  for (uint64_t r = 0; r < m.rows(); ++r) {
    pacer.step();
    if (!std::isnan(incomplete[r])) candidates.emplace_back(driver[r], r);
  }
  std::optional<double> fixed;
  if (plan.one_sample) fixed = plan.sample;
  DriverQueue queue(ordering, fixed, plan.samples, std::move(candidates), m.rows());
  std::vector<uint64_t> rows(plan.picks);
  for (uint64_t t = 0; t < plan.picks; ++t) {
    pacer.step();
    if (t >= 1 && t - 1 < converted.size()) queue.convert(converted[t - 1]);
    rows[t] = queue.take();
  }
  return rows;
}

// Column 0 drives pairs other than its own only when it is incomplete itself: the pairs that
// follow it, and whether any of them takes cells.
struct Column0 {
  std::optional<uint64_t> own_pair;
  bool drives = false;
  bool follows(std::span<const Pair> pairs, uint64_t j) const {
    return own_pair && pairs[j].driver == 0 && j != *own_pair;
  }
};

Column0 column_0(std::span<const Pair> pairs, std::span<const TakePlan> plans) {
  Column0 out;
  for (uint64_t j = 0; j < pairs.size(); ++j) {
    if (pairs[j].incomplete == 0) out.own_pair = j;
  }
  for (uint64_t j = 0; j < pairs.size(); ++j) out.drives |= out.follows(pairs, j) && plans[j].picks > 0;
  return out;
}

// The thresholds of the listed pairs: the last cell each takes by (key, row), keyed by the
// driver of the pair's incomplete column (driver_of and sample_of, per column), by incomplete
// column in ascending order.
struct Selected {
  std::vector<uint64_t> driver_of;
  std::vector<double> sample_of;
  std::vector<uint64_t> columns;
  std::vector<KeyRow> thresholds;
};

template <Ordering kOrdering>
Selected select_thresholds(const Matrix& m, std::span<const Pair> pairs, std::span<const TakePlan> plans,
                           std::vector<uint64_t> selected) {
  std::sort(selected.begin(), selected.end(),
            [&](uint64_t a, uint64_t b) { return pairs[a].incomplete < pairs[b].incomplete; });
  Selected out{std::vector<uint64_t>(m.cols(), 0), std::vector<double>(m.cols(), 0.0), {}, {}};
  std::vector<uint64_t> ranks;
  for (uint64_t j : selected) {
    out.driver_of[pairs[j].incomplete] = pairs[j].driver;
    out.sample_of[pairs[j].incomplete] = plans[j].sample;
    out.columns.push_back(pairs[j].incomplete);
    ranks.push_back(plans[j].picks - 1);
  }
  DrivenRule<kOrdering> rule{&m, out.driver_of, out.sample_of};
  auto found = select_ranks(m, rule, out.columns, ranks, ranks, true);
  for (const auto& f : found) out.thresholds.push_back(f.first);
  return out;
}

template <Ordering kOrdering>
void remove_cells(Matrix& m, std::span<const Pair> pairs, std::span<const TakePlan> plans) {
  const uint64_t f = pairs.size();
  const Column0 zero = column_0(pairs, plans);
  std::vector<uint64_t> selected, replayed, following;
  for (uint64_t j = 0; j < f; ++j) {
    if (plans[j].picks == 0) continue;
    if (zero.follows(pairs, j)) {
      following.push_back(j);
    } else if (!plans[j].one_sample || (zero.drives && j == *zero.own_pair)) {
      replayed.push_back(j);
    } else {
      selected.push_back(j);
    }
  }
  const Selected chosen = select_thresholds<kOrdering>(m, pairs, plans, selected);
  DrivenRule<kOrdering> rule{&m, chosen.driver_of, chosen.sample_of};

  // Replays, reading the table as it was: first the pairs whose drivers do not change (column 0's
  // own pair among them), then those that follow column 0.
  std::vector<std::vector<uint64_t>> taken(f);
  parallel::for_each_index(replayed.size(), [&](uint64_t i) {
    uint64_t j = replayed[i];
    taken[j] = replay(m, kOrdering, pairs[j], plans[j], {});
  });
  parallel::for_each_index(following.size(), [&](uint64_t i) {
    uint64_t j = following[i];
    taken[j] = replay(m, kOrdering, pairs[j], plans[j], taken[*zero.own_pair]);
  });

  remove_up_to(m, rule, chosen.columns, chosen.thresholds);
  const double nan = missing_value();
  parallel::for_each_index(f, [&](uint64_t j) {
    cancel::Pacer pacer;  // a pair's rows lie all over the column: each write waits on memory
    for (uint64_t r : taken[j]) {
      pacer.step();
      m.at(r, pairs[j].incomplete) = nan;
    }
  });
}

}  // namespace

MarColumns choose_columns(uint64_t cols, double max_missing_per_column, double rate, RandomSource& source) {
  uint64_t f = saturating_u64(std::ceil(static_cast<double>(cols) * rate / max_missing_per_column));
  std::vector<uint64_t> order(cols);
  std::iota(order.begin(), order.end(), uint64_t{0});
  if (cols > 1) source.shuffle_tail(order, cols);
  // More incomplete columns than columns happens only without a target: all columns it is.
  f = std::min(f, cols);
  return {std::vector<uint64_t>(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(f)),
          std::vector<uint64_t>(order.begin() + static_cast<std::ptrdiff_t>(f), order.end())};
}

std::vector<GmParameters> pair_parameters(const Matrix& m, const GmMode& gm, std::span<const Pair> pairs) {
  std::vector<uint64_t> needed;
  for (const Pair& p : pairs) needed.push_back(p.incomplete);
  std::sort(needed.begin(), needed.end());
  std::vector<GmParameters> parameters =
      gm.mean > 1 ? gm_parameters(m, gm.mean, gm.var) : gm_parameters(m, gm.mean, gm.var, needed);
  std::vector<GmParameters> out(pairs.size());
  for (uint64_t j = 0; j < pairs.size(); ++j) out[j] = parameters[pairs[j].incomplete];
  return out;
}

Ordering ordering_of(const Mode& mode) {
  if (std::holds_alternative<GmMode>(mode)) return Ordering::kGm;
  return std::holds_alternative<MaxMode>(mode) ? Ordering::kMax : Ordering::kMin;
}

bool takes_by_threshold(std::span<const Pair> pairs, std::span<const TakePlan> plans) {
  if (column_0(pairs, plans).drives) return false;
  for (const TakePlan& plan : plans) {
    if (plan.picks > 0 && !plan.one_sample) return false;
  }
  return true;
}

std::vector<std::pair<uint64_t, KeyRow>> pair_thresholds(Ordering ordering, const Matrix& m,
                                                         std::span<const Pair> pairs, std::span<const TakePlan> plans) {
  std::vector<uint64_t> selected;
  for (uint64_t j = 0; j < pairs.size(); ++j) {
    if (plans[j].picks > 0) selected.push_back(j);
  }
  Selected chosen;
  if (ordering == Ordering::kGm) {
    chosen = select_thresholds<Ordering::kGm>(m, pairs, plans, selected);
  } else if (ordering == Ordering::kMax) {
    chosen = select_thresholds<Ordering::kMax>(m, pairs, plans, selected);
  } else {
    chosen = select_thresholds<Ordering::kMin>(m, pairs, plans, selected);
  }
  std::vector<std::pair<uint64_t, KeyRow>> out;
  for (uint64_t i = 0; i < chosen.columns.size(); ++i) {
    for (uint64_t j : selected) {
      if (pairs[j].incomplete == chosen.columns[i]) out.emplace_back(j, chosen.thresholds[i]);
    }
  }
  return out;
}

void remove_cells(Ordering ordering, Matrix& m, std::span<const Pair> pairs, std::span<const TakePlan> plans) {
  if (ordering == Ordering::kGm) {
    remove_cells<Ordering::kGm>(m, pairs, plans);
  } else if (ordering == Ordering::kMax) {
    remove_cells<Ordering::kMax>(m, pairs, plans);
  } else {
    remove_cells<Ordering::kMin>(m, pairs, plans);
  }
}

bool amputate_mar(const Mode& mode, double max_missing_per_column, double rate, Matrix& m, uint64_t target,
                  RandomSource& source) {
  const uint64_t cols = m.cols();
  MarColumns chosen = choose_columns(cols, max_missing_per_column, rate, source);
  if (m.rows() == 0 || cols == 0) return true;

  std::vector<ColumnSummary> summary = summarize_columns(m);
  std::vector<Pair> pairs =
      drivers_from(correlations(m, summary, chosen.incomplete, chosen.candidates), chosen.incomplete, chosen.candidates);

  const auto* gm = std::get_if<GmMode>(&mode);
  std::vector<GmParameters> parameters(pairs.size());
  if (gm && (target > 0 || gm->mean > 1)) parameters = pair_parameters(m, *gm, pairs);

  std::vector<uint64_t> values(pairs.size());
  for (uint64_t j = 0; j < pairs.size(); ++j) values[j] = summary[pairs[j].incomplete].values;
  LoopPlan plan = plan_iterations(gm != nullptr, parameters, values, target, source);
  if (!plan.reached) return false;
  remove_cells(ordering_of(mode), m, pairs, plan.pairs);
  return true;
}

}  // namespace lacuna
