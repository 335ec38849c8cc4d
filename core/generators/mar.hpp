// MAR generation on a Matrix: the incomplete columns and their drivers, and the removal loop that
// takes, iteration by iteration, one cell per incomplete column in the row whose driver value
// comes first under the mode's ordering. Pure C++.
#pragma once

#include <cstdint>

#include "core/table.hpp"
#include "core/random_source.hpp"
#include "core/generators/common.hpp"

namespace lacuna {

// Runs a MAR call's generation on `m` for the checked rate and the target count, drawing from
// `source` in the order of the call. Returns false when an iteration of the removal loop would
// find no cell to remove: the target cannot be reached. That iteration is found on counts before
// any cell is removed, so `m` is then unchanged, and `source` has made the draws of the
// iterations up to and including it. (The caller then raises, and since it works on a copy, the
// table that was passed in is untouched either way.)
bool amputate_mar(const Mode& mode, double max_missing_per_column, double rate, Matrix& m, uint64_t target,
                  RandomSource& source);

}  // namespace lacuna
