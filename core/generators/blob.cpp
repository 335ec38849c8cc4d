// BLOB mode: blobs planned on the object's random source, then grown in parallel, each from its
// own source seeded with its planned seed. Where a blob's draws land is computed ahead in batches
// spread over the pool, while the blobs take the previous batches; cells are kept in bitmaps
// stored column by column, so the neighbourhood search reads a few words of each column.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "core/fault.hpp"
#include "core/parallel.hpp"
#include "core/generators/mnar.hpp"
#include "core/generators/utils.hpp"

namespace lacuna {
namespace {

struct BlobPlan {
  uint64_t centre_col;
  uint64_t centre_row;
  uint64_t size;
  uint64_t seed;
};

constexpr uint64_t kNone = UINT64_MAX;

// A set of cells as bits, column by column: bit r % 64 of word c * words_per_column + r / 64
// stands for cell (r, c), so a stretch of rows of one column is a few adjacent words.
class ColumnBits {
 public:
  ColumnBits() = default;
  ColumnBits(uint64_t rows, uint64_t cols) : words_per_column_((rows + 63) / 64), words_(cols * words_per_column_, 0) {}
  bool test(uint64_t row, uint64_t col) const { return (word(col, row / 64) >> (row % 64)) & 1; }
  void set(uint64_t row, uint64_t col) { word(col, row / 64) |= uint64_t{1} << (row % 64); }
  uint64_t word(uint64_t col, uint64_t w) const { return words_[col * words_per_column_ + w]; }
  // Asks for the word of cell (row, col) to be brought into the cache.
  void prefetch(uint64_t row, uint64_t col) const { __builtin_prefetch(&words_[col * words_per_column_ + row / 64]); }
  uint64_t& word(uint64_t col, uint64_t w) { return words_[col * words_per_column_ + w]; }
  bool empty() const { return words_.empty(); }

 private:
  uint64_t words_per_column_ = 0;
  std::vector<uint64_t> words_;
};

// The cells of one blob: a ColumnBits over the table when that is no larger than a hash set
// sized for the blob would be, else an open-addressing hash set of row * cols + col.
class BlobCells {
 public:
  BlobCells(uint64_t rows, uint64_t cols, uint64_t expected) : cols_(cols) {
    if (rows * cols / 8 <= expected * 16) {
      bits_ = ColumnBits(rows, cols);
    } else {
      uint64_t capacity = 16;
      while (capacity < 2 * expected) capacity *= 2;
      slots_.assign(capacity, kEmpty);
    }
  }
  // The bitmap, or nullptr when the cells are hashed.
  const ColumnBits* bits() const { return bits_.empty() ? nullptr : &bits_; }
  bool contains(uint64_t row, uint64_t col) const {
    if (!bits_.empty()) return bits_.test(row, col);
    uint64_t cell = row * cols_ + col;
    for (uint64_t i = hash(cell);; i = (i + 1) & (slots_.size() - 1)) {
      if (slots_[i] == cell) return true;
      if (slots_[i] == kEmpty) return false;
    }
  }
  // Adds a cell that is not in the set.
  void add(uint64_t row, uint64_t col) {
    if (!bits_.empty()) {
      bits_.set(row, col);
      return;
    }
    uint64_t cell = row * cols_ + col;
    uint64_t i = hash(cell);
    while (slots_[i] != kEmpty) i = (i + 1) & (slots_.size() - 1);
    slots_[i] = cell;
  }

 private:
  static constexpr uint64_t kEmpty = UINT64_MAX;
  uint64_t hash(uint64_t cell) const { return (cell * 0x9E3779B97F4A7C15ULL >> 32) & (slots_.size() - 1); }
  uint64_t cols_;
  ColumnBits bits_;
  std::vector<uint64_t> slots_;
};

// Blobs of one pass planned and grown together; more are taken a share of this many at a time.
constexpr uint64_t kBlobsAtOnce = 4096;
// A pass makes four draws for every blob before it can end: with more blobs than this (hours
// of planning alone) the call fails at once instead of running for days.
constexpr uint64_t kMostBlobs = uint64_t{1} << 32;
// A step gives up when this many draws in a row have added no cell.
constexpr uint64_t kDrawsBeforeGivingUp = 1'000'000;
// After this many fruitless draws a small table is examined for any cell that a draw could add.
constexpr uint64_t kDrawsBeforeExamining = 1024;
// Largest (cells x columns^2) for which that examination is done.
constexpr uint64_t kExaminationBudget = uint64_t{1} << 24;
// |c * s| of a normal draw is below this: s = sqrt(-2 ln u1) with u1 >= 2^-53.
constexpr double kLargestDeviation = 8.6;

// The cells that every blob of a pass reads: protected ones, and those protected or NaN.
struct CellFlags {
  CellFlags(const Matrix& m, std::span<const uint64_t> protected_columns)
      : protected_cells(m.rows(), m.cols()), blocked_cells(m.rows(), m.cols()) {
    const uint64_t rows = m.rows();
    const uint64_t cols = m.cols();
    // One task per stretch of 64 rows writes that stretch's word of every column.
    parallel::for_ranges((rows + 63) / 64, 64, [&](uint64_t begin, uint64_t end) {
      for (uint64_t w = begin; w < end; ++w) {
        const uint64_t first = 64 * w, last = std::min(first + 64, rows);
        for (uint64_t r = first; r < last; ++r) protected_cells.set(r, protected_columns[r]);
        if (m.column_major()) {
          for (uint64_t c = 0; c < cols; ++c) {
            const double* column = m.data() + c * rows;
            uint64_t nan = 0;
            for (uint64_t r = first; r < last; ++r) nan |= uint64_t{std::isnan(column[r])} << (r - first);
            blocked_cells.word(c, w) = nan;
          }
        } else {
          for (uint64_t r = first; r < last; ++r) {
            const double* row = m.data() + r * cols;
            for (uint64_t c = 0; c < cols; ++c) blocked_cells.word(c, w) |= uint64_t{std::isnan(row[c])} << (r - first);
          }
        }
        for (uint64_t c = 0; c < cols; ++c) blocked_cells.word(c, w) |= protected_cells.word(c, w);
      }
    });
  }

  ColumnBits protected_cells;
  ColumnBits blocked_cells;
};

// Where the draws of a blob land: the column and row indexes of its two normal draws.
struct Landing {
  Landing(const Matrix& m, const BlobPlan& plan)
      : rows(m.rows()), cols(m.cols()), centre_col(static_cast<double>(plan.centre_col)),
        col_sd(0.05 * static_cast<double>(m.cols())), centre_row(static_cast<double>(plan.centre_row)),
        row_sd(0.25 * static_cast<double>(m.rows())) {}
  Cell cell(double x, double y) const {
    return Cell{std::min(saturating_u64(y), rows - 1), std::min(saturating_u64(x), cols - 1)};
  }
  // The next draw of `source`, drawn.
  Cell draw(RandomSource& source) const {
    double x = source.draw_normal(centre_col, col_sd);
    double y = source.draw_normal(centre_row, row_sd);
    return cell(x, y);
  }

  uint64_t rows, cols;
  double centre_col, col_sd, centre_row, row_sd;
};

// Words of the stream that one draw takes when neither u1 is drawn again: u1, u2 of x, then of y.
constexpr uint64_t kWordsPerDraw = 8;

// The landings of consecutive draws of a blob, computed from the stream ahead of the growth.
struct DrawBatch {
  uint64_t start = 0;          // stream position of the first draw
  std::vector<Cell> landings;  // draw i read the words start + 8i .. start + 8i + 7
  bool stopped = false;        // the next draw draws a u1 again, so it is made by the source itself

  uint64_t end() const { return start + kWordsPerDraw * landings.size(); }

  // Computes `count` draws from position `start` on, in parallel pieces; stops before the first
  // draw with a u1 below RandomSource::kSmallestFirstUnit, whose later words are unknown.
  void compute(const RandomSource& source, const Landing& landing, uint64_t from, uint64_t count) {
    constexpr uint64_t kPiece = 2048;
    start = from;
    landings.resize(count);
    std::atomic<uint64_t> first_stop{count};
    parallel::for_ranges(count, kPiece, [&](uint64_t begin, uint64_t end) {
      std::vector<uint32_t> words(kWordsPerDraw * (end - begin));
      source.peek_words(from + kWordsPerDraw * begin, words);
      const uint32_t* w = words.data();
      for (uint64_t i = begin; i < end; ++i, w += kWordsPerDraw) {
        double u[4];
        for (int k = 0; k < 4; ++k) u[k] = RandomSource::unit_from_bits(w[2 * k] | uint64_t{w[2 * k + 1]} << 32);
        if (u[0] < RandomSource::kSmallestFirstUnit || u[2] < RandomSource::kSmallestFirstUnit) {
          uint64_t seen = first_stop.load();
          while (i < seen && !first_stop.compare_exchange_weak(seen, i)) {}
          return;
        }
        landings[i] = landing.cell(RandomSource::normal_from_units(u[0], u[1], landing.centre_col, landing.col_sd),
                                   RandomSource::normal_from_units(u[2], u[3], landing.centre_row, landing.row_sd));
      }
    });
    stopped = first_stop.load() < count;
    landings.resize(first_stop.load());
  }
};

// The growth of one blob, draw by draw: each step adds one cell, drawing until a draw adds one.
class BlobGrower {
 public:
  BlobGrower(const Matrix& m, const CellFlags& flags, const BlobPlan& plan)
      : flags_(flags), plan_(plan), landing_(m, plan), rows_(m.rows()), cols_(m.cols()),
        cells_(m.rows(), m.cols(), plan.size), source_(RandomSource::seeded(plan.seed)), finished_(plan.size == 0) {
    if (!cells_.bits()) added_.reserve(plan.size);
  }

  bool finished() const { return finished_; }
  bool ended_short() const { return ended_short_; }
  // The stream position of the next draw.
  uint64_t position() const { return position_; }
  // Steps still to make, and fruitless draws in a row of the current step.
  uint64_t steps_left() const { return plan_.size - added_count_; }
  uint64_t failures() const { return failures_; }
  const RandomSource& source() const { return source_; }
  const Landing& landing() const { return landing_; }
  // The number of cells added.
  uint64_t added_count() const { return added_count_; }
  // The cells added: a bitmap, or (when the cells are hashed) a list.
  const ColumnBits* added_bits() const { return cells_.bits(); }
  std::span<const Cell> added_list() const { return added_; }

  // Makes the draws of a batch that starts at position(), then the draw that stopped it, until
  // the blob is finished.
  void grow(const DrawBatch& batch) {
    // The landings are known ahead: the bitmap words of a later draw are fetched meanwhile.
    constexpr size_t kPrefetchDistance = 16;
    const std::vector<Cell>& landings = batch.landings;
    for (size_t i = 0; i < landings.size(); ++i) {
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

 private:
  void prefetch(Cell cell) const {
    flags_.blocked_cells.prefetch(cell.row, cell.col);
    if (cells_.bits()) cells_.bits()->prefetch(cell.row, cell.col);
  }

  // The head of a draw: a step gives up after kDrawsBeforeGivingUp fruitless draws, or earlier
  // when no draw can add a cell.
  bool may_draw() {
    if (finished_) return false;
    if (failures_ == kDrawsBeforeGivingUp || (failures_ == kDrawsBeforeExamining && !can_add())) {
      finished_ = ended_short_ = true;
      return false;
    }
    return true;
  }

  void take(Cell landed) {
    auto cell = outcome(landed.row, landed.col);
    if (!cell) {
      ++failures_;
      return;
    }
    cells_.add(cell->row, cell->col);
    if (!cells_.bits()) added_.push_back(*cell);
    ++added_count_;
    failures_ = 0;
    finished_ = added_count_ == plan_.size;
  }

 private:
  // The cell that a draw landing on (row, col) adds, if any.
  std::optional<Cell> outcome(uint64_t row, uint64_t col) const {
    if (flags_.blocked_cells.test(row, col)) return std::nullopt;
    if (!cells_.contains(row, col)) return Cell{row, col};
    return search(row, col);
  }

  bool free(uint64_t row, uint64_t col) const {
    return !flags_.protected_cells.test(row, col) && !cells_.contains(row, col);
  }

  // The free rows of a column among words' bits: neither protected nor in the blob.
  uint64_t free_word(uint64_t col, uint64_t w) const {
    return ~(flags_.protected_cells.word(col, w) | cells_.bits()->word(col, w));
  }

  // The first free row of column `col` in [from, to], or kNone.
  uint64_t first_free(uint64_t col, uint64_t from, uint64_t to) const {
    if (!cells_.bits()) {
      for (uint64_t x = from; x <= to; ++x) {
        if (free(x, col)) return x;
      }
      return kNone;
    }
    const uint64_t last = to / 64;
    uint64_t w = from / 64;
    uint64_t bits = free_word(col, w) & (~uint64_t{0} << (from % 64));
    while (true) {
      if (w == last) bits &= ~uint64_t{0} >> (63 - to % 64);
      if (bits != 0) return 64 * w + static_cast<uint64_t>(std::countr_zero(bits));
      if (w == last) return kNone;
      bits = free_word(col, ++w);
    }
  }

  // The last free row of column `col` in [from, to], or kNone.
  uint64_t last_free(uint64_t col, uint64_t from, uint64_t to) const {
    if (!cells_.bits()) {
      for (uint64_t x = to + 1; x-- > from;) {
        if (free(x, col)) return x;
      }
      return kNone;
    }
    const uint64_t first = from / 64;
    uint64_t w = to / 64;
    uint64_t bits = free_word(col, w) & (~uint64_t{0} >> (63 - to % 64));
    while (true) {
      if (w == first) bits &= ~uint64_t{0} << (from % 64);
      if (bits != 0) return 64 * w + 63 - static_cast<uint64_t>(std::countl_zero(bits));
      if (w == first) return kNone;
      bits = free_word(col, --w);
    }
  }

  // The distance from `row` to the nearest free row of column `col`, if it is at most `reach`.
  uint64_t vertical_distance(uint64_t col, uint64_t row, uint64_t reach) const {
    uint64_t below = first_free(col, row, std::min(row + reach, rows_ - 1));
    if (below == row) return 0;
    uint64_t distance = below == kNone ? kNone : below - row;
    uint64_t up_reach = std::min(std::min(reach, distance - 1), row);  // a strictly nearer row above
    if (up_reach > 0) {
      uint64_t above = last_free(col, row - up_reach, row - 1);
      if (above != kNone) distance = row - above;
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
  // radius R* in row-major order. So this finds R* column by column (nearest columns first, each
  // by its nearest free row), then takes the topmost, then leftmost, free cell of that square.
  std::optional<Cell> search(uint64_t row, uint64_t col) const {
    uint64_t radius = cols_;  // the nearest free cell's distance so far; cols_ is none
    for (uint64_t d = 0; d < radius; ++d) {
      bool inside = false;
      if (col >= d) {
        inside = true;
        uint64_t v = vertical_distance(col - d, row, radius - 1);
        if (v != kNone) radius = std::max(d, v);
      }
      if (d > 0 && col + d < cols_ && d < radius) {
        inside = true;
        uint64_t v = vertical_distance(col + d, row, radius - 1);
        if (v != kNone) radius = std::max(d, v);
      }
      if (!inside) break;
    }
    if (radius == cols_) return std::nullopt;
    const uint64_t top = row >= radius ? row - radius : 0;
    const uint64_t bottom = std::min(row + radius, rows_ - 1);
    const uint64_t left = col >= radius ? col - radius : 0;
    const uint64_t right = std::min(col + radius, cols_ - 1);
    Cell found{kNone, kNone};
    for (uint64_t y = left; y <= right; ++y) {
      if (found.row == top) break;
      uint64_t x = first_free(y, top, found.row == kNone ? bottom : found.row - 1);
      if (x != kNone) found = Cell{x, y};
    }
    return found;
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
  Landing landing_;
  uint64_t rows_;
  uint64_t cols_;
  BlobCells cells_;
  RandomSource source_;
  std::vector<Cell> added_;  // only when the cells are hashed
  uint64_t added_count_ = 0;
  uint64_t position_ = 0;
  uint64_t failures_ = 0;
  bool finished_;
  bool ended_short_ = false;
};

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

// Grows every blob. Rounds overlap the growth of each blob over its current batch with the
// computation of its next batch, so that the pool stays busy however unequal the blobs are.
void grow_all(std::vector<std::unique_ptr<BlobGrower>>& growers) {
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

// Sets every cell of the bitmaps to the quiet NaN, in the table's memory order: stretches of 64
// rows for a row-major table, columns for a column-major one. Each blob holds a cell at most
// once, so this marks what marking every blob's list of cells would.
void mark_bits(Matrix& m, std::span<const ColumnBits* const> bitmaps) {
  if (bitmaps.empty()) return;
  const uint64_t rows = m.rows();
  const uint64_t cols = m.cols();
  const uint64_t words = (rows + 63) / 64;
  const double nan = missing_value();
  auto mark_word = [&](uint64_t c, uint64_t w) {
    uint64_t bits = 0;
    for (const ColumnBits* b : bitmaps) bits |= b->word(c, w);
    for (; bits != 0; bits &= bits - 1) m.at(64 * w + static_cast<uint64_t>(std::countr_zero(bits)), c) = nan;
  };
  if (m.column_major()) {
    parallel::for_each_index(cols, [&](uint64_t c) {
      for (uint64_t w = 0; w < words; ++w) mark_word(c, w);
    });
  } else {
    parallel::for_ranges(words, 16, [&](uint64_t begin, uint64_t end) {
      for (uint64_t w = begin; w < end; ++w) {
        for (uint64_t c = 0; c < cols; ++c) mark_word(c, w);
      }
    });
  }
}

}  // namespace

Removal remove_blobs(const BlobMode& mode, Matrix& m, std::span<const uint64_t> protected_columns, uint64_t target,
                     RandomSource& source) {
  Removal removal;
  if (target > 0 && mode.count == 0) {
    // Without blobs a pass removes nothing.
    removal.ended_short = true;
    return removal;
  }
  if (target > 0 && mode.count > kMostBlobs) fault("Too many blobs to plan: " + std::to_string(mode.count));
  while (removal.placed < target && !removal.ended_short) {
    uint64_t remaining = target - removal.placed;
    // Growth reads these flags, made once per pass, and never the table; each blob draws from its
    // own source. So the blobs of a pass can be planned, grown and marked a share at a time, with
    // the same draws and cells, and a pass of very many blobs needs memory for one share only.
    CellFlags flags(m, protected_columns);
    for (uint64_t first = 0; first < mode.count; first += kBlobsAtOnce) {
      const uint64_t last = first + std::min(kBlobsAtOnce, mode.count - first);
      std::vector<std::unique_ptr<BlobGrower>> growers;
      growers.reserve(last - first);
      for (uint64_t i = first; i < last; ++i) {
        BlobPlan plan;
        plan.centre_col = source.draw_below(m.cols());
        plan.centre_row = source.draw_below(m.rows());
        plan.size = i + 1 == mode.count ? remaining : source.draw_inclusive(0, std::max<uint64_t>(remaining, 1));
        remaining = remaining > plan.size ? remaining - plan.size : 0;
        plan.seed = source.draw_u64();
        growers.push_back(std::make_unique<BlobGrower>(m, flags, plan));
      }
      grow_all(growers);
      std::vector<const ColumnBits*> bitmaps;
      for (auto& grower : growers) {
        if (grower->added_bits()) {
          bitmaps.push_back(grower->added_bits());
          removal.placed += grower->added_count();
        } else {
          removal.placed += mark(m, grower->added_list());
        }
        removal.ended_short = removal.ended_short || grower->ended_short();
      }
      mark_bits(m, bitmaps);
    }
  }
  return removal;
}

}  // namespace lacuna
