// Pearson correlations between columns of a Matrix, bit for bit the same on every machine and
// with any number of workers: every sum runs over the rows in increasing order, and work is
// split across workers only by columns or pairs, never by rows. Pure C++.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/table.hpp"

namespace lacuna {

// What one pass over a column tells: its mean (its first value when all its values are equal,
// so that a constant column deviates by exactly 0; otherwise the row-order sum divided by the
// row count) and the number of its cells that hold a number.
struct ColumnSummary {
  double mean;
  uint64_t values;
};

// The running sums behind the summaries, continued block by block in row order: the rows seen,
// each column's first value, the sum of its values (in row order), its values unlike the first
// one and its NaN values.
struct ColumnSums {
  uint64_t rows = 0;
  std::vector<double> first;
  std::vector<double> sum;
  std::vector<uint64_t> unlike_first;
  std::vector<uint64_t> nans;

  explicit ColumnSums(uint64_t cols) : first(cols, 0.0), sum(cols, 0.0), unlike_first(cols, 0), nans(cols, 0) {}
};

// Continues the sums with the rows of m, the rows that come after those the sums have seen.
void add_column_sums(const Matrix& m, ColumnSums& sums);

// The summary of every column from the sums over all rows.
std::vector<ColumnSummary> summaries(const ColumnSums& sums);

// The summary of every column, in column order.
std::vector<ColumnSummary> summarize_columns(const Matrix& m);

// The sums of the deviations from the summaries' means over the rows seen, each in row order:
// of the products of first[i] and second[q] at [i * second.size() + q], and of the squares of
// each column of both lists.
struct DeviationSums {
  std::vector<double> cross;
  std::vector<double> first_squares;
  std::vector<double> second_squares;

  DeviationSums(uint64_t first, uint64_t second)
      : cross(first * second, 0.0), first_squares(first, 0.0), second_squares(second, 0.0) {}
};

// Continues the sums with the rows of m, the rows that come after those the sums have seen.
void add_deviation_sums(const Matrix& m, std::span<const ColumnSummary> summary, std::span<const uint64_t> first,
                        std::span<const uint64_t> second, DeviationSums& sums);

// R from the sums over all `rows` rows, at [i * second + q] as correlations gives it.
std::vector<double> correlations_from(const DeviationSums& sums, uint64_t rows);

// R(first[i], second[q]) for every i and q, at [i * second.size() + q]: the covariance over
// the standard deviations, each taken with the row count as divisor, from deviations against the
// summaries' means. A column holding NaN, or a constant one, gives NaN. Requires rows > 0 and
// disjoint lists.
std::vector<double> correlations(const Matrix& m, std::span<const ColumnSummary> summary,
                                 std::span<const uint64_t> first, std::span<const uint64_t> second);

}  // namespace lacuna
