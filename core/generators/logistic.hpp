// Smooth (LOGISTIC) missingness: each candidate cell of a column gets the key
// strength * eta + logit(u), eta the cell's standardised score shaped by the mode's shape and u
// the uniform draw of its MCAR key, and the column loses the cells with the largest keys. At
// strength 0 this is MCAR's order exactly. Pure C++.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "core/kernels/cell_grid.hpp"
#include "core/kernels/logit.hpp"

namespace lacuna {

// How the standardised score z of a cell becomes its eta: RIGHT z (large scores go first), LEFT
// -z, MID -|z| (scores near the mean go first), TAIL |z|.
enum class Shape { kRight, kLeft, kMid, kTail };

// A column's standardisation: z = (x - mean) / sd; a constant column (sd 0, or no finite
// score) has eta 0 in every cell.
struct Standardisation {
  double mean = 0.0;
  double sd = 0.0;
  bool constant = true;
};

inline double shaped(Shape shape, double z) {
  switch (shape) {
    case Shape::kRight: return z;
    case Shape::kLeft: return -z;
    case Shape::kMid: return -std::fabs(z);
    case Shape::kTail: return std::fabs(z);
  }
  return z;
}

// The key of a cell of score x (finite or infinite, not NaN) and MCAR key `mcar_key`:
// t = strength * eta (logistic_shift), then t + logit. A constant column, and strength 0, give logit exactly (the
// product is never formed, so an infinite score cannot make 0 * inf).
inline double logistic_shift(double x, const Standardisation& column, Shape shape, double strength) {
  if (column.constant || strength == 0.0) return 0.0;
  return strength * shaped(shape, (x - column.mean) / column.sd);
}
inline double logistic_key(double x, const Standardisation& column, Shape shape, double strength, uint64_t mcar_key) {
  // 0 + logit is logit (which is never 0).
  return logistic_shift(x, column, shape, strength) + key_logit(mcar_key);
}

// A 64-bit key that orders doubles descending (larger doubles give smaller keys; -0 and +0 the
// same key), for a selection by (key, MCAR key, row) ascending. NaN is not ordered here.
inline uint64_t descending_order_key(double key) {
  const uint64_t bits = std::bit_cast<uint64_t>(key + 0.0);  // -0 becomes +0
  const uint64_t ascending = bits >> 63 ? ~bits : bits | (uint64_t{1} << 63);
  return ~ascending;
}
// The order key of the second tier (a NaN score with nan_last): after every number's.
inline constexpr uint64_t kSecondTierKey = UINT64_MAX;

// What logistic_columns is asked: the scores of column j are column score_of[j] of the image
// (0 <= score_of[j] < cols) or column score_of[j] - cols of `scores` (same rows), and j loses
// nothing when score_of[j] < 0.
struct LogisticRequest {
  CellGrid image;
  std::span<const int64_t> score_of;
  CellGrid scores{nullptr, 0, 0, 0, 0};
  std::span<const uint64_t> picks;
  Shape shape = Shape::kRight;
  double strength = 0.0;
  uint64_t seed = 0;
  std::span<const uint64_t> protected_columns;  // one column per row, or empty
  bool nan_last = false;
};

// Per column: the cells removed, the candidates, the standardisation (mean and sd NaN without a
// finite score; nothing for columns that lose nothing: 0 candidates, NaN, not constant).
struct LogisticOutcome {
  std::vector<uint64_t> removed;
  std::vector<uint64_t> candidates;
  std::vector<uint8_t> constant;
  std::vector<double> means;
  std::vector<double> sds;
};

// The standardisation of the finite ones among a column's scores: mean = S1 / n, sd = sqrt(S2 / n) with
// S1 = sum of x and S2 = sum of (x - mean)^2 (each square rounded), both exactly rounded sums.
// Constant when n = 0, sd = 0, or the mean or sd is not finite (the sums overflowed).
Standardisation standardise(std::span<const double> scores);

// Marks in `mask` (rows x cols bytes, row-major, zero on entry) the cells that each column loses:
// candidate cells of column j hold a number in the image, are not their row's protected cell, and
// have a score that is not NaN (with nan_last, NaN scores are candidates of a second tier, after
// every other candidate). Column j loses its min(picks[j], candidates) first candidates by
// (key descending, MCAR key ascending, row ascending), MCAR keys those of McarKeys(seed).
LogisticOutcome logistic_columns(const LogisticRequest& request, uint8_t* mask);

}  // namespace lacuna
