// The mark step that turns chosen cells into the missing value, in place or as a branch-free
// choice per cell. Pure C++.
#pragma once

#include <bit>
#include <cstdint>
#include <span>

#include "core/table.hpp"

namespace lacuna {

// One cell of a table.
struct Cell {
  uint64_t row;
  uint64_t col;
};

// Sets every listed cell to the quiet NaN; returns the number of entries (each one counts, also
// a cell that was NaN already or that is listed twice).
uint64_t mark(Matrix& m, std::span<const Cell> cells);

// The quiet NaN that marks a removed cell (bit pattern 0x7FF8000000000000).
double missing_value();

// The bits of a cell after a pass that removes it when `removed`: those of missing_value(), else
// its own. Computed on the bits, without a branch: in a pass over the table, whether a cell goes
// is as good as random, and a branch on it would be mispredicted about as often as it is taken.
inline void blank_if(double& cell, bool removed) {
  const uint64_t keep = uint64_t{removed} - 1;  // all ones when the cell stays
  const uint64_t bits = std::bit_cast<uint64_t>(cell);
  cell = std::bit_cast<double>((bits & keep) | (uint64_t{0x7FF8000000000000} & ~keep));
}

}  // namespace lacuna
