// Sets of cells for the BLOB mode: bitmaps over the table's cells in row-major order (a cell and
// its neighbours a few rows up or down lie within a few adjacent words), the cells of one blob
// (a bitmap or a hash set, whichever is smaller), the protected and blocked cells that every blob
// of a pass reads, and the marking of bitmaps into a table. Pure C++.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/table.hpp"

namespace lacuna {

// A set of cells as bits in row-major order: bit i % 64 of word i / 64 stands for the cell of
// index i = row * cols + col. The square around a cell that the blob growth searches spans a few
// rows, so it lies in a few adjacent words instead of a word in each column.
class CellBits {
 public:
  CellBits() = default;
  // One word more than the cells need, always zero, so that bits_from may read past the last cell.
  CellBits(uint64_t rows, uint64_t cols) : cols_(cols), words_((rows * cols + 63) / 64 + 1, 0) {}
  uint64_t index(uint64_t row, uint64_t col) const { return row * cols_ + col; }
  bool test(uint64_t row, uint64_t col) const {
    const uint64_t i = index(row, col);
    return (words_[i / 64] >> (i % 64)) & 1;
  }
  void set(uint64_t row, uint64_t col) {
    const uint64_t i = index(row, col);
    words_[i / 64] |= uint64_t{1} << (i % 64);
  }
  uint64_t word(uint64_t w) const { return words_[w]; }
  uint64_t& word(uint64_t w) { return words_[w]; }
  // The bits of the 64 cells from index i on (bits past the last cell are zero).
  uint64_t bits_from(uint64_t i) const { return bits_from(words_.data(), i); }
  static uint64_t bits_from(const uint64_t* words, uint64_t i) {
    const uint64_t w = i / 64, s = i % 64;
    return words[w] >> s | (words[w + 1] << 1) << (63 - s);
  }
  const uint64_t* data() const { return words_.data(); }
  // The words that hold cells.
  uint64_t words() const { return words_.size() - 1; }
  // Asks for the word of cell (row, col) to be brought into the cache.
  void prefetch(uint64_t row, uint64_t col) const { __builtin_prefetch(&words_[index(row, col) / 64]); }
  bool empty() const { return words_.empty(); }

 private:
  uint64_t cols_ = 0;
  std::vector<uint64_t> words_;
};

// The cells of one blob: a CellBits over the table when that is no larger than a hash set
// sized for the blob would be, else an open-addressing hash set of row * cols + col. The bitmap
// starts as a copy of `taken` (cells that the blob may never hold, such as the protected ones),
// so that one word tells which of its cells are free; contains() answers true for those too.
class BlobCells {
 public:
  BlobCells(uint64_t rows, uint64_t cols, uint64_t expected, const CellBits& taken) : cols_(cols) {
    if (rows * cols / 8 <= expected * 16) {
      bits_ = taken;
    } else {
      uint64_t capacity = 16;
      while (capacity < 2 * expected) capacity *= 2;
      slots_.assign(capacity, kEmpty);
    }
  }
  // The bitmap, or nullptr when the cells are hashed.
  const CellBits* bits() const { return bits_.empty() ? nullptr : &bits_; }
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
  CellBits bits_;
  std::vector<uint64_t> slots_;
};

// The cells that every blob of a pass reads: protected ones, and those protected or NaN.
struct CellFlags {
  CellFlags(const Matrix& m, std::span<const uint64_t> protected_columns);

  CellBits protected_cells;
  CellBits blocked_cells;
};

// Sets every cell of the bitmaps (each over the whole of `m`) but those of `except` to the quiet
// NaN, word by word of the bitmaps: in memory order for a row-major table, a band of rows at a
// time for a column-major one.
void mark_bits(Matrix& m, std::span<const CellBits* const> bitmaps, const CellBits& except);

}  // namespace lacuna
