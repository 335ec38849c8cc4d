// Plan and apply: the protected draws by stream position, the per-block counts, key images,
// histograms and cuts, the plans from counts, and the single-machine table form as one block.
#include "core/forms/block_plan.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "core/draws_ahead.hpp"
#include "core/fault.hpp"
#include "core/parallel.hpp"
#include "core/kernels/correlation.hpp"
#include "core/kernels/marking.hpp"
#include "core/kernels/order.hpp"
#include "core/kernels/scan.hpp"
#include "core/kernels/select_rows.hpp"

namespace lacuna {
namespace {

// Calls f(r, candidate, key) for the block rows [begin, end) of column j, in row order.
// Everything the loops read is copied into locals first, f too (its captures): the callers write
// mask bytes, which could alias any of it otherwise.
template <class F>
void for_keys(const CellGrid& cells, const KeyImage& keys, uint64_t j, uint64_t begin, uint64_t end, const F& given) {
  // The copy still shares whatever the callable captured by reference, so callers' counters keep
  // their totals across calls.
  F f = given;
  const CellGrid grid = cells;
  // Without an ordering list each column is ordered by its own values.
  const uint64_t by = keys.by.empty() ? j : keys.by[j];
  const double sample = keys.samples.empty() ? 0.0 : keys.samples[j];
  const uint64_t* protected_columns = keys.protected_columns.empty() ? nullptr : keys.protected_columns.data();
  // When a column orders itself, the test of its own cell already covers the ordering cell, so the
  // second test is switched on only for a different ordering column.
  const bool both = keys.both && by != j;
  auto candidate = [&](uint64_t r, double own, double order) {
    // A value equals itself unless it is NaN, so these comparisons test for a number. The single &
    // evaluates all three tests instead of branching on each cell. A row protects one column,
    // hence one entry per row to compare.
    return (own == own) & (!protected_columns || protected_columns[r] != j) & (!both || order == order);
  };
  // The ordering is a template argument so that it is picked once per call, outside the row loop.
  auto by_value = [&]<Ordering kOrdering>() {
    for (uint64_t r = begin; r < end; ++r) {
      const double own = grid.at(r, j);
      const double order = by == j ? own : grid.at(r, by);
      // Cells that are not candidates are passed on too, with a key that may come from NaN; the
      // callback has to look at the candidate flag before it uses the key.
      f(r, candidate(r, own, order), order_key<kOrdering>(order, sample));
    }
  };
  switch (keys.kind) {
    case KeyKind::kMax: by_value.template operator()<Ordering::kMax>(); return;
    case KeyKind::kMin: by_value.template operator()<Ordering::kMin>(); return;
    case KeyKind::kGm: by_value.template operator()<Ordering::kGm>(); return;
    case KeyKind::kMcar: break;
    case KeyKind::kLogistic: break;
  }
  constexpr uint64_t kGroup = McarKeys::kGroupRows;
  uint64_t group[kGroup];
  const uint64_t offset = keys.row_offset;
  const bool logistic = keys.kind == KeyKind::kLogistic;
  const LogisticImage smooth = keys.logistic;
  const Standardisation z = logistic ? smooth.columns[j] : Standardisation{};
  // Random keys come in groups aligned to absolute row numbers, so a block gets the same keys
  // wherever it is cut from the table. The start is rounded down to a group boundary: with groups
  // of 8, offset 5 and begin 6, absolute row 11 gives first = 8.
  for (uint64_t first = (offset + begin) / kGroup * kGroup; first < offset + end; first += kGroup) {
    keys.mcar->group(j, first, group);
    // Clips the group to the requested rows and returns to block numbering. In the example above,
    // from = max(8, 11) - 5 = 6, which is begin again, and its key is group[6 + 5 - 8] = group[3].
    const uint64_t from = std::max(first, offset + begin) - offset;
    const uint64_t to = std::min(first + kGroup, offset + end) - offset;
    for (uint64_t r = from; r < to; ++r) {
      const double own = grid.at(r, j);
      const uint64_t k = group[r + offset - first];
      if (!logistic) {
        f(r, candidate(r, own, own), k);
        continue;
      }
      const double score = by == j ? own : grid.at(r, by);
      const bool scored = score == score;
      // The constant 0.0 stands in for the ordering value so that the general test cannot reject a
      // missing score; whether such a cell is a candidate is settled here by nan_last alone.
      const bool is_candidate = candidate(r, own, 0.0) & (scored | smooth.nan_last);
      // Cells without a score share one key, so among themselves they are told apart only by row.
      const uint64_t order =
          scored ? descending_order_key(logistic_key(score, z, smooth.shape, smooth.strength, k)) : kSecondTierKey;
      f(r, is_candidate, order);
    }
  }
}

// Marks `count` cells of one column that held a number in the image (`before`, one cell every
// `step`) and hold NaN in the copy (`after`, contiguous), their mask bytes `mask_step` apart,
// and gives the copy's cells that were missing in the image their bits back; returns the number
// marked.
uint64_t mark_column(const double* before, int64_t step, double* after, uint64_t count, uint8_t* mask,
                     uint64_t mask_step) {
  uint64_t marked = 0;
  for (uint64_t i = 0; i < count; ++i) {
    // The step is signed and the index is cast before multiplying, so an image whose strides run
    // backwards is walked correctly.
    const double x = before[static_cast<int64_t>(i) * step], y = after[i];
    const bool removed = (x == x) & (y != y);
    // The byte is written for unchanged cells as well, so the mask holds exactly 0 or 1 for every
    // cell visited, whatever it held before.
    mask[i * mask_step] = removed;
    marked += removed;
    if (x != x) [[unlikely]] after[i] = x;
  }
  return marked;
}

// Tiles of block rows, a whole number of MCAR key groups each.
constexpr uint64_t kTileRows = 4 * McarKeys::kGroupRows;

// Sets the cells of rows [begin, end) of the listed columns whose mask byte is set to the missing
// value, without a branch.
void blank_marked(Matrix& m, std::span<const uint64_t> columns, uint64_t begin, uint64_t end, const uint8_t* mask) {
  // The mask is indexed by row and column of the whole matrix, so the matrix must have the mask's
  // shape. Calls on separate row ranges touch separate cells and can run in parallel.
  const uint64_t cols = m.cols();
  for (uint64_t j : columns) {
    for (uint64_t r = begin; r < end; ++r) blank_if(m.at(r, j), mask[r * cols + j] != 0);
  }
}

// MAR's table form: the stages on one block, the loop replayed on a copy when its cells are not
// cuts.
TableOutcome planned_mar(const Mode& mode, const CellGrid& image, Matrix::Order order, const TableTarget& counts,
                         uint64_t seed, uint8_t* mask, Matrix* amputated);

}  // namespace

// Draws one column below cols for each row, reading the random stream from the cursor's word. The
// returned cursor stands after the words the draws report as used, and the next stage must
// continue there to keep the stream in sequence.
ProtectedDraws protected_columns(const StreamCursor& from, uint64_t cols, uint64_t rows) {
  ProtectedDraws out{std::vector<uint64_t>(rows, 0), from};
  // An empty table consumes nothing: the cursor comes back unchanged, and any rows keep entry 0.
  if (cols == 0 || rows == 0) return out;
  out.next = from.at_word(from.word() + draw_below_each_at(from.source(), from.word(), cols, out.columns));
  return out;
}

// Counts bands of rows in parallel and merges them by sum, minimum and maximum, so the result does
// not depend on how the rows were split.
ColumnCounts count_columns(const CellGrid& grid, std::span<const uint64_t> protected_columns) {
  const uint64_t cols = grid.cols;
  scan::Bands bands(grid.rows);
  struct Part {
    std::vector<uint64_t> present, least, greatest;
  };
  std::vector<Part> parts = parallel::map_indices(bands.count(), [&](uint64_t b) {
    // The extremes start at the neutral values of min and max. A column without a number keeps
    // least = UINT64_MAX and greatest = 0, a reversed range that marks it as empty.
    Part part{std::vector<uint64_t>(cols, 0), std::vector<uint64_t>(cols, UINT64_MAX), std::vector<uint64_t>(cols, 0)};
    for (uint64_t r = bands.begin(b); r < bands.end(b); ++r) {
      for (uint64_t j = 0; j < cols; ++j) {
        const double v = grid.at(r, j);
        if (v != v) continue;
        const uint64_t key = total_order_key(v);
        ++part.present[j];
        part.least[j] = std::min(part.least[j], key);
        part.greatest[j] = std::max(part.greatest[j], key);
      }
    }
    return part;
  });
  ColumnCounts out{std::vector<uint64_t>(cols, 0), {}, std::vector<uint64_t>(cols, UINT64_MAX),
                   std::vector<uint64_t>(cols, 0)};
  for (const Part& part : parts) {
    for (uint64_t j = 0; j < cols; ++j) {
      out.present[j] += part.present[j];
      out.least[j] = std::min(out.least[j], part.least[j]);
      out.greatest[j] = std::max(out.greatest[j], part.greatest[j]);
    }
  }
  // A protected cell reduces the eligible count only where it holds a number, since a missing one
  // was never counted as present. With 10 numbers in a column and 2 of them protected, 8 remain.
  // The subtraction is unsigned and relies on both counts coming from the same grid.
  out.eligible = out.present;
  if (!protected_columns.empty()) {
    std::vector<uint64_t> held = protected_present(grid, protected_columns);
    for (uint64_t j = 0; j < cols; ++j) out.eligible[j] -= held[j];
  }
  return out;
}

// For each listed column, counts the candidates with a key below each of its thresholds and those
// equal to it. The thresholds of slot s are the width entries from s * width and must be
// ascending, because each key is placed by binary search.
KeyHistogram key_histogram(const CellGrid& grid, const KeyImage& keys, std::span<const uint64_t> columns,
                           std::span<const uint64_t> thresholds, uint64_t width) {
  const uint64_t slots = columns.size();
  const uint64_t tiles = (grid.rows + kTileRows - 1) / kTileRows;
  // Per slot and tile: the candidates by the number of thresholds at most their key, and the ties.
  struct Part {
    std::vector<uint64_t> above, ties;
  };
  std::vector<Part> parts(slots);
  parallel::for_each_index(slots, [&](uint64_t s) {
    const uint64_t* t = thresholds.data() + s * width;
    Part& part = parts[s];
    // One bucket more than there are thresholds: the extra one takes the keys at or above the last
    // threshold and is not reported.
    part.above.assign(width + 1, 0);
    part.ties.assign(width, 0);
    for (uint64_t tile = 0; tile < tiles; ++tile) {
      const uint64_t begin = tile * kTileRows, end = std::min(grid.rows, begin + kTileRows);
      for_keys(grid, keys, columns[s], begin, end, [&](uint64_t, bool candidate, uint64_t key) {
        if (!candidate) return;
        // The bucket is the number of thresholds not above the key. With thresholds 10, 20 and 30,
        // key 20 gives up = 2, so it goes into above[2] and, being equal to t[1], into ties[1].
        // Among equal thresholds only the last one receives the ties.
        const uint64_t up = static_cast<uint64_t>(std::upper_bound(t, t + width, key) - t);
        ++part.above[up];
        if (up > 0 && t[up - 1] == key) ++part.ties[up - 1];
      });
    }
  });
  KeyHistogram out{std::vector<uint64_t>(slots * width), std::vector<uint64_t>(slots * width)};
  for (uint64_t s = 0; s < slots; ++s) {
    uint64_t below = 0;
    for (uint64_t i = 0; i < width; ++i) {
      // The running sum of buckets 0 to i is the number of keys strictly below threshold i. Key 20
      // from the example sits in bucket 2, so it counts as below 30 but not below 20.
      below += parts[s].above[i];
      out.below[s * width + i] = below;
      out.ties[s * width + i] = parts[s].ties[i];
    }
  }
  return out;
}

// For each listed column, counts the candidates under the range from low to high, both ends
// included, counts those within it, and collects up to cap of the keys within it.
KeyBracket key_bracket(const CellGrid& grid, const KeyImage& keys, std::span<const uint64_t> columns,
                       std::span<const uint64_t> lows, std::span<const uint64_t> highs, uint64_t cap) {
  const uint64_t slots = columns.size();
  KeyBracket out{std::vector<uint64_t>(slots, 0), std::vector<uint64_t>(slots, 0),
                 std::vector<std::vector<uint64_t>>(slots)};
  parallel::for_each_index(slots, [&](uint64_t s) {
    const uint64_t lo = lows[s], hi = highs[s];
    uint64_t below = 0, inside = 0;
    std::vector<uint64_t>& found = out.keys[s];
    for (uint64_t begin = 0; begin < grid.rows; begin += kTileRows) {
      for_keys(grid, keys, columns[s], begin, std::min(grid.rows, begin + kTileRows),
               [&](uint64_t, bool candidate, uint64_t key) {
                 if (!candidate) return;
                 below += key < lo;
                 if (key < lo || key > hi) return;
                 // The count goes on after the list is full, so an inside count greater than cap
                 // tells the caller that the list is incomplete. The keys kept are the first ones
                 // in row order, unsorted.
                 if (inside++ < cap) found.push_back(key);
               });
    }
    out.below[s] = below;
    out.inside[s] = inside;
  });
  return out;
}

// Finds the row bound that admits exactly quota candidates with this key, in the form a cut's
// rows_through takes. With ties in rows 4, 9 and 12 and a quota of 2, the result is 10, since rows
// below 10 include 4 and 9.
uint64_t tie_rows(const CellGrid& grid, const KeyImage& keys, uint64_t column, uint64_t key, uint64_t quota) {
  // A bound of 0 admits no tied row; returning early also keeps the decrement below from wrapping
  // around.
  if (quota == 0) return 0;
  for (uint64_t begin = 0; begin < grid.rows; begin += kTileRows) {
    uint64_t found = UINT64_MAX;
    for_keys(grid, keys, column, begin, std::min(grid.rows, begin + kTileRows), [&](uint64_t r, bool candidate, uint64_t k) {
      // The order of the tests matters: the quota is lowered only for a tied candidate, and no
      // longer once the row is found, although the scan still runs to the end of the tile.
      if (found == UINT64_MAX && candidate && k == key && --quota == 0) found = r + 1;
    });
    if (found != UINT64_MAX) return found;
  }
  // With fewer ties than the quota the bound is unlimited, so a cut using it takes all of them.
  return UINT64_MAX;
}

// Marks, for each cut, the candidates ordered before its last pick and that pick itself, and
// returns the number marked. When a matrix is given to blank, it may be the one the grid views.
uint64_t mark_cuts(const CellGrid& grid, const KeyImage& keys, std::span<const Cut> cuts, uint8_t* mask,
                   Matrix* blank) {
  const uint64_t cols = grid.cols;
  const uint64_t tiles = (grid.rows + kTileRows - 1) / kTileRows;
  std::vector<uint64_t> cut_columns;
  for (const Cut& cut : cuts) cut_columns.push_back(cut.column);
  // Each tile handles its own rows, and a cell's key reads cells of its own row only, so tiles can
  // mark and blank in parallel without affecting each other.
  std::vector<uint64_t> marked = parallel::map_indices(tiles, [&](uint64_t tile) {
    const uint64_t begin = tile * kTileRows, end = std::min(grid.rows, begin + kTileRows);
    uint64_t count = 0;
    for (const Cut& cut : cuts) {
      const uint64_t last = cut.key, through = cut.rows_through;
      uint8_t* const cells = mask + cut.column;
      uint64_t taken = 0;
      for_keys(grid, keys, cut.column, begin, end, [=, &taken](uint64_t r, bool candidate, uint64_t key) {
        // Keys below the last one are taken outright; equal keys only in rows before the bound. If
        // the last pick has key 50 in row 7, the bound is 8: key 50 in row 7 is taken, in row 9 it
        // is not.
        const bool take = candidate & ((key < last) | ((key == last) & (r < through)));
        // Bytes are written for the whole cut column, zeros included, so two cuts on the same
        // column would leave only the later one's marks. Columns without a cut are not touched.
        cells[r * cols] = take;
        taken += take;
      });
      count += taken;
    }
    // Blanked only now: a cut column may order another cut's cells (MAR's drivers).
    if (blank != nullptr) blank_marked(*blank, cut_columns, begin, end, mask);
    return count;
  });
  return std::accumulate(marked.begin(), marked.end(), uint64_t{0});
}

TablePlan plan_table(const Mode& mode, uint64_t rows, uint64_t cols, std::span<const uint64_t> eligible,
                     std::span<const GmParameters> parameters, const TableTarget& target,
                     const StreamCursor& from) {
  TablePlan out;
  // Sized before the early return, so that callers can index the plan by column even when nothing
  // is to be removed.
  out.values.columns.resize(cols);
  if (target.target == 0 || rows == 0 || cols == 0) return out;
  RandomSource source = from.source();
  out.values = plan_passes(std::holds_alternative<GmMode>(mode), parameters, eligible, target.target, source);
  return out;
}

std::vector<uint64_t> plan_columns(std::span<const uint8_t> listed, std::span<const uint64_t> counts,
                                   std::span<const uint64_t> candidates) {
  std::vector<uint64_t> picks(listed.size(), 0);
  for (uint64_t j = 0; j < listed.size(); ++j) {
    // A column gives up no more than it has: a count of 5 with 3 candidates becomes 3. Unlisted
    // columns stay at 0 whatever their count says.
    if (listed[j]) picks[j] = std::min(counts[j], candidates[j]);
  }
  return picks;
}

uint64_t mark_changed(const CellGrid& image, Matrix& changed, uint8_t* mask) {
  const uint64_t cols = image.cols;
  // Aims at about 65536 cells per chunk but at least 256 rows: 10 columns give 6553 rows, while
  // 1000 columns would give 65 and are raised to 256. The inner maximum avoids dividing by zero
  // without columns.
  const uint64_t rows_per_chunk = std::max<uint64_t>(256, (uint64_t{1} << 16) / std::max<uint64_t>(cols, 1));
  const uint64_t chunks = (image.rows + rows_per_chunk - 1) / rows_per_chunk;
  std::vector<uint64_t> counts = parallel::map_indices(chunks, [&](uint64_t chunk) {
    const uint64_t begin = chunk * rows_per_chunk, end = std::min(image.rows, begin + rows_per_chunk);
    uint64_t count = 0;
    // The loops follow the changed matrix's memory order, because mark_column walks its cells
    // contiguously; the image and the mask are reached by their own steps.
    if (changed.column_major()) {
      for (uint64_t c = 0; c < cols; ++c) {
        const double* before = image.base + static_cast<int64_t>(begin) * image.row_step +
                               static_cast<int64_t>(c) * image.col_step;
        count += mark_column(before, image.row_step, changed.data() + changed.index(begin, c), end - begin,
                             mask + begin * cols + c, cols);
      }
    } else {
      for (uint64_t r = begin; r < end; ++r) {
        const double* before = image.base + static_cast<int64_t>(r) * image.row_step;
        count += mark_column(before, image.col_step, changed.data() + changed.index(r, 0), cols, mask + r * cols, 1);
      }
    }
    return count;
  });
  uint64_t total = 0;
  for (uint64_t count : counts) total += count;
  return total;
}

MarStart mar_columns(uint64_t cols, const TableTarget& target, const StreamCursor& from) {
  RandomSource source = from.source();
  MarColumns columns = choose_columns(cols, target.max_missing_per_column, target.rate, source);
  // The cursor is taken after the choice because it records how far the source has moved; the
  // iteration plan continues from there.
  return {std::move(columns), from.after(source)};
}

MarTablePlan plan_mar_table(const Mode& mode, uint64_t rows, uint64_t cols, std::span<const Pair> pairs,
                            std::span<const uint64_t> values, std::span<const GmParameters> parameters,
                            const TableTarget& target, const StreamCursor& from) {
  MarTablePlan out;
  // One entry per pair exists even when the function returns early for an empty table.
  out.loop.pairs.resize(pairs.size());
  if (rows == 0 || cols == 0) return out;
  RandomSource source = from.source();
  out.loop = plan_iterations(std::holds_alternative<GmMode>(mode), parameters, values, target.target, source);
  // Tells the caller whether the planned takes can be expressed as one threshold per pair, or
  // whether the loop has to be replayed on the cells.
  out.by_threshold = takes_by_threshold(pairs, out.loop.pairs);
  return out;
}

// Selects the cases that can be planned from counts. GM with a variance takes cells by separate
// samples, which one cut per column cannot describe; it and the modes not named here go to the
// generators' own code in amputate_table.
bool planned(Mechanism mechanism, const Mode& mode) {
  if (mechanism == Mechanism::kMcar) return true;
  if (const auto* gm = std::get_if<GmMode>(&mode)) return gm->var == 0;
  return std::holds_alternative<MaxMode>(mode) || std::holds_alternative<MinMode>(mode);
}

TableOutcome planned_table(Mechanism mechanism, const Mode& mode, const CellGrid& image, Matrix::Order order,
                           const TableTarget& counts, uint64_t seed, uint8_t* mask, Matrix* amputated) {
  if (mechanism == Mechanism::kMar) return planned_mar(mode, image, order, counts, seed, mask, amputated);
  const uint64_t rows = image.rows, cols = image.cols;
  // The conditional yields a temporary Mode in both cases, and binding it to a const reference
  // keeps it alive until the function returns.
  const Mode& value_mode = mechanism == Mechanism::kMcar ? Mode{MaxMode{}} : mode;
  // The protected draws come first in the stream and the plan resumes at drawn.next; swapping them
  // would change the result for a given seed. The span below views this object's vector, so it has
  // to stay in scope.
  ProtectedDraws drawn = protected_columns(StreamCursor(seed), cols, rows);
  const std::span<const uint64_t> protected_cells = drawn.columns;
  TableOutcome out{counts.requested, counts.target};
  auto plan_of = [&](std::span<const uint64_t> eligible, std::span<const GmParameters> parameters) {
    TablePlan plan = plan_table(value_mode, rows, cols, eligible, parameters, counts, drawn.next);
    // Each call overwrites the flag, so when planning is repeated with new counts the last plan
    // decides what is reported.
    out.ended_short = plan.values.removal.ended_short;
    return plan.values;
  };
  if (mechanism == Mechanism::kMcar) {
    // MCAR fills the amputated table while it scans its keys.
    std::optional<CellTarget> target;
    if (amputated != nullptr) {
      *amputated = Matrix(rows, cols, order);
      const CellGrid cells = grid_of(*amputated);
      target = CellTarget{amputated->data(), cells.row_step, cells.col_step};
    }
    // A null pointer tells the marking code that only the mask is wanted.
    const CellTarget* out_cells = target ? &*target : nullptr;
    if (counts.target == 0 || rows == 0 || cols == 0) {
      // Nothing to mark: the table is still copied whole when asked for.
      if (out_cells != nullptr) {
        const std::vector<uint64_t> none(cols, 0);
        mark_smallest_keys(image, McarKeys(seed), none, none, {}, mask, out_cells);
      }
      return out;
    }
    // The eligible counts are found as the keys are scanned (the plan of the last counts given
    // is the one kept).
    auto picks_of = [&](std::span<const uint64_t> eligible) {
      ValuePlan plan = plan_of(eligible, {});
      std::vector<uint64_t> picks(cols);
      for (uint64_t j = 0; j < cols; ++j) picks[j] = plan.columns[j].picks;
      return picks;
    };
    out.removed = plan_and_mark_smallest_keys(image, McarKeys(seed), protected_cells, picks_of, mask, out_cells);
    return out;
  }
  const auto* gm = std::get_if<GmMode>(&mode);
  // Without a target the GM parameters matter only for their fault, which needs mean > 1.
  if (rows == 0 || cols == 0 || (counts.target == 0 && !(gm && gm->mean > 1))) {
    if (amputated != nullptr) *amputated = copy_grid(image, order);
    return out;
  }
  // The working copy becomes the amputated table: its marked cells blanked as they are marked.
  // It is row-major wherever the grouped removal runs (a column-major image is transposed into
  // it on the way), which marks four adjacent columns of a row at a time.
  Matrix copy = copy_grid(image, cols >= 4 && select_rows::available() ? Matrix::Order::kRowMajor : order);
  // The move has to come last, since the grid passed to mark_cuts views the copy's cells. Without
  // an output matrix the cells are marked but not blanked.
  auto finish = [&](std::span<const Cut> cuts, const KeyImage& keys) {
    out.removed = mark_cuts(grid_of(copy), keys, cuts, mask, amputated != nullptr ? &copy : nullptr);
    if (amputated != nullptr) *amputated = std::move(copy);
  };
  std::vector<Threshold> thresholds;
  KeyImage keys;
  keys.protected_columns = protected_cells;
  std::vector<double> samples;
  if (gm) {
    std::vector<GmParameters> parameters = gm_parameters(copy, gm->mean, gm->var);
    // The parameters have been computed by now, so their fault has had its chance to be raised
    // before this early return.
    if (counts.target == 0) {
      if (amputated != nullptr) *amputated = std::move(copy);
      return out;
    }
    std::vector<uint64_t> eligible = protected_present(image, protected_cells);
    // The vector first holds the protected numbers of each column and is turned into eligible
    // counts in place, using the value counts already found with the parameters: 10 values less 2
    // protected leaves 8.
    for (uint64_t j = 0; j < cols; ++j) eligible[j] = parameters[j].values - eligible[j];
    ValuePlan plan = plan_of(eligible, parameters);
    std::vector<uint64_t> several;
    thresholds = one_sample_thresholds(copy, protected_cells, plan, several);
    // One cut per column can carry only one sample, so a column that took cells under several
    // samples must not reach the marking below.
    if (!several.empty()) fault("GM with variance 0 took cells with several samples");
    keys.kind = KeyKind::kGm;
    samples.assign(cols, 0.0);
    // Columns without a threshold keep 0.0, which is not read because they get no cut.
    for (const Threshold& t : thresholds) samples[t.column] = t.sample;
    keys.samples = samples;
  } else {
    const bool max = std::holds_alternative<MaxMode>(mode);
    // MAX and MIN plan without GM parameters, and the flag passed along with the counts is not
    // needed.
    auto plan_counts = [&](std::span<const uint64_t> eligible, bool) { return plan_of(eligible, {}); };
    thresholds = plan_extreme(max ? Ordering::kMax : Ordering::kMin, copy, protected_cells, plan_counts).second;
    keys.kind = max ? KeyKind::kMax : KeyKind::kMin;
  }
  if (removes_grouped(copy)) {
    // A row-major copy: the cells go and are marked four adjacent columns at a time, in the
    // bare call's removal pass.
    const Ordering ordering = keys.kind == KeyKind::kGm    ? Ordering::kGm
                              : keys.kind == KeyKind::kMax ? Ordering::kMax
                                                           : Ordering::kMin;
    // This path removes the cells from the working copy itself while marking them, whether or not
    // the caller asked for the table, and needs no cuts.
    out.removed = remove_grouped(ordering, copy, protected_cells, thresholds, mask);
    if (amputated != nullptr) *amputated = std::move(copy);
    return out;
  }
  std::vector<Cut> cuts;
  // The row bound is exclusive, so one is added to include the last pick: row 7 becomes the bound
  // 8.
  for (const Threshold& t : thresholds) cuts.push_back({t.column, t.last.key, t.last.row + 1});
  finish(cuts, keys);
  return out;
}

namespace {

TableOutcome planned_mar(const Mode& mode, const CellGrid& image, Matrix::Order order, const TableTarget& counts,
                         uint64_t seed, uint8_t* mask, Matrix* amputated) {
  const uint64_t rows = image.rows, cols = image.cols;
  TableOutcome out{counts.requested, counts.target};
  // The column choice uses the start of the stream, and the iteration plan later continues from
  // start.next.
  MarStart start = mar_columns(cols, counts, StreamCursor(seed));
  if (rows == 0 || cols == 0) {
    if (amputated != nullptr) *amputated = Matrix(rows, cols, order);
    return out;
  }
  Matrix copy = copy_grid(image, order);
  const std::vector<uint64_t>& incomplete = start.columns.incomplete;
  const std::vector<uint64_t>& candidates = start.columns.candidates;
  ColumnSums sums(cols);
  // Two passes over the copy are needed: the deviations in the second are taken from the
  // summaries, which require the complete sums of the first.
  add_column_sums(copy, sums);
  out.uncorrelated.resize(cols);
  for (uint64_t j = 0; j < cols; ++j) out.uncorrelated[j] = sums.nans[j] > 0 || sums.unlike_first[j] == 0;
  std::vector<ColumnSummary> summary = summaries(sums);
  DeviationSums deviations(incomplete.size(), candidates.size());
  add_deviation_sums(copy, summary, incomplete, candidates, deviations);
  std::vector<Pair> pairs = drivers_from(correlations_from(deviations, rows), incomplete, candidates);
  // One entry per pair even for MAX and MIN, which leave the defaults in place.
  std::vector<GmParameters> parameters(pairs.size());
  const auto* gm = std::get_if<GmMode>(&mode);
  if (gm && (counts.target > 0 || gm->mean > 1)) parameters = pair_parameters(copy, *gm, pairs);
  std::vector<uint64_t> values(pairs.size());
  // Here the limit is the count of numbers in each pair's incomplete column; unlike the other
  // mechanisms, MAR draws no protected cells to subtract.
  for (uint64_t j = 0; j < pairs.size(); ++j) values[j] = summary[pairs[j].incomplete].values;
  MarTablePlan plan = plan_mar_table(mode, rows, cols, pairs, values, parameters, counts, start.next);
  // This has to be tested before any marking, so that an unreachable target leaves both the mask
  // and the output matrix untouched.
  if (!plan.loop.reached) {
    out.unreachable = true;
    return out;
  }
  const Ordering ordering = ordering_of(mode);
  if (!plan.by_threshold) {
    // The takes do not reduce to thresholds here, so the removal runs on the copy and the mask is
    // recovered by comparing it with the untouched image.
    remove_cells(ordering, copy, pairs, plan.loop.pairs);
    out.removed = mark_changed(image, copy, mask);
    if (amputated != nullptr) *amputated = std::move(copy);
    return out;
  }
  // Indexed by table column, whereas the plan is indexed by pair. Columns without a cut keep 0,
  // which is not read because keys are computed for cut columns only.
  std::vector<uint64_t> by(cols, 0);
  std::vector<double> samples(cols, 0.0);
  std::vector<Cut> cuts;
  for (const auto& [j, last] : pair_thresholds(ordering, copy, pairs, plan.loop.pairs)) {
    by[pairs[j].incomplete] = pairs[j].driver;
    samples[pairs[j].incomplete] = plan.loop.pairs[j].sample;
    cuts.push_back({pairs[j].incomplete, last.key, last.row + 1});
  }
  KeyImage keys;
  keys.kind = ordering == Ordering::kGm ? KeyKind::kGm : ordering == Ordering::kMax ? KeyKind::kMax : KeyKind::kMin;
  keys.by = by;
  keys.samples = samples;
  // The keys are read from the copy while it is being blanked, which works because each tile
  // finishes marking all its cuts before it blanks its rows.
  out.removed = mark_cuts(grid_of(copy), keys, cuts, mask, amputated != nullptr ? &copy : nullptr);
  if (amputated != nullptr) *amputated = std::move(copy);
  return out;
}

}  // namespace

}  // namespace lacuna
