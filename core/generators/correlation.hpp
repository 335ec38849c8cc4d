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

// The summary of every column, in column order.
std::vector<ColumnSummary> summarize_columns(const Matrix& m);

// R(first[i], second[q]) for every i and q, at [i * second.size() + q]: the covariance over
// the standard deviations, each taken with the row count as divisor, from deviations against the
// summaries' means. A column holding NaN, or a constant one, gives NaN. Requires rows > 0 and
// disjoint lists.
std::vector<double> correlations(const Matrix& m, std::span<const ColumnSummary> summary,
                                 std::span<const uint64_t> first, std::span<const uint64_t> second);

}  // namespace lacuna
