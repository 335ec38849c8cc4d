// MNAR generation on a Matrix: the mode preparation, the protected cells, and the removal loop
// of each mode (GM, MAX and MIN by value, BLOCK by rectangles, BLOB by blobs). Pure C++.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/table.hpp"
#include "core/random_source.hpp"
#include "core/generators/common.hpp"
#include "core/generators/take_plan.hpp"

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
