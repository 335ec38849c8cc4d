// Column summaries and correlations. Each task owns a group of columns (or of pairs) and walks
// all rows in order, so its sums are the plain left-to-right sums whatever the scheduling.
#include "correlation.hpp"

#include <algorithm>
#include <cmath>
#include <oneapi/tbb/task_arena.h>

#include "../parallel.hpp"

namespace lacuna {
namespace {

// Where column j starts and the distance between its consecutive rows.
struct ColumnView {
  const double* first;
  uint64_t stride;
  double operator[](uint64_t r) const { return first[r * stride]; }
};

ColumnView view(const Matrix& m, uint64_t j) {
  if (m.column_major()) return {m.data() + j * m.rows(), 1};
  return {m.data() + j, m.cols()};
}

// Cuts [0, n) into about as many contiguous groups as there are workers.
uint64_t group_count(uint64_t n) {
  uint64_t workers = static_cast<uint64_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
  return std::min(n, workers);
}
uint64_t group_begin(uint64_t n, uint64_t groups, uint64_t g) { return n * g / groups; }

}  // namespace

std::vector<ColumnSummary> summarize_columns(const Matrix& m) {
  const uint64_t rows = m.rows();
  const uint64_t cols = m.cols();
  std::vector<ColumnSummary> out(cols, ColumnSummary{0.0, 0});
  if (rows == 0 || cols == 0) return out;
  std::vector<double> sum(cols, 0.0);
  std::vector<double> first(cols);
  std::vector<unsigned char> all_equal(cols, 1);
  std::vector<uint64_t> values(cols, 0);
  for (uint64_t j = 0; j < cols; ++j) first[j] = m.at(0, j);
  if (m.column_major()) {
    parallel::for_each_index(cols, [&](uint64_t j) {
      const double* x = m.data() + j * rows;
      double s = 0.0;
      bool equal = true;
      uint64_t count = 0;
      for (uint64_t r = 0; r < rows; ++r) {
        s += x[r];
        equal &= x[r] == first[j];
        count += !std::isnan(x[r]);
      }
      sum[j] = s;
      all_equal[j] = equal;
      values[j] = count;
    });
  } else {
    // Whole rows are contiguous: each group of columns is summed row by row, column by column.
    const uint64_t groups = group_count(cols);
    parallel::for_each_index(groups, [&](uint64_t g) {
      const uint64_t begin = group_begin(cols, groups, g);
      const uint64_t end = group_begin(cols, groups, g + 1);
      const uint64_t width = end - begin;
      std::vector<double> s(width, 0.0);
      std::vector<unsigned char> equal(width, 1);
      std::vector<uint64_t> count(width, 0);
      const double* f = first.data() + begin;
      for (uint64_t r = 0; r < rows; ++r) {
        const double* row = m.data() + r * cols + begin;
        for (uint64_t i = 0; i < width; ++i) {
          s[i] += row[i];
          equal[i] &= row[i] == f[i];
          count[i] += !std::isnan(row[i]);
        }
      }
      std::copy(s.begin(), s.end(), sum.begin() + static_cast<std::ptrdiff_t>(begin));
      std::copy(equal.begin(), equal.end(), all_equal.begin() + static_cast<std::ptrdiff_t>(begin));
      std::copy(count.begin(), count.end(), values.begin() + static_cast<std::ptrdiff_t>(begin));
    });
  }
  const double n = static_cast<double>(rows);
  for (uint64_t j = 0; j < cols; ++j) out[j] = {all_equal[j] ? first[j] : sum[j] / n, values[j]};
  return out;
}

std::vector<double> correlations(const Matrix& m, std::span<const ColumnSummary> summary,
                                 std::span<const uint64_t> first, std::span<const uint64_t> second) {
  const uint64_t rows = m.rows();
  const uint64_t width = second.size();
  std::vector<double> out(first.size() * width);
  if (out.empty()) return out;
  // Sums of products per pair and of squares per column, each over the rows in order. The first
  // list is cut into groups, one task each; the first group also sums the second list's squares.
  std::vector<double> cross(first.size() * width, 0.0);
  std::vector<double> first_squares(first.size(), 0.0);
  std::vector<double> second_squares(width, 0.0);
  std::vector<ColumnView> second_views(width);
  std::vector<double> second_means(width);
  for (uint64_t q = 0; q < width; ++q) {
    second_views[q] = view(m, second[q]);
    second_means[q] = summary[second[q]].mean;
  }
  const uint64_t groups = group_count(first.size());
  parallel::for_each_index(groups, [&](uint64_t g) {
    const uint64_t begin = group_begin(first.size(), groups, g);
    const uint64_t end = group_begin(first.size(), groups, g + 1);
    const uint64_t count = end - begin;
    std::vector<ColumnView> views(count);
    std::vector<double> means(count);
    for (uint64_t i = 0; i < count; ++i) {
      views[i] = view(m, first[begin + i]);
      means[i] = summary[first[begin + i]].mean;
    }
    std::vector<double> sums(count * width, 0.0);
    std::vector<double> squares(count, 0.0);
    std::vector<double> other_squares(width, 0.0);
    std::vector<double> d(width);
    for (uint64_t r = 0; r < rows; ++r) {
      for (uint64_t q = 0; q < width; ++q) d[q] = second_views[q][r] - second_means[q];
      if (g == 0) {
        for (uint64_t q = 0; q < width; ++q) other_squares[q] += d[q] * d[q];
      }
      for (uint64_t i = 0; i < count; ++i) {
        const double di = views[i][r] - means[i];
        squares[i] += di * di;
        double* s = sums.data() + i * width;
        for (uint64_t q = 0; q < width; ++q) s[q] += di * d[q];
      }
    }
    std::copy(sums.begin(), sums.end(), cross.begin() + static_cast<std::ptrdiff_t>(begin * width));
    std::copy(squares.begin(), squares.end(), first_squares.begin() + static_cast<std::ptrdiff_t>(begin));
    if (g == 0) second_squares = other_squares;
  });
  const double n = static_cast<double>(rows);
  for (uint64_t i = 0; i < first.size(); ++i) {
    const double sd_i = std::sqrt(first_squares[i] / n);
    for (uint64_t q = 0; q < width; ++q) {
      const double sd_q = std::sqrt(second_squares[q] / n);
      out[i * width + q] = cross[i * width + q] / n / (sd_i * sd_q);
    }
  }
  return out;
}

}  // namespace lacuna
