// Column summaries and correlations. Each task owns a group of columns (or of pairs) and walks
// all rows in order, so its sums are the plain left-to-right sums whatever the scheduling.
#include "core/kernels/correlation.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/cancel.hpp"
#include "core/kernels/column_view.hpp"
#include "core/parallel.hpp"

namespace lacuna {
namespace {

// Cuts [0, n) into about as many contiguous groups as there are workers.
uint64_t group_count(uint64_t n) {
  uint64_t workers = parallel::worker_count();
  return std::min(n, workers);
}
uint64_t group_begin(uint64_t n, uint64_t groups, uint64_t g) { return n * g / groups; }

constexpr uint64_t kTileRows = 256;
// The sums of products are taken in blocks that stay in registers over a whole tile: four
// columns of the first list against eight of the second (two vectors of four lanes). The tile
// buffers are padded with zeros to whole blocks.
constexpr uint64_t kFirstBlock = 4;
constexpr uint64_t kSecondBlock = 8;
using Lanes = double __attribute__((vector_size(32)));

uint64_t padded(uint64_t n, uint64_t block) { return (n + block - 1) / block * block; }

// Adds, row after row of a tile, the products of each first deviation with every second one
// (sums[i * width + q]) and the squares of both (those of the second list only when asked for);
// `count` and `width` are padded to whole blocks. Each lane of a vector holds its own sum, still
// added in row order: the same bits with or without the wider instructions.
[[gnu::target_clones("avx2", "default")]]
void accumulate_products(uint64_t tile_rows, uint64_t count, uint64_t width, const double* __restrict first,
                         const double* __restrict second, double* __restrict sums,
                         double* __restrict first_squares, double* __restrict second_squares) {
  for (uint64_t t = 0; t < tile_rows; ++t) {
    const double* f = first + t * count;
    for (uint64_t i = 0; i < count; ++i) first_squares[i] += f[i] * f[i];
    if (second_squares) {
      const double* d = second + t * width;
      for (uint64_t q = 0; q < width; ++q) second_squares[q] += d[q] * d[q];
    }
  }
  for (uint64_t i0 = 0; i0 < count; i0 += kFirstBlock) {
    for (uint64_t q0 = 0; q0 < width; q0 += kSecondBlock) {
      Lanes acc[kFirstBlock][2];
      for (uint64_t k = 0; k < kFirstBlock; ++k) {
        std::memcpy(&acc[k][0], sums + (i0 + k) * width + q0, sizeof(Lanes));
        std::memcpy(&acc[k][1], sums + (i0 + k) * width + q0 + 4, sizeof(Lanes));
      }
      for (uint64_t t = 0; t < tile_rows; ++t) {
        Lanes d0, d1;
        std::memcpy(&d0, second + t * width + q0, sizeof(Lanes));
        std::memcpy(&d1, second + t * width + q0 + 4, sizeof(Lanes));
        const double* f = first + t * count + i0;
        for (uint64_t k = 0; k < kFirstBlock; ++k) {
          acc[k][0] += f[k] * d0;
          acc[k][1] += f[k] * d1;
        }
      }
      for (uint64_t k = 0; k < kFirstBlock; ++k) {
        std::memcpy(sums + (i0 + k) * width + q0, &acc[k][0], sizeof(Lanes));
        std::memcpy(sums + (i0 + k) * width + q0 + 4, &acc[k][1], sizeof(Lanes));
      }
    }
  }
}

}  // namespace

void add_column_sums(const Matrix& m, ColumnSums& sums) {
  const uint64_t rows = m.rows();
  const uint64_t cols = m.cols();
  if (rows == 0 || cols == 0) return;
  // Per column: the sum, the cells unlike the first one, and the NaN cells (unlike themselves).
  if (sums.rows == 0) {
    for (uint64_t j = 0; j < cols; ++j) sums.first[j] = m.at(0, j);
  }
  sums.rows += rows;
  if (m.column_major()) {
    parallel::for_each_index(cols, [&](uint64_t j) {
      const double* x = m.data() + j * rows;
      const double f = sums.first[j];
      double s = sums.sum[j];
      uint64_t unlike = 0, nan = 0;
      for (uint64_t r = 0; r < rows; ++r) {
        s += x[r];
        unlike += x[r] != f;
        nan += x[r] != x[r];
      }
      sums.sum[j] = s;
      sums.unlike_first[j] += unlike;
      sums.nans[j] += nan;
    });
  } else {
    // Whole rows are contiguous: the columns are summed side by side, row after row.
    const double* f = sums.first.data();
    double* s = sums.sum.data();
    uint64_t* unlike = sums.unlike_first.data();
    uint64_t* nan = sums.nans.data();
    cancel::Pacer pacer;
    for (uint64_t r = 0; r < rows; ++r) {
      pacer.step();
      const double* row = m.data() + r * cols;
      for (uint64_t j = 0; j < cols; ++j) {
        s[j] += row[j];
        unlike[j] += row[j] != f[j];
        nan[j] += row[j] != row[j];
      }
    }
  }
}

std::vector<ColumnSummary> summaries(const ColumnSums& sums) {
  const uint64_t cols = sums.sum.size();
  std::vector<ColumnSummary> out(cols, ColumnSummary{0.0, 0});
  if (sums.rows == 0) return out;
  const double n = static_cast<double>(sums.rows);
  for (uint64_t j = 0; j < cols; ++j) {
    out[j] = {sums.unlike_first[j] == 0 ? sums.first[j] : sums.sum[j] / n, sums.rows - sums.nans[j]};
  }
  return out;
}

std::vector<ColumnSummary> summarize_columns(const Matrix& m) {
  ColumnSums sums(m.cols());
  add_column_sums(m, sums);
  return summaries(sums);
}

void add_deviation_sums(const Matrix& m, std::span<const ColumnSummary> summary, std::span<const uint64_t> first,
                        std::span<const uint64_t> second, DeviationSums& running) {
  const uint64_t rows = m.rows();
  const uint64_t width = second.size();
  if (first.empty() || width == 0 || rows == 0) return;
  // Sums of products per pair and of squares per column, each over the rows in order, going on
  // from the running sums. The first list may be cut into groups, one task each; the first
  // group also sums the second list's squares.
  std::vector<double>& cross = running.cross;
  std::vector<double>& first_squares = running.first_squares;
  std::vector<double>& second_squares = running.second_squares;
  std::vector<ColumnView> second_views(width);
  std::vector<double> second_means(width);
  for (uint64_t q = 0; q < width; ++q) {
    second_views[q] = column_view(m, second[q]);
    second_means[q] = summary[second[q]].mean;
  }
  // One pass reads every row once; more tasks pay off only when the products outweigh the reads.
  const bool compute_bound = first.size() * width >= 64 * (first.size() + width);
  const uint64_t groups = compute_bound ? group_count(first.size()) : 1;
  parallel::for_each_index(groups, [&](uint64_t g) {
    const uint64_t begin = group_begin(first.size(), groups, g);
    const uint64_t end = group_begin(first.size(), groups, g + 1);
    const uint64_t count = end - begin;
    std::vector<ColumnView> views(count);
    std::vector<double> means(count);
    for (uint64_t i = 0; i < count; ++i) {
      views[i] = column_view(m, first[begin + i]);
      means[i] = summary[first[begin + i]].mean;
    }
    // Padded to whole blocks; the padding stays zero and its sums are dropped.
    const uint64_t count_p = padded(count, kFirstBlock);
    const uint64_t width_p = padded(width, kSecondBlock);
    std::vector<double> sums(count_p * width_p, 0.0);
    std::vector<double> squares(count_p, 0.0);
    std::vector<double> other_squares(width_p, 0.0);
    for (uint64_t i = 0; i < count; ++i) {
      std::copy_n(cross.begin() + static_cast<std::ptrdiff_t>((begin + i) * width), width,
                  sums.begin() + static_cast<std::ptrdiff_t>(i * width_p));
    }
    std::copy_n(first_squares.begin() + static_cast<std::ptrdiff_t>(begin), count, squares.begin());
    if (g == 0) std::copy_n(second_squares.begin(), width, other_squares.begin());
    // Deviations of a tile of rows, row by row, then their products.
    std::vector<double> tile_first(kTileRows * count_p, 0.0);
    std::vector<double> tile_second(kTileRows * width_p, 0.0);
    for (uint64_t tile = 0; tile < rows; tile += kTileRows) {
      cancel::poll();  // one group may be the whole pass over the table
      const uint64_t tile_rows = std::min(kTileRows, rows - tile);
      for (uint64_t t = 0; t < tile_rows; ++t) {
        for (uint64_t i = 0; i < count; ++i) tile_first[t * count_p + i] = views[i][tile + t] - means[i];
        for (uint64_t q = 0; q < width; ++q) tile_second[t * width_p + q] = second_views[q][tile + t] - second_means[q];
      }
      accumulate_products(tile_rows, count_p, width_p, tile_first.data(), tile_second.data(), sums.data(),
                          squares.data(), g == 0 ? other_squares.data() : nullptr);
    }
    for (uint64_t i = 0; i < count; ++i) {
      std::copy_n(sums.begin() + static_cast<std::ptrdiff_t>(i * width_p), width,
                  cross.begin() + static_cast<std::ptrdiff_t>((begin + i) * width));
    }
    std::copy_n(squares.begin(), count, first_squares.begin() + static_cast<std::ptrdiff_t>(begin));
    if (g == 0) std::copy_n(other_squares.begin(), width, second_squares.begin());
  });
}

std::vector<double> correlations_from(const DeviationSums& sums, uint64_t rows) {
  const uint64_t count = sums.first_squares.size();
  const uint64_t width = sums.second_squares.size();
  std::vector<double> out(count * width);
  const double n = static_cast<double>(rows);
  for (uint64_t i = 0; i < count; ++i) {
    const double sd_i = std::sqrt(sums.first_squares[i] / n);
    for (uint64_t q = 0; q < width; ++q) {
      const double sd_q = std::sqrt(sums.second_squares[q] / n);
      out[i * width + q] = sums.cross[i * width + q] / n / (sd_i * sd_q);
    }
  }
  return out;
}

std::vector<double> correlations(const Matrix& m, std::span<const ColumnSummary> summary,
                                 std::span<const uint64_t> first, std::span<const uint64_t> second) {
  DeviationSums sums(first.size(), second.size());
  add_deviation_sums(m, summary, first, second, sums);
  return correlations_from(sums, m.rows());
}

}  // namespace lacuna
