// Copying a grid into a Matrix: one block copy when the layouts agree, else blocks of rows.
#include "core/generators/cell_grid.hpp"

#include <algorithm>
#include <cmath>

#include "core/parallel.hpp"
#include "core/generators/scan.hpp"

namespace lacuna {

// Counts, for each column, the protected cells that hold a number. Each row has one protected
// column, so protected_columns needs an entry below grid.cols for every row.
std::vector<uint64_t> protected_present(const CellGrid& grid, std::span<const uint64_t> protected_columns) {
  const uint64_t cols = grid.cols;
  scan::Bands bands(grid.rows);
  // Each band adds into its own run of cols counters, so the tasks share none; the runs are summed
  // afterwards.
  std::vector<uint64_t> held(bands.count() * cols, 0);
  parallel::for_each_index(bands.count(), [&](uint64_t b) {
    uint64_t* here = held.data() + b * cols;
    for (uint64_t r = bands.begin(b); r < bands.end(b); ++r) {
      uint64_t j = protected_columns[r];
      here[j] += !std::isnan(grid.at(r, j));
    }
  });
  std::vector<uint64_t> counts(cols, 0);
  for (uint64_t b = 0; b < bands.count(); ++b) {
    for (uint64_t j = 0; j < cols; ++j) counts[j] += held[b * cols + j];
  }
  return counts;
}

Matrix copy_grid(const CellGrid& grid, Matrix::Order order) {
  Matrix m(grid.rows, grid.cols, order);
  // Returning here also keeps the division by grid.cols below from meeting zero.
  if (m.size() == 0) return m;
  const CellGrid target = grid_of(m);
  // Equal steps put every cell at the same offset in both, so the bytes can be copied as they lie.
  if (target.row_step == grid.row_step && target.col_step == grid.col_step) {
    parallel::copy_bytes(m.data(), grid.base, m.size() * sizeof(double));
    return m;
  }
  double* out = m.data();
  // With 10 columns the grain is 1638 rows; from 64 columns on it stays at 256.
  const uint64_t grain = std::max<uint64_t>(256, (uint64_t{1} << 14) / grid.cols);
  parallel::for_ranges(grid.rows, grain, [&](uint64_t begin, uint64_t end) {
    for (uint64_t c = 0; c < grid.cols; ++c) {
      for (uint64_t r = begin; r < end; ++r) out[m.index(r, c)] = grid.at(r, c);
    }
  });
  return m;
}

}  // namespace lacuna
