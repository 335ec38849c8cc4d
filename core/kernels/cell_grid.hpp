// A caller's table of doubles read where it lies: a base and a step per axis (in cells, either
// may be negative), so that a strided view needs no copy. Pure C++.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/table.hpp"

namespace lacuna {

struct CellGrid {
  const double* base;
  int64_t row_step;
  int64_t col_step;
  uint64_t rows;
  uint64_t cols;

  double at(uint64_t r, uint64_t c) const {
    return base[static_cast<int64_t>(r) * row_step + static_cast<int64_t>(c) * col_step];
  }
};

// The cells of a Matrix as a grid.
inline CellGrid grid_of(const Matrix& m) {
  if (m.column_major()) return {m.data(), 1, static_cast<int64_t>(m.rows()), m.rows(), m.cols()};
  return {m.data(), static_cast<int64_t>(m.cols()), 1, m.rows(), m.cols()};
}

// The cells of each column that hold a number and sit in the protected column of their row (one
// column per row).
std::vector<uint64_t> protected_present(const CellGrid& grid, std::span<const uint64_t> protected_columns);

// A copy of the grid's cells (bit for bit) in the given memory order.
Matrix copy_grid(const CellGrid& grid, Matrix::Order order);

}  // namespace lacuna
