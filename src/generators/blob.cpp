// BLOB mode: blobs planned on the object's random source, then grown in parallel, each from its
// own source seeded with its planned seed, into a set of cells sized for the blob (a bitmap over
// the table when that is no larger than a hash set for the blob would be).
#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>

#include "../parallel.hpp"
#include "mnar.hpp"
#include "utils.hpp"

namespace lacuna {
namespace {

struct BlobPlan {
  uint64_t centre_col;
  uint64_t centre_row;
  uint64_t size;
  uint64_t seed;
};

// Membership of cells, identified by row * cols + col.
class CellSet {
 public:
  CellSet(uint64_t cells, uint64_t expected) {
    if (cells / 8 <= expected * 16) {
      bits_.assign((cells + 63) / 64, 0);
    } else {
      uint64_t capacity = 16;
      while (capacity < 2 * expected) capacity *= 2;
      slots_.assign(capacity, kEmpty);
    }
  }
  bool contains(uint64_t cell) const {
    if (!bits_.empty()) return (bits_[cell / 64] >> (cell % 64)) & 1;
    for (uint64_t i = hash(cell);; i = (i + 1) & (slots_.size() - 1)) {
      if (slots_[i] == cell) return true;
      if (slots_[i] == kEmpty) return false;
    }
  }
  // Adds a cell that is not in the set.
  void add(uint64_t cell) {
    if (!bits_.empty()) {
      bits_[cell / 64] |= uint64_t{1} << (cell % 64);
      return;
    }
    uint64_t i = hash(cell);
    while (slots_[i] != kEmpty) i = (i + 1) & (slots_.size() - 1);
    slots_[i] = cell;
  }

 private:
  static constexpr uint64_t kEmpty = UINT64_MAX;
  uint64_t hash(uint64_t cell) const {
    return (cell * 0x9E3779B97F4A7C15ULL >> 32) & (slots_.size() - 1);
  }
  std::vector<uint64_t> bits_;
  std::vector<uint64_t> slots_;
};

// A step gives up when this many draws in a row have added no cell.
constexpr uint64_t kDrawsBeforeGivingUp = 1'000'000;
// After this many fruitless draws a small table is examined for any cell that a draw could add.
constexpr uint64_t kDrawsBeforeExamining = 1024;
// Largest (cells x columns^2) for which that examination is done.
constexpr uint64_t kExaminationBudget = uint64_t{1} << 24;
// |c * s| of a normal draw is below this: s = sqrt(-2 ln u1) with u1 >= 2^-53.
constexpr double kLargestDeviation = 8.6;

// Two bits per cell, read by every blob of a pass: protected, and protected or NaN.
struct CellFlags {
  CellFlags(const Matrix& m, std::span<const uint64_t> protected_columns) {
    const uint64_t cols = m.cols();
    const uint64_t words = (m.size() + 63) / 64;
    protected_bits.assign(words, 0);
    blocked_bits.assign(words, 0);
    parallel::for_ranges(words, 1 << 10, [&](uint64_t begin, uint64_t end) {
      for (uint64_t w = begin; w < end; ++w) {
        for (uint64_t cell = 64 * w; cell < std::min(64 * w + 64, m.size()); ++cell) {
          uint64_t r = cell / cols, c = cell % cols;
          uint64_t bit = uint64_t{1} << (cell % 64);
          if (protected_columns[r] == c) protected_bits[w] |= bit;
          if (protected_columns[r] == c || std::isnan(m.at(r, c))) blocked_bits[w] |= bit;
        }
      }
    });
  }
  bool is_protected(uint64_t cell) const { return (protected_bits[cell / 64] >> (cell % 64)) & 1; }
  bool is_blocked(uint64_t cell) const { return (blocked_bits[cell / 64] >> (cell % 64)) & 1; }

  std::vector<uint64_t> protected_bits;
  std::vector<uint64_t> blocked_bits;
};

class BlobGrower {
 public:
  BlobGrower(const Matrix& m, const CellFlags& flags, const BlobPlan& plan)
      : flags_(flags), plan_(plan), rows_(m.rows()), cols_(m.cols()),
        set_(m.rows() * m.cols(), plan.size), source_(RandomSource::seeded(plan.seed)) {}

  // Grows the blob; returns its cells in the order added and whether it ended short.
  std::pair<std::vector<Cell>, bool> grow() {
    std::vector<Cell> cells;
    cells.reserve(plan_.size);
    const double col_sd = 0.05 * static_cast<double>(cols_);
    const double row_sd = 0.25 * static_cast<double>(rows_);
    const double centre_col = static_cast<double>(plan_.centre_col);
    const double centre_row = static_cast<double>(plan_.centre_row);
    for (uint64_t step = 0; step < plan_.size; ++step) {
      bool added = false;
      for (uint64_t failures = 0; !added; ++failures) {
        if (failures == kDrawsBeforeGivingUp) return {std::move(cells), true};
        if (failures == kDrawsBeforeExamining && !can_add()) return {std::move(cells), true};
        double x = source_.draw_normal(centre_col, col_sd);
        double y = source_.draw_normal(centre_row, row_sd);
        uint64_t col = std::min(saturating_u64(x), cols_ - 1);
        uint64_t row = std::min(saturating_u64(y), rows_ - 1);
        if (auto cell = outcome(row, col)) {
          set_.add(cell->row * cols_ + cell->col);
          cells.push_back(*cell);
          added = true;
        }
      }
    }
    return {std::move(cells), false};
  }

 private:
  // The cell that a draw landing on (row, col) adds, if any.
  std::optional<Cell> outcome(uint64_t row, uint64_t col) const {
    if (flags_.is_blocked(row * cols_ + col)) return std::nullopt;
    if (!set_.contains(row * cols_ + col)) return Cell{row, col};
    return search(row, col);
  }

  bool free(uint64_t row, uint64_t col) const {
    return !flags_.is_protected(row * cols_ + col) && !set_.contains(row * cols_ + col);
  }

  // The first free cell on the border of the smallest square around (row, col), radius below
  // the number of columns, clamped to the table; rows top to bottom, the first and last row in
  // full, the rows between at their leftmost and rightmost column.
  std::optional<Cell> search(uint64_t row, uint64_t col) const {
    for (uint64_t radius = 0; radius < cols_; ++radius) {
      uint64_t top = row >= radius ? row - radius : 0;
      uint64_t bottom = std::min(row + radius, rows_ - 1);
      uint64_t left = col >= radius ? col - radius : 0;
      uint64_t right = std::min(col + radius, cols_ - 1);
      for (uint64_t x = top; x <= bottom; ++x) {
        if (x == top || x == bottom) {
          for (uint64_t y = left; y <= right; ++y) {
            if (free(x, y)) return Cell{x, y};
          }
        } else {
          if (free(x, left)) return Cell{x, left};
          if (free(x, right)) return Cell{x, right};
        }
      }
      // A square that covers the table stays the same for every larger radius.
      if (top == 0 && bottom == rows_ - 1 && left == 0 && right == cols_ - 1) break;
    }
    return std::nullopt;
  }

  // Whether some draw could still add a cell: a draw's column lies within kLargestDeviation
  // standard deviations of the centre. Answers true when the table is too large to examine.
  bool can_add() const {
    if (rows_ * cols_ > kExaminationBudget / std::max<uint64_t>(cols_ * cols_, 1)) return true;
    double reach = kLargestDeviation * 0.05 * static_cast<double>(cols_);
    double centre = static_cast<double>(plan_.centre_col);
    for (uint64_t col = 0; col < cols_; ++col) {
      double c = static_cast<double>(col);
      if (c > centre + reach || c + 1 <= centre - reach) continue;
      for (uint64_t row = 0; row < rows_; ++row) {
        if (outcome(row, col)) return true;
      }
    }
    return false;
  }

  const CellFlags& flags_;
  BlobPlan plan_;
  uint64_t rows_;
  uint64_t cols_;
  CellSet set_;
  RandomSource source_;
};

}  // namespace

Removal remove_blobs(const BlobMode& mode, Matrix& m, std::span<const uint64_t> protected_columns, uint64_t target,
                     RandomSource& source) {
  Removal removal;
  if (target > 0 && mode.count == 0) {
    // Without blobs a pass removes nothing.
    removal.ended_short = true;
    return removal;
  }
  while (removal.placed < target && !removal.ended_short) {
    uint64_t remaining = target - removal.placed;
    std::vector<BlobPlan> plans(mode.count);
    for (uint64_t i = 0; i < mode.count; ++i) {
      BlobPlan& plan = plans[i];
      plan.centre_col = source.draw_below(m.cols());
      plan.centre_row = source.draw_below(m.rows());
      plan.size = i + 1 == mode.count ? remaining : source.draw_inclusive(0, std::max<uint64_t>(remaining, 1));
      remaining = remaining > plan.size ? remaining - plan.size : 0;
      plan.seed = source.draw_u64();
    }
    CellFlags flags(m, protected_columns);
    auto grown = parallel::map_indices(mode.count, [&](uint64_t i) { return BlobGrower(m, flags, plans[i]).grow(); });
    for (auto& [cells, ended_short] : grown) {
      removal.placed += mark(m, cells);
      removal.ended_short = removal.ended_short || ended_short;
    }
  }
  return removal;
}

}  // namespace lacuna
