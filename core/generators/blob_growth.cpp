#include "core/generators/blob_growth.hpp"

#include <algorithm>
#include <bit>

#include "core/cancel.hpp"
#include "core/parallel.hpp"

namespace lacuna {
namespace {

constexpr uint64_t kNone = UINT64_MAX;

// A step gives up when this many draws in a row have added no cell.
constexpr uint64_t kDrawsBeforeGivingUp = 1'000'000;
// After this many fruitless draws a small table is examined for any cell that a draw could add.
constexpr uint64_t kDrawsBeforeExamining = 1024;
// Largest (cells x columns^2) for which that examination is done.
constexpr uint64_t kExaminationBudget = uint64_t{1} << 24;
// |c * s| of a normal draw is below this: s = sqrt(-2 ln u1) with u1 >= 2^-53.
constexpr double kLargestDeviation = 8.6;

// Draws computed per blob and round: enough for the steps left, within these bounds.
constexpr uint64_t kSmallestBatch = 64;
constexpr uint64_t kLargestBatch = uint64_t{1} << 15;

// How many draws to compute ahead for a blob that is about to make `coming` of them.
uint64_t batch_size(const BlobGrower& grower, uint64_t coming) {
  uint64_t left = grower.steps_left();
  uint64_t wanted = left > coming ? left - coming + (left - coming) / 8 : 0;
  // While draws keep failing, steps need many draws each: grow the batches.
  if (grower.failures() >= kSmallestBatch) wanted = std::max(wanted, 2 * coming);
  return std::clamp(wanted, kSmallestBatch, kLargestBatch);
}

}  // namespace

void BlobGrower::grow(const DrawBatch& batch) {
  // The landings are known ahead: the bitmap words of a later draw are fetched meanwhile.
  constexpr size_t kPrefetchDistance = 16;
  const std::vector<Cell>& landings = batch.landings;
  cancel::Pacer pacer;  // near the cap a step's search can read much of the blob
  for (size_t i = 0; i < landings.size(); ++i) {
    pacer.step();
    if (i + kPrefetchDistance < landings.size()) prefetch(landings[i + kPrefetchDistance]);
    if (!may_draw()) return;
    take(landings[i]);
  }
  position_ = batch.end();
  if (batch.stopped && may_draw()) {
    source_.seek(position_);
    take(landing_.draw(source_));
    position_ = source_.position();
  }
}

void BlobGrower::prefetch(Cell cell) const {
  flags_.blocked_cells.prefetch(cell.row, cell.col);
  if (cells_.bits()) cells_.bits()->prefetch(cell.row, cell.col);
}

// The head of a draw: a step gives up after kDrawsBeforeGivingUp fruitless draws, or earlier
// when no draw can add a cell.
bool BlobGrower::may_draw() {
  if (finished_) return false;
  if (failures_ == kDrawsBeforeGivingUp || (failures_ == kDrawsBeforeExamining && !can_add())) {
    finished_ = ended_short_ = true;
    return false;
  }
  return true;
}

void BlobGrower::take(Cell landed) {
  auto cell = outcome(landed.row, landed.col);
  if (!cell) {
    ++failures_;
    return;
  }
  cells_.add(cell->row, cell->col);
  if (!cells_.bits()) added_.push_back(*cell);
  if (narrow() && free_columns(cell->row) == 0) open_rows_[cell->row / 64] &= ~(uint64_t{1} << (cell->row % 64));
  ++added_count_;
  failures_ = 0;
  finished_ = added_count_ == plan_.size;
}

// The cell that a draw landing on (row, col) adds, if any.
std::optional<Cell> BlobGrower::outcome(uint64_t row, uint64_t col) const {
  if (flags_.blocked_cells.test(row, col)) return std::nullopt;
  if (!cells_.contains(row, col)) return Cell{row, col};
  return search(row, col);
}

// Neither protected nor in the blob (a bitmap of the blob holds the protected cells).
bool BlobGrower::free(uint64_t row, uint64_t col) const {
  return !cells_.contains(row, col) && (cells_.bits() || !flags_.protected_cells.test(row, col));
}

// The free cells among a word's bits.
uint64_t BlobGrower::free_word(uint64_t w) const { return ~cells_.bits()->word(w); }

// The first free column of row `row` in [from, to], or kNone.
uint64_t BlobGrower::first_free(uint64_t row, uint64_t from, uint64_t to) const {
  if (!cells_.bits()) {
    for (uint64_t y = from; y <= to; ++y) {
      if (free(row, y)) return y;
    }
    return kNone;
  }
  const uint64_t base = row * cols_;
  const uint64_t first = base + from, end = base + to;  // cell indexes, `end` included
  const uint64_t last = end / 64;
  uint64_t w = first / 64;
  uint64_t bits = free_word(w) & (~uint64_t{0} << (first % 64));
  while (true) {
    if (w == last) bits &= ~uint64_t{0} >> (63 - end % 64);
    if (bits != 0) return 64 * w + static_cast<uint64_t>(std::countr_zero(bits)) - base;
    if (w == last) return kNone;
    bits = free_word(++w);
  }
}

// The last free column of row `row` in [from, to], or kNone.
uint64_t BlobGrower::last_free(uint64_t row, uint64_t from, uint64_t to) const {
  if (!cells_.bits()) {
    for (uint64_t y = to + 1; y-- > from;) {
      if (free(row, y)) return y;
    }
    return kNone;
  }
  const uint64_t base = row * cols_;
  const uint64_t begin = base + from, last_cell = base + to;  // cell indexes, both included
  const uint64_t first = begin / 64;
  uint64_t w = last_cell / 64;
  uint64_t bits = free_word(w) & (~uint64_t{0} >> (63 - last_cell % 64));
  while (true) {
    if (w == first) bits &= ~uint64_t{0} << (begin % 64);
    if (bits != 0) return 64 * w + 63 - static_cast<uint64_t>(std::countl_zero(bits)) - base;
    if (w == first) return kNone;
    bits = free_word(--w);
  }
}

// The distance from `col` to the nearest free column of row `row`, if it is at most `reach`.
uint64_t BlobGrower::horizontal_distance(uint64_t row, uint64_t col, uint64_t reach) const {
  uint64_t right = first_free(row, col, std::min(col + reach, cols_ - 1));
  if (right == col) return 0;
  uint64_t distance = right == kNone ? kNone : right - col;
  uint64_t left_reach = std::min(std::min(reach, distance - 1), col);  // a strictly nearer column on the left
  if (left_reach > 0) {
    uint64_t left = last_free(row, col - left_reach, col - 1);
    if (left != kNone) distance = col - left;
  }
  return distance;
}

// The first free cell on the border of the smallest square around (row, col), radius below
// the number of columns, clamped to the table; rows top to bottom, the first and last row in
// full, the rows between at their leftmost and rightmost column.
//
// The clamped square of radius R holds exactly the cells at Chebyshev distance at most R, and
// the borders of radii 0..R together cover it, so the first border with a free cell is that of
// the radius R* of the nearest free cell. Its visiting order is row by row, left to right, and
// it holds no free cell nearer than R*: the cell found is the first free one of the square of
// radius R* in row-major order. So this finds R* row by row (nearest rows first, each by its
// nearest free column), then takes the topmost, then leftmost, free cell of that square. Rows
// lie in adjacent words of the bitmaps: the whole search reads a few cache lines.
std::optional<Cell> BlobGrower::search(uint64_t row, uint64_t col) const {
  if (cells_.bits() && cols_ <= 64) return search_narrow(row, col);
  uint64_t radius = cols_;  // the nearest free cell's distance so far; cols_ is none
  for (uint64_t d = 0; d < radius; ++d) {
    bool inside = false;
    if (row >= d) {
      inside = true;
      uint64_t h = horizontal_distance(row - d, col, radius - 1);
      if (h != kNone) radius = std::max(d, h);
    }
    if (d > 0 && row + d < rows_ && d < radius) {
      inside = true;
      uint64_t h = horizontal_distance(row + d, col, radius - 1);
      if (h != kNone) radius = std::max(d, h);
    }
    if (!inside) break;
  }
  if (radius == cols_) return std::nullopt;
  const uint64_t top = row >= radius ? row - radius : 0;
  const uint64_t bottom = std::min(row + radius, rows_ - 1);
  const uint64_t left = col >= radius ? col - radius : 0;
  const uint64_t right = std::min(col + radius, cols_ - 1);
  for (uint64_t x = top; x <= bottom; ++x) {
    uint64_t y = first_free(x, left, right);
    if (y != kNone) return Cell{x, y};
  }
  return std::nullopt;  // not reached: the square holds the free cell at distance `radius`
}

// The free columns of a row, as bits, for a bitmap of at most 64 columns.
uint64_t BlobGrower::free_columns(uint64_t row) const {
  const uint64_t columns = cols_ == 64 ? ~uint64_t{0} : (uint64_t{1} << cols_) - 1;
  const uint64_t i = row * cols_;
  return ~cells_.bits()->bits_from(i) & columns;
}

// The rows with a free cell before any cell is added: each row has one protected cell, so every
// row unless the table has one column.
std::vector<uint64_t> BlobGrower::open_rows(uint64_t rows, uint64_t cols) {
  std::vector<uint64_t> open((rows + 63) / 64, cols > 1 ? ~uint64_t{0} : 0);
  if (cols > 1 && rows % 64 != 0) open.back() = (uint64_t{1} << (rows % 64)) - 1;
  return open;
}

// Whether a row of [first, last] has a free cell.
bool BlobGrower::any_open(uint64_t first, uint64_t last) const {
  uint64_t any = 0;
  for (uint64_t w = first / 64; w <= last / 64; ++w) {
    uint64_t bits = open_rows_[w];
    if (w == first / 64) bits &= ~uint64_t{0} << (first % 64);
    if (w == last / 64) bits &= ~uint64_t{0} >> (63 - last % 64);
    any |= bits;
  }
  return any != 0;
}

// search() for a bitmap of at most 64 columns, square by square: each row's free cells are one
// word, kept as the square grows, so that a square of radius r costs its two new rows and one
// test of the union of its rows' words against its columns.
std::optional<Cell> BlobGrower::search_narrow(uint64_t row, uint64_t col) const {
  // Rows beyond cols_ - 1 of `row` lie outside every square searched.
  if (!any_open(row >= cols_ - 1 ? row - (cols_ - 1) : 0, std::min(row + (cols_ - 1), rows_ - 1))) return std::nullopt;
  const uint64_t columns = cols_ == 64 ? ~uint64_t{0} : (uint64_t{1} << cols_) - 1;
  const uint64_t* taken_words = cells_.bits()->data();
  auto free_columns = [&](uint64_t x) { return ~CellBits::bits_from(taken_words, x * cols_) & columns; };
  // The free columns of rows row - r .. row + r of the table, row x at 63 + x - row.
  uint64_t free[127];
  free[63] = free_columns(row);
  uint64_t any = free[63];  // their union
  for (uint64_t r = 0; r < cols_; ++r) {
    if (r > 0) {
      if (row >= r) any |= free[63 - r] = free_columns(row - r);
      if (row + r < rows_) any |= free[63 + r] = free_columns(row + r);
    }
    const uint64_t left = col >= r ? col - r : 0;
    const uint64_t right = std::min(col + r, cols_ - 1);
    const uint64_t square = (~uint64_t{0} >> (63 - right)) & (~uint64_t{0} << left);
    if ((any & square) == 0) continue;
    // The first free cell of the square in row-major order.
    for (uint64_t x = row >= r ? row - r : 0;; ++x) {
      const uint64_t found = free[63 + x - row] & square;
      if (found != 0) return Cell{x, static_cast<uint64_t>(std::countr_zero(found))};
    }
  }
  return std::nullopt;
}

// Whether some draw could still add a cell: a draw's column lies within kLargestDeviation
// standard deviations of the centre. Answers true when the table is too large to examine.
bool BlobGrower::can_add() const {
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

void grow_all(std::span<const std::unique_ptr<BlobGrower>> growers) {
  const uint64_t n = growers.size();
  std::vector<DrawBatch> current(n), ahead(n);
  std::vector<uint64_t> growing, ahead_sizes(n);
  for (uint64_t i = 0; i < n; ++i) {
    if (!growers[i]->finished()) growing.push_back(i);
  }
  parallel::for_each_index(growing.size(), [&](uint64_t k) {
    BlobGrower& g = *growers[growing[k]];
    current[growing[k]].compute(g.source(), g.landing(), g.position(), batch_size(g, 0));
  });
  while (!growing.empty()) {
    // A round's growth may all run on workers: the calling thread checks between rounds too.
    cancel::poll();
    for (uint64_t i : growing) ahead_sizes[i] = batch_size(*growers[i], current[i].landings.size());
    parallel::for_each_index(2, [&](uint64_t part) {
      parallel::for_each_index(growing.size(), [&](uint64_t k) {
        uint64_t i = growing[k];
        BlobGrower& g = *growers[i];
        if (part == 0) {
          g.grow(current[i]);
        } else {
          ahead[i].compute(g.source(), g.landing(), current[i].end(), ahead_sizes[i]);
        }
      });
    });
    std::erase_if(growing, [&](uint64_t i) { return growers[i]->finished(); });
    for (uint64_t i : growing) {
      BlobGrower& g = *growers[i];
      // After a draw made by the source itself the batch ahead started at the wrong position.
      if (ahead[i].start != g.position()) ahead[i].compute(g.source(), g.landing(), g.position(), batch_size(g, 0));
    }
    std::swap(current, ahead);
  }
}

}  // namespace lacuna
