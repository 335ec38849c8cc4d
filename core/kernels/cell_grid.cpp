// Copying a grid into a Matrix: one block copy when the layouts agree, else blocks of rows (a
// column-major grid into a row-major table four by four cells in AVX2, where the processor has it).
#include "core/kernels/cell_grid.hpp"

#include <immintrin.h>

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

namespace {

// Rows [begin, end) of a grid whose columns are contiguous (row_step 1) into a row-major table of
// its columns, four rows by four columns at a time: four loads of a column's four rows, a 4 x 4
// transposition in registers (shuffles, which keep every bit), four stores of a row's four cells.
[[gnu::target("avx2")]] void transpose_rows(const CellGrid& grid, double* out, uint64_t begin, uint64_t end) {
  const uint64_t cols = grid.cols;
  const int64_t step = grid.col_step;
  uint64_t r = begin;
  for (; r + 4 <= end; r += 4) {
    const double* column = grid.base + static_cast<int64_t>(r);
    double* row = out + r * cols;
    uint64_t c = 0;
    for (; c + 4 <= cols; c += 4) {
      const double* in = column + static_cast<int64_t>(c) * step;
      const __m256d a0 = _mm256_loadu_pd(in), a1 = _mm256_loadu_pd(in + step);
      const __m256d a2 = _mm256_loadu_pd(in + 2 * step), a3 = _mm256_loadu_pd(in + 3 * step);
      const __m256d t0 = _mm256_unpacklo_pd(a0, a1), t1 = _mm256_unpackhi_pd(a0, a1);
      const __m256d t2 = _mm256_unpacklo_pd(a2, a3), t3 = _mm256_unpackhi_pd(a2, a3);
      _mm256_storeu_pd(row + c, _mm256_permute2f128_pd(t0, t2, 0x20));
      _mm256_storeu_pd(row + cols + c, _mm256_permute2f128_pd(t1, t3, 0x20));
      _mm256_storeu_pd(row + 2 * cols + c, _mm256_permute2f128_pd(t0, t2, 0x31));
      _mm256_storeu_pd(row + 3 * cols + c, _mm256_permute2f128_pd(t1, t3, 0x31));
    }
    for (; c < cols; ++c) {
      for (uint64_t k = 0; k < 4; ++k) row[k * cols + c] = grid.at(r + k, c);
    }
  }
  for (; r < end; ++r) {
    for (uint64_t c = 0; c < cols; ++c) out[r * cols + c] = grid.at(r, c);
  }
}

bool transposes_by_avx2() {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2;
}

}  // namespace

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
  if (!m.column_major() && grid.row_step == 1 && grid.cols >= 4 && transposes_by_avx2()) {
    parallel::for_ranges(grid.rows, grain, [&](uint64_t begin, uint64_t end) { transpose_rows(grid, out, begin, end); });
    return m;
  }
  parallel::for_ranges(grid.rows, grain, [&](uint64_t begin, uint64_t end) {
    for (uint64_t c = 0; c < grid.cols; ++c) {
      for (uint64_t r = begin; r < end; ++r) out[m.index(r, c)] = grid.at(r, c);
    }
  });
  return m;
}

}  // namespace lacuna
