// Steps that every generator call shares around its removal loop: the GM parameters of each
// column, the per-pass samples, and the mark step that turns chosen cells into NaN.
#pragma once

#include <bit>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/table.hpp"
#include "core/random_source.hpp"

namespace lacuna {

class SampleDraws;

// Centre and spread of one column in mode GM, and the number of its cells that hold a number.
struct GmParameters {
  double centre;
  double spread;
  uint64_t values;
};

// One cell of a table.
struct Cell {
  uint64_t row;
  uint64_t col;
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

// One normal draw per listed column, in list order, from the column's parameters (draws computed
// ahead), into `out` (as long as `columns`). A column without parameters is an internal fault.
void draw_samples(std::span<const uint64_t> columns, std::span<const GmParameters> parameters, SampleDraws& draws,
                  std::span<double> out);

// The sample of every column (or pair) when none of them depends on the draws: 0.0 for MAX and
// MIN; for GM (`gm`, with the parameters) the centre, when the spread is 0 (a zero centre's sign
// may vary, but no distance depends on it), for every one that has candidates (the samples of
// the others are never looked at). Otherwise nullopt.
std::optional<std::vector<double>> fixed_samples(bool gm, std::span<const GmParameters> parameters,
                                                 std::span<const uint64_t> candidates);

// Moves the source on as `count` samples would, for samples whose values do not depend on the
// draws (a zero spread); the words are looked at in parallel, not drawn one by one.
void skip_samples(RandomSource& source, uint64_t count);

// draw_normal(mean, sd), computed without the logarithm and cosine when the result cannot depend
// on them (a zero spread with a non-zero mean, or a NaN parameter); the same draws either way.
double draw_sample(RandomSource& source, double mean, double sd);

// Sets every listed cell to the quiet NaN; returns the number of entries (each one counts, also
// a cell that was NaN already or that is listed twice).
uint64_t mark(Matrix& m, std::span<const Cell> cells);

// The quiet NaN that marks a removed cell (bit pattern 0x7FF8000000000000).
double missing_value();

// The bits of a cell after a pass that removes it when `removed`: those of missing_value(), else
// its own. Computed on the bits, without a branch: in a pass over the table, whether a cell goes
// is as good as random, and a branch on it would be mispredicted about as often as it is taken.
inline void blank_if(double& cell, bool removed) {
  const uint64_t keep = uint64_t{removed} - 1;  // all ones when the cell stays
  const uint64_t bits = std::bit_cast<uint64_t>(cell);
  cell = std::bit_cast<double>((bits & keep) | (uint64_t{0x7FF8000000000000} & ~keep));
}

}  // namespace lacuna
