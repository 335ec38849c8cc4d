// The growth of blobs: one blob grows draw by draw, each step adding one cell (the landing cell,
// or the nearest free cell when the blob holds it already), and the blobs of a pass grow
// together on the pool, each over batches of landings computed ahead. Pure C++.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/table.hpp"
#include "core/random_source.hpp"
#include "core/generators/blob_draws.hpp"
#include "core/kernels/cell_set.hpp"
#include "core/kernels/marking.hpp"

namespace lacuna {

// The growth of one blob, draw by draw: each step adds one cell, drawing until a draw adds one.
class BlobGrower {
 public:
  BlobGrower(const Matrix& m, const CellFlags& flags, const BlobPlan& plan)
      : flags_(flags), plan_(plan), landing_(m, plan), rows_(m.rows()), cols_(m.cols()),
        cells_(m.rows(), m.cols(), plan.size, flags.protected_cells), source_(RandomSource::seeded(plan.seed)), finished_(plan.size == 0) {
    if (!cells_.bits()) added_.reserve(plan.size);
    if (narrow()) open_rows_ = open_rows(rows_, cols_);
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
  // The cells added: a bitmap (which also holds the protected cells), or (when the cells are
  // hashed) a list.
  const CellBits* added_bits() const { return cells_.bits(); }
  std::span<const Cell> added_list() const { return added_; }

  // Makes the draws of a batch that starts at position(), then the draw that stopped it, until
  // the blob is finished.
  void grow(const DrawBatch& batch);

 private:
  void prefetch(Cell cell) const;
  bool may_draw();
  void take(Cell landed);
  std::optional<Cell> outcome(uint64_t row, uint64_t col) const;
  bool free(uint64_t row, uint64_t col) const;
  uint64_t free_word(uint64_t w) const;
  uint64_t first_free(uint64_t row, uint64_t from, uint64_t to) const;
  uint64_t last_free(uint64_t row, uint64_t from, uint64_t to) const;
  uint64_t horizontal_distance(uint64_t row, uint64_t col, uint64_t reach) const;
  std::optional<Cell> search(uint64_t row, uint64_t col) const;
  std::optional<Cell> search_narrow(uint64_t row, uint64_t col) const;
  bool narrow() const { return cells_.bits() && cols_ <= 64; }
  uint64_t free_columns(uint64_t row) const;
  static std::vector<uint64_t> open_rows(uint64_t rows, uint64_t cols);
  bool any_open(uint64_t first, uint64_t last) const;
  bool can_add() const;

  const CellFlags& flags_;
  BlobPlan plan_;
  Landing landing_;
  uint64_t rows_;
  uint64_t cols_;
  // The cells added; a bitmap also holds the protected cells, so that its words alone tell
  // which cells are free.
  BlobCells cells_;
  RandomSource source_;
  std::vector<Cell> added_;  // only when the cells are hashed
  // With a bitmap of at most 64 columns: bit r % 64 of word r / 64 is set while row r has a
  // free cell, so that a draw deep inside a large blob, with no free cell within reach, fails
  // without visiting the rows around it.
  std::vector<uint64_t> open_rows_;
  uint64_t added_count_ = 0;
  uint64_t position_ = 0;
  uint64_t failures_ = 0;
  bool finished_;
  bool ended_short_ = false;
};

// Grows every blob until each is finished. Rounds overlap the growth of each blob over its
// current batch with the computation of its next batch, so that the pool stays busy however
// unequal the blobs are.
void grow_all(std::span<const std::unique_ptr<BlobGrower>> growers);

}  // namespace lacuna
