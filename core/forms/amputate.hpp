// The two forms in which lacuna_kit removes cells, reporting what it removed as a mask instead
// of changing the table. Table form: a whole-table target exactly as the MAR and MNAR calls
// run it, and MCAR on MNAR MAX's plan. Per-column form: a count per listed column, no protected
// cell, no cap. Pure C++; the caller's table is never changed.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/kernels/cell_grid.hpp"
#include "core/generators/mode.hpp"

namespace lacuna {

enum class Mechanism { kMar, kMnar, kMcar };

// What a table-form call did.
struct TableOutcome {
  uint64_t requested = 0;    // ceil(rows * cols * missing_rate), before the rate check
  uint64_t target = 0;       // the target count after the check lowered the rate
  uint64_t removed = 0;      // cells marked
  bool ended_short = false;  // the removal loop stopped before its target
  bool unreachable = false;  // MAR: an iteration found no cell; nothing is marked
  // MAR's planned table form: per column, whether it holds a missing value or only one value
  // (no usable correlation), from the sums its driver choice ran; empty otherwise.
  std::vector<uint8_t> uncorrelated;
};

// The table form, seeded: marks in `mask` (rows x cols bytes, row-major, zero on entry) the
// present cells that MAR or MNAR with this mode, limit and seed would remove from the table, or
// MCAR's cells (the mode is then not used). `order` is the memory order of the working copy that
// MAR and MNAR change (their results do not depend on it). When `amputated` is given, it receives
// the table in that order with the missing value in the marked cells and every other cell as in
// the image, bit for bit (missing cells too); left empty when MAR is unreachable.
TableOutcome amputate_table(Mechanism mechanism, const Mode& mode, const CellGrid& image, Matrix::Order order,
                            double max_missing_per_column, double missing_rate, uint64_t seed, uint8_t* mask,
                            Matrix* amputated = nullptr);

// The image in the order given, with the missing value where `mask` (rows x cols bytes, row-major)
// is set and every other cell's bits as they are: one parallel pass, in the copy's memory order.
Matrix masked_copy(const CellGrid& image, Matrix::Order order, const uint8_t* mask);

// The per-column form: every listed column j loses counts[j] of its present cells (fewer when it
// has fewer candidates), marked in `mask` (rows x cols bytes, row-major, zero on entry); returns
// the cells removed per column. The mode is GM, MAX or MIN (not used by MCAR). MNAR orders a
// column by its own values, MCAR by the cells' keys, MAR by the values of the column's driver
// (mar_drivers) in the rows where the driver holds a number. MAX, MIN and GM with variance 0 take
// the first cells under the ordering, ties to the earlier row; GM with variance > 0 draws, for
// the listed columns in order, one normal sample per cell taken (while a candidate is left), each
// taking the nearest remaining value.
// MAR takes the drivers given in `drivers` (an entry per column, those of listed columns used)
// when it is not empty, instead of choosing them.
std::vector<uint64_t> amputate_columns(Mechanism mechanism, const Mode& mode, const Matrix& table,
                                       std::span<const uint8_t> listed, std::span<const uint64_t> counts,
                                       uint64_t seed, uint8_t* mask, std::span<const uint64_t> drivers = {});

// The driver of every listed column (entries of unlisted columns are unused): the allowed
// unlisted column with the largest absolute Pearson correlation over the rows where both hold a
// number, ties to the earliest; the first allowed unlisted column when no correlation is a number
// (a fallback). `allowed` has an entry per column; empty allows every column. Requires an allowed
// unlisted column.
struct DriverChoice {
  std::vector<uint64_t> drivers;
  std::vector<uint8_t> fallback;  // per column: its driver is the fallback (false when unlisted)
};
DriverChoice choose_mar_drivers(const Matrix& table, std::span<const uint8_t> listed,
                                std::span<const uint8_t> allowed = {});
std::vector<uint64_t> mar_drivers(const Matrix& table, std::span<const uint8_t> listed);

// The sums behind the correlation of a listed column x with an unlisted one y over the rows where
// both hold a number, each running in row order: first their count, first values, whether all
// are equal to the first, and their sums; then, from the means these give, the sums of the
// products and squares of the deviations.
struct PairSums {
  uint64_t n = 0;
  double first_x = 0.0, first_y = 0.0;
  bool equal_x = true, equal_y = true;
  double sum_x = 0.0, sum_y = 0.0;
  double xy = 0.0, xx = 0.0, yy = 0.0;
};

// The pairs of the per-column form: each listed column with each unlisted one, at
// [i * unlisted + q] for the i-th listed and q-th unlisted column.
uint64_t pair_count(std::span<const uint8_t> listed);

// Continues the sums of every pair with the rows of the table, the rows that come after those the
// sums have seen: the first sums (kFirst), or, once those are complete, the sums of the deviations
// (kDeviations); or both, pair by pair, over a whole table (kWhole, from empty sums).
enum class PairStage { kFirst, kDeviations, kWhole };
void add_pair_sums(const Matrix& table, std::span<const uint8_t> listed, PairStage stage, std::span<PairSums> sums);

// The driver of every listed column from the complete sums of its pairs, as mar_drivers chooses it.
DriverChoice choose_drivers(std::span<const uint8_t> listed, std::span<const PairSums> sums,
                            std::span<const uint8_t> allowed = {});
std::vector<uint64_t> drivers_of(std::span<const uint8_t> listed, std::span<const PairSums> sums);

}  // namespace lacuna
