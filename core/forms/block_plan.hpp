// The kit's removal as plan and apply, so that a table can be worked through one block of rows
// at a time (the single-machine call is the one-block case):
//
// 1. the protected column of every row, from the row's place in the stream;
// 2. per-column counts of each block (present, eligible, least and greatest value), summed;
// 3. the plan from the counts: the value loop's draws in order and each column's picks;
// 4. each column's key image (the ordering of its candidate cells) and the cut that takes its
//    picks: the cells whose key lies below a threshold, and the first ties at the threshold in
//    row order, found from per-block histograms (counts below sorted thresholds, ties at each);
// 5. the marking of each block given the cuts.
//
// For MNAR MAX, MIN and GM with variance 0, MCAR, and MAR MAX, MIN and GM with variance 0 (MAR's
// incomplete columns and drivers first: the column choice by the stream, then the correlations
// from sums that go on from block to block in row order). Pure C++.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/kernels/cell_grid.hpp"
#include "core/generators/mode.hpp"
#include "core/stream_cursor.hpp"
#include "core/kernels/correlation.hpp"
#include "core/forms/amputate.hpp"
#include "core/generators/mar.hpp"
#include "core/generators/logistic.hpp"
#include "core/generators/mcar.hpp"
#include "core/generators/mnar.hpp"
#include "core/kernels/gm_parameters.hpp"

namespace lacuna {

// The protected columns of a block of rows, each row's draw_below(cols) taken from the seed's
// stream (nonce 0) in row order from the cursor on, and the cursor after them. A draw normally
// takes one value, so row r of a table takes value r; a rejected value makes a draw take the next
// one too, so that the rows of later blocks move on by as many values (draw_below_each_at,
// core/draws_ahead.hpp). Without columns nothing is drawn.
struct ProtectedDraws {
  std::vector<uint64_t> columns;
  StreamCursor next;
};
ProtectedDraws protected_columns(const StreamCursor& from, uint64_t cols, uint64_t rows);

// What one pass over a block tells of each column: its cells holding a number, those of them
// not protected, and the totalOrder keys of its least and greatest number (UINT64_MAX and 0
// without numbers).
struct ColumnCounts {
  std::vector<uint64_t> present;
  std::vector<uint64_t> eligible;
  std::vector<uint64_t> least;
  std::vector<uint64_t> greatest;
};
ColumnCounts count_columns(const CellGrid& grid, std::span<const uint64_t> protected_columns);

// How the candidate cells of a column are ordered: by a 64-bit key, ties to the earlier row.
// MAX, MIN and GM key a cell by the value of its row in the column `by[j]` (the column itself
// for MNAR) under the ordering (GM with the column's sample); MCAR by the cell's MCAR key, for
// which the block's first row is row `row_offset` of the table. A candidate holds a number, is
// not its row's protected cell (when `protected_columns` is given, one entry per block row) and,
// when `both`, has a number in `by[j]` as well. The MIN image of a column without protection is
// the order of its values, which gives GM's centre.
//
// LOGISTIC keys a cell by its LOGISTIC key (core/generators/logistic.hpp) with the score of its
// row in column by[j] and the MCAR key as for MCAR, under the column's standardisation and the
// shape and strength of `logistic`: the 64-bit key is descending_order_key of the double key (a
// larger key comes first), kSecondTierKey for a NaN score with nan_last. A candidate's score is
// not NaN (or, with nan_last, may be). Ties of the double key go to the earlier row here, not to
// the smaller MCAR key as logistic_columns has them: the two agree when no two candidates of a
// column share a double key.
struct LogisticImage {
  Shape shape = Shape::kRight;
  double strength = 0.0;
  std::span<const Standardisation> columns;  // per table column
  bool nan_last = false;
};
enum class KeyKind { kMax, kMin, kGm, kMcar, kLogistic };
struct KeyImage {
  KeyKind kind = KeyKind::kMax;
  std::span<const uint64_t> by;       // per table column; empty: the column itself
  std::span<const double> samples;    // per table column, GM; empty: 0
  bool both = false;
  std::optional<McarKeys> mcar;       // MCAR and LOGISTIC
  LogisticImage logistic;             // LOGISTIC
  uint64_t row_offset = 0;            // MCAR
  std::span<const uint64_t> protected_columns;
};

// Counts of the candidates of each listed column against its thresholds: for slot s (column
// columns[s]) and threshold i, the candidates with key < thresholds[s * width + i] and those
// with key equal to it, at [s * width + i]. Each slot's thresholds are strictly increasing.
struct KeyHistogram {
  std::vector<uint64_t> below;
  std::vector<uint64_t> ties;
};
KeyHistogram key_histogram(const CellGrid& grid, const KeyImage& keys, std::span<const uint64_t> columns,
                           std::span<const uint64_t> thresholds, uint64_t width);

// The candidates of each listed column around a bracket of keys: for slot s (column columns[s]),
// those with key < lows[s] (below[s]), those with lows[s] <= key <= highs[s] (inside[s]), and
// the keys of the first `cap` of these in row order (keys[s]).
struct KeyBracket {
  std::vector<uint64_t> below;
  std::vector<uint64_t> inside;
  std::vector<std::vector<uint64_t>> keys;
};
KeyBracket key_bracket(const CellGrid& grid, const KeyImage& keys, std::span<const uint64_t> columns,
                       std::span<const uint64_t> lows, std::span<const uint64_t> highs, uint64_t cap);

// A column's cut in a block: its candidates with key < `key`, and those with key == `key` in
// the rows before `rows_through` (block rows; 0 takes no tie, UINT64_MAX every one).
struct Cut {
  uint64_t column;
  uint64_t key;
  uint64_t rows_through;
};

// The rows_through that takes the first `quota` candidates of the column with key == `key`.
uint64_t tie_rows(const CellGrid& grid, const KeyImage& keys, uint64_t column, uint64_t key, uint64_t quota);

// Marks every cut's cells in `mask` (rows x cols bytes, row-major, zero on entry); returns their
// number. With `blank` (the matrix that `grid` shows), the marked cells of it are also set to the
// missing value, tile by tile once the tile's keys are all read, so that the table amputated
// comes out of the same pass.
uint64_t mark_cuts(const CellGrid& grid, const KeyImage& keys, std::span<const Cut> cuts, uint8_t* mask,
                   Matrix* blank = nullptr);

// The plan of the table form of MNAR in mode MAX, MIN or GM (with `parameters`), or of MCAR
// (mode MAX), from each column's eligible count: the value loop run on counts, drawing from the
// cursor after the protected draws, towards the call's target. Its columns' picks are the cells
// each column loses.
struct TablePlan {
  ValuePlan values;
};
TablePlan plan_table(const Mode& mode, uint64_t rows, uint64_t cols, std::span<const uint64_t> eligible,
                     std::span<const GmParameters> parameters, const TableTarget& target,
                     const StreamCursor& from);

// The plan of the per-column form: each listed column loses counts[j] of its candidates, at
// most all of them.
std::vector<uint64_t> plan_columns(std::span<const uint8_t> listed, std::span<const uint64_t> counts,
                                   std::span<const uint64_t> candidates);

// MAR's incomplete columns and driver candidates for the table form's checked rate (the target's),
// drawn first from the seed's stream, and the cursor after those draws.
struct MarStart {
  MarColumns columns;
  StreamCursor next;
};
MarStart mar_columns(uint64_t cols, const TableTarget& target, const StreamCursor& from);

// The plan of MAR's table form from counts: each pair's cells-holding-a-number count and (GM) its
// incomplete column's parameters, drawing from the cursor after the column choice.
// `by_threshold` tells whether the plan's cells are cuts of key images (see takes_by_threshold).
struct MarTablePlan {
  LoopPlan loop;
  bool by_threshold = true;
};
MarTablePlan plan_mar_table(const Mode& mode, uint64_t rows, uint64_t cols, std::span<const Pair> pairs,
                            std::span<const uint64_t> values, std::span<const GmParameters> parameters,
                            const TableTarget& target, const StreamCursor& from);

// Marks the cells that held a number in the image and hold NaN in the changed copy; returns
// their number. The copy's cells that were missing in the image get the image's bits back: BLOB's
// neighbourhood search takes cells whatever they hold and writes the plain NaN over a missing
// one, while the kit keeps every cell it does not remove bit for bit.
uint64_t mark_changed(const CellGrid& image, Matrix& changed, uint8_t* mask);

// The single-machine table form of MNAR MAX, MIN, GM with variance 0, MCAR, and MAR MAX, MIN, GM
// with variance 0, as the plan applied to the whole table in one block (MAR with column 0 both
// driver and incomplete replays the loop instead). Marks in `mask`; returns what amputate_table
// reports. `amputated` (when given) receives the image with the missing value in the marked
// cells: MCAR fills it as mark_smallest_keys scans its keys, the others blank their working copy
// while they mark it. It is left empty when MAR's target is unreachable.
TableOutcome planned_table(Mechanism mechanism, const Mode& mode, const CellGrid& image, Matrix::Order order,
                           const TableTarget& target, uint64_t seed, uint8_t* mask, Matrix* amputated = nullptr);

// Whether the table form of this mechanism and mode goes through planned_table.
bool planned(Mechanism mechanism, const Mode& mode);

}  // namespace lacuna
