// MNAR generation on a Matrix: the mode preparation, the protected cells, and the removal loop
// of each mode (GM, MAX and MIN by value, BLOCK by rectangles, BLOB by blobs). Pure C++.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "core/table.hpp"
#include "core/random_source.hpp"
#include "core/kernels/cell_grid.hpp"
#include "core/generators/mode.hpp"
#include "core/kernels/order.hpp"
#include "core/kernels/take_plan.hpp"

namespace lacuna {

// How a removal loop ended: the cells it counted as removed, and whether it stopped before its
// target because no cell could be removed any more.
struct Removal {
  uint64_t placed = 0;
  bool ended_short = false;
};

// The value loop run on counts alone: what each column yields over all passes, and how the loop
// ended.
struct ValuePlan {
  std::vector<TakePlan> columns;
  Removal removal;
};

// Runs the passes of the value loop (GM with `gm` and the columns' parameters, else MAX or MIN)
// on the candidate count of every column, making every draw of the loop in order.
ValuePlan plan_passes(bool gm, std::span<const struct GmParameters> parameters, std::span<const uint64_t> candidates,
                      uint64_t target, RandomSource& source);

// The cells a column loses when one sample serves all its passes: its candidates whose (key, row)
// under the ordering with that sample is at most `last`.
struct Threshold {
  uint64_t column;
  double sample;
  KeyRow last;
};

// The plan of the value loop from candidate counts. Called first on counts estimated from a
// sample (`final` false: its draws must leave the caller's source as it was), then on the exact
// counts.
using PlanOfCounts = std::function<ValuePlan(std::span<const uint64_t> candidates, bool final)>;

// MAX and MIN: one selection pass that counts every column's candidates (the cells holding a
// number, but for the protected one of each row) and brackets the ranks that the plan on counts
// estimated from a sample predicts; then the plan on the exact counts and each column's threshold
// (a second selection for the columns whose bracket missed).
std::pair<ValuePlan, std::vector<Threshold>> plan_extreme(Ordering ordering, const Matrix& m,
                                                          std::span<const uint64_t> protected_columns,
                                                          const PlanOfCounts& plan);

// The thresholds of the columns of the plan that take cells with one sample (by a selection under
// the GM ordering); the columns that take cells with several samples are appended to `several`.
std::vector<Threshold> one_sample_thresholds(const Matrix& m, std::span<const uint64_t> protected_columns,
                                             const ValuePlan& plan, std::vector<uint64_t>& several);

// Whether remove_grouped runs on `m`: a row-major table of four columns or more, on a processor
// with AVX2.
bool removes_grouped(const Matrix& m);

// Removes, in one pass over `m` (removes_grouped(m) only, thresholds in ascending columns), each
// threshold's candidates: the cells holding a number, but for each row's protected one, whose
// (key, row) under the ordering is at most the threshold's last. With a `mask` (rows x cols
// bytes, row-major, zero in those cells) each removed cell's byte is set to one and their number
// returned (0 without a mask).
uint64_t remove_grouped(Ordering ordering, Matrix& m, std::span<const uint64_t> protected_columns,
                        std::span<const Threshold> thresholds, uint8_t* mask = nullptr);

// Runs an MNAR call's generation on `m` for the target count: GM parameters (mode GM), the
// protected cells, then the mode's loop. Draws from `source` in the order of the call.
Removal amputate_mnar(const Mode& mode, Matrix& m, uint64_t target, RandomSource& source);

// The loops of the single modes, given the protected column of every row (and, by value, the
// GM parameters).
Removal remove_by_value(const Mode& mode, std::span<const struct GmParameters> parameters, Matrix& m,
                        std::span<const uint64_t> protected_columns, uint64_t target, RandomSource& source);
Removal remove_blocks(const BlockMode& mode, Matrix& m, uint64_t protected_column, uint64_t target,
                      RandomSource& source);
Removal remove_blobs(const BlobMode& mode, Matrix& m, std::span<const uint64_t> protected_columns, uint64_t target,
                     RandomSource& source);

}  // namespace lacuna
