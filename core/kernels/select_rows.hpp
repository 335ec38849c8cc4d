// The counting step of a bracket selection (select.hpp) on a row-major table, four adjacent
// columns at a time: a group's four cells of a row are one contiguous load, and its four columns'
// counts stay in vector registers across a tile of rows, where reading one column at a time with
// a stride costs several times the instructions per cell. Same counts, extremes and cells between
// as the column-by-column pass. Compiled for AVX2; without it (available() false) the caller
// keeps the column-by-column pass. Pure C++.
#pragma once

#include <cstdint>
#include <vector>

#include "core/kernels/order.hpp"

namespace lacuna::select_rows {

// Four adjacent columns [column, column + 4) of the table, the lanes that a pass counts (the
// others are ignored), their brackets and what the pass has counted so far.
struct Group {
  uint64_t column = 0;
  uint64_t slot[4] = {};    // the lane's position in the pass's column list, for active lanes
  uint64_t active[4] = {};  // all ones for a counted lane
  uint64_t lo[4] = {};
  uint64_t hi[4] = {};
  uint64_t distinct[4] = {};  // all ones where lo != hi
  double sample[4] = {};      // GM samples
  uint64_t selected[4] = {};
  uint64_t below[4] = {};
  uint64_t at_lo[4] = {};
  uint64_t at_hi[4] = {};
  uint64_t least[4] = {~uint64_t{0}, ~uint64_t{0}, ~uint64_t{0}, ~uint64_t{0}};
  uint64_t greatest[4] = {};
  std::vector<KeyRow>* between[4] = {};  // receives the lane's cells with lo < key < hi, in row order
};

// Whether this machine runs the grouped pass.
bool available();

// Counts rows [begin, end) of a row-major table with `cols` columns into the group: the cells
// that hold a number, except (when protected_columns is not null) each row's protected cell,
// keyed under the ordering. The smallest and largest keys are tracked when `extremes`.
void tally(Ordering ordering, bool extremes, const double* cells, uint64_t cols, const uint64_t* protected_columns,
           uint64_t begin, uint64_t end, Group& group);

// The removal by threshold of four adjacent columns (lanes that are not active are left alone):
// each cell that holds a number, is not its row's protected cell and comes at or before its
// lane's threshold (key, row) under the ordering becomes NaN. The same cells as the
// column-by-column removal.
struct Cut {
  uint64_t column = 0;
  uint64_t active[4] = {};  // all ones for a lane that loses cells
  uint64_t key[4] = {};     // the threshold's key and row
  uint64_t row[4] = {};
  double sample[4] = {};    // GM samples
};

// Removes over rows [begin, end) of a row-major table with `cols` columns (available() only).
// With a `mask` (rows x cols bytes, row-major, zero in the cells that go), each removed cell's
// byte is set to one in the same pass; returns the number of cells removed (0 without a mask).
uint64_t remove(Ordering ordering, double* cells, uint64_t cols, const uint64_t* protected_columns, uint64_t begin,
                uint64_t end, const Cut& cut, uint8_t* mask = nullptr);

}  // namespace lacuna::select_rows
