// MAR generation on a Matrix: the incomplete columns and their drivers, and the removal loop that
// takes, iteration by iteration, one cell per incomplete column in the row whose driver value
// comes first under the mode's ordering. Pure C++.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/table.hpp"
#include "core/random_source.hpp"
#include "core/generators/mode.hpp"
#include "core/kernels/order.hpp"
#include "core/kernels/take_plan.hpp"
#include "core/kernels/gm_parameters.hpp"

namespace lacuna {

// The stages of the call, for callers that run them one by one.

// The incomplete columns (the first of the order that shuffle_tail draws first from the source)
// and the candidates for their drivers (the others, in that order).
struct MarColumns {
  std::vector<uint64_t> incomplete;
  std::vector<uint64_t> candidates;
};
MarColumns choose_columns(uint64_t cols, double max_missing_per_column, double rate, RandomSource& source);

// An incomplete column and the column whose values decide where it loses cells.
struct Pair {
  uint64_t incomplete;
  uint64_t driver;
};

// Each incomplete column's driver from the correlations `r` (incomplete x candidates, row by
// row): the candidate with the largest absolute correlation, the earliest on ties; column 0 when
// no candidate has a correlation of non-zero, non-NaN magnitude.
std::vector<Pair> drivers_from(std::span<const double> r, std::span<const uint64_t> incomplete,
                               std::span<const uint64_t> candidates);

// The GM parameters of each pair's incomplete column (those of every column are computed when
// mean > 1, so that a rank fault names the first such column).
std::vector<GmParameters> pair_parameters(const Matrix& m, const GmMode& gm, std::span<const Pair> pairs);

// The iterations on counts: `candidates` is the number of cells holding a number in each
// pair's incomplete column, `parameters` (GM only) each pair's centre and spread. `reached` is
// false when an iteration finds no cell (its draws made).
struct LoopPlan {
  std::vector<TakePlan> pairs;
  bool reached = true;
};
LoopPlan plan_iterations(bool gm, std::span<const GmParameters> parameters, std::span<const uint64_t> candidates,
                         uint64_t target, RandomSource& source);

// Whether every pair that takes cells takes the first ones under its ordering with one sample,
// from a driver that does not change: each pair takes one sample, and column 0 does not both
// lose cells and drive another pair that takes some.
bool takes_by_threshold(std::span<const Pair> pairs, std::span<const TakePlan> plans);

// Each pair's last cell by (key, row), for plans that take by threshold: (pair, last) for the
// pairs that take cells.
std::vector<std::pair<uint64_t, KeyRow>> pair_thresholds(Ordering ordering, const Matrix& m,
                                                         std::span<const Pair> pairs, std::span<const TakePlan> plans);

// The ordering of mode GM, MAX or MIN.
Ordering ordering_of(const Mode& mode);

// Removes every pair's cells from m as the loop would.
void remove_cells(Ordering ordering, Matrix& m, std::span<const Pair> pairs, std::span<const TakePlan> plans);

// Runs a MAR call's generation on `m` for the checked rate and the target count, drawing from
// `source` in the order of the call. Returns false when an iteration of the removal loop would
// find no cell to remove: the target cannot be reached. That iteration is found on counts before
// any cell is removed, so `m` is then unchanged, and `source` has made the draws of the
// iterations up to and including it. (The caller then raises, and since it works on a copy, the
// table that was passed in is untouched either way.)
bool amputate_mar(const Mode& mode, double max_missing_per_column, double rate, Matrix& m, uint64_t target,
                  RandomSource& source);

}  // namespace lacuna
