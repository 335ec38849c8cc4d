// Copying a grid into a Matrix: one block copy when the layouts agree, else blocks of rows.
#include "core/kernels/cell_grid.hpp"

#include <algorithm>
#include <cmath>

#include "core/parallel.hpp"
#include "core/kernels/scan.hpp"

namespace lacuna {

std::vector<uint64_t> protected_present(const CellGrid& grid, std::span<const uint64_t> protected_columns) {
  return scan::count_columns_by_band(grid.rows, grid.cols, [&](uint64_t begin, uint64_t end, uint64_t* here) {
    for (uint64_t r = begin; r < end; ++r) {
      uint64_t j = protected_columns[r];
      here[j] += !std::isnan(grid.at(r, j));
    }
  });
}

Matrix copy_grid(const CellGrid& grid, Matrix::Order order) {
  Matrix m(grid.rows, grid.cols, order);
  if (m.size() == 0) return m;
  const CellGrid target = grid_of(m);
  if (target.row_step == grid.row_step && target.col_step == grid.col_step) {
    parallel::copy_bytes(m.data(), grid.base, m.size() * sizeof(double));
    return m;
  }
  double* out = m.data();
  const uint64_t grain = std::max<uint64_t>(256, (uint64_t{1} << 14) / grid.cols);
  parallel::for_ranges(grid.rows, grain, [&](uint64_t begin, uint64_t end) {
    for (uint64_t c = 0; c < grid.cols; ++c) {
      for (uint64_t r = begin; r < end; ++r) out[m.index(r, c)] = grid.at(r, c);
    }
  });
  return m;
}

}  // namespace lacuna
