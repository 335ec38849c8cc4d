// The centre and spread that mode GM gives each column: the value at a rank set by the mean and
// the range scaled by the variance, found by selection, not by sorting. Pure C++.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/table.hpp"

namespace lacuna {

// Centre and spread of one column in mode GM, and the number of its cells that hold a number.
struct GmParameters {
  double centre;
  double spread;
  uint64_t values;
};

// The GM parameters of every column, from its non-NaN values s0 <= ... <= s(n-1) under
// totalOrder: the centre is the value at rank floor(mean * n) (the mean of two middle values for
// an even n), the spread var * (largest - smallest). A column without values gets NaN for both.
// A rank beyond the column is the internal fault "index out of range ...". The values are found
// by selection, not by sorting.
std::vector<GmParameters> gm_parameters(const Matrix& m, double mean, double var);
// The same for the listed columns only (ascending); the others get NaN for both and no values.
// A rank fault names the first listed column that has one.
std::vector<GmParameters> gm_parameters(const Matrix& m, double mean, double var, std::span<const uint64_t> columns);

// The ranks of the values (in ascending totalOrder) that give the GM centre of a column of
// n > 0 values: k = floor(mean * n); the centre is the value at rank `upper` = min(k, n - 1),
// or the mean of the values at ranks `lower` = k - 1 and `upper` when n is even and 0 < k < n.
// k > n is the internal fault "index out of range ...".
struct CentreRanks {
  uint64_t k;
  uint64_t upper;
  uint64_t lower;
};
CentreRanks centre_ranks(double mean, uint64_t n);

// The GM parameters of a column of n > 0 values from the totalOrder keys of its values at the
// centre ranks and of its least and greatest value.
GmParameters gm_from_keys(double mean, double var, uint64_t n, uint64_t lower, uint64_t upper, uint64_t least,
                          uint64_t greatest);

}  // namespace lacuna
