// Passes over the cells of a Matrix in memory order, in parallel. The rows are cut into bands
// and the columns into blocks; a worker takes one band of one column block at a time and reads
// it column by column: a column-major table as one contiguous run per column, a row-major one in
// tiles of a few rows small enough to stay in cache while each of their columns is read with a
// stride. A pass keeps its partial results per (band, column), so that they can be combined in
// row order whatever the scheduling. Pure C++.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <type_traits>
#include <vector>

#include "core/table.hpp"
#include "core/parallel.hpp"

namespace lacuna::scan {

// One column over rows [begin, end): the value of row r is first[(r - begin) * stride].
template <class Cell>
struct Run {
  uint64_t column;
  uint64_t slot;  // position of the column in the pass's column list
  uint64_t begin;
  uint64_t end;
  Cell* first;
  uint64_t stride;
};

// The bands of rows of a table.
class Bands {
 public:
  explicit Bands(uint64_t rows)
      : rows_(rows), count_(std::clamp<uint64_t>(rows / kRowsPerBand, 1, kMaxBands)),
        size_((rows + count_ - 1) / count_) {}

  uint64_t count() const { return count_; }
  uint64_t begin(uint64_t band) const { return std::min(band * size_, rows_); }
  uint64_t end(uint64_t band) const { return std::min(begin(band) + size_, rows_); }

 private:
  static constexpr uint64_t kRowsPerBand = 8192;
  static constexpr uint64_t kMaxBands = 128;
  uint64_t rows_;
  uint64_t count_;
  uint64_t size_;
};

// Counts per column, band by band in parallel: count(begin, end, here) adds the counts of rows
// [begin, end) to here[0 .. cols); returns the sums over the bands.
template <class Count>
std::vector<uint64_t> count_columns_by_band(uint64_t rows, uint64_t cols, Count&& count) {
  Bands bands(rows);
  std::vector<uint64_t> per_band(bands.count() * cols, 0);
  parallel::for_each_index(bands.count(), [&](uint64_t b) { count(bands.begin(b), bands.end(b), per_band.data() + b * cols); });
  std::vector<uint64_t> counts(cols, 0);
  for (uint64_t b = 0; b < bands.count(); ++b) {
    for (uint64_t j = 0; j < cols; ++j) counts[j] += per_band[b * cols + j];
  }
  return counts;
}

// Requests the cache lines of [begin, end) ahead of their use: on machines whose hardware
// prefetcher keeps few lines in flight, a loop that does some work per cell otherwise waits on
// memory for most of its time.
inline void prefetch_lines(const void* begin, const void* end) {
  constexpr uintptr_t kLine = 64;
  for (uintptr_t p = reinterpret_cast<uintptr_t>(begin) & ~(kLine - 1); p < reinterpret_cast<uintptr_t>(end);
       p += kLine) {
    __builtin_prefetch(reinterpret_cast<const void*>(p));
  }
}

// Calls body(band, run) for every listed column (ascending) over every band; the runs of one
// (band, column) are disjoint, in increasing row order and on one worker. `M` is Matrix or
// const Matrix, giving runs of double or const double. The cells of the next run, and the
// entries of `per_row` (a list with one entry per row that the body reads, or empty) for its
// rows, are prefetched while the body works on the current one.
template <class M, class Body>
void for_runs(M& m, const Bands& bands, std::span<const uint64_t> columns, std::span<const uint64_t> per_row,
              Body&& body) {
  using Cell = std::remove_pointer_t<decltype(m.data())>;
  constexpr uint64_t kColumnsPerBlock = 256;
  constexpr uint64_t kChunkBytes = 16384;
  const uint64_t rows = m.rows();
  const uint64_t cols = m.cols();
  if (rows == 0 || columns.empty()) return;
  const uint64_t blocks = (columns.size() + kColumnsPerBlock - 1) / kColumnsPerBlock;
  auto prefetch_rows = [&](uint64_t begin, uint64_t end) {
    if (!per_row.empty() && begin < end) prefetch_lines(per_row.data() + begin, per_row.data() + end);
  };
  parallel::for_each_index(bands.count() * blocks, [&](uint64_t unit) {
    uint64_t band = unit / blocks;
    uint64_t first_slot = unit % blocks * kColumnsPerBlock;
    uint64_t last_slot = std::min<uint64_t>(first_slot + kColumnsPerBlock, columns.size());
    uint64_t begin = bands.begin(band);
    uint64_t end = bands.end(band);
    if (m.column_major()) {
      // Runs of one column of 4 KiB each, the next one prefetched.
      constexpr uint64_t kChunk = kChunkBytes / sizeof(double);
      for (uint64_t s = first_slot; s < last_slot; ++s) {
        uint64_t j = columns[s];
        Cell* column = m.data() + j * rows;
        prefetch_lines(column + begin, column + std::min(begin + kChunk, end));
        for (uint64_t chunk = begin; chunk < end; chunk += kChunk) {
          uint64_t chunk_end = std::min(chunk + kChunk, end);
          prefetch_lines(column + chunk_end, column + std::min(chunk_end + kChunk, end));
          prefetch_rows(chunk_end, std::min(chunk_end + kChunk, end));
          body(band, Run<Cell>{j, s, chunk, chunk_end, column + chunk, 1});
        }
      }
      return;
    }
    // Tiles of whole rows of about 4 KiB (at least 16 rows), read column by column from cache;
    // the lines of the next tile are prefetched a share per column.
    const uint64_t tile_rows = std::max<uint64_t>(16, kChunkBytes / sizeof(double) / cols);
    const uint64_t slots = last_slot - first_slot;
    prefetch_lines(m.data() + begin * cols, m.data() + std::min(begin + tile_rows, end) * cols);
    for (uint64_t tile = begin; tile < end; tile += tile_rows) {
      uint64_t tile_end = std::min(tile + tile_rows, end);
      uint64_t next_end = std::min(tile_end + tile_rows, end);
      prefetch_rows(tile_end, next_end);
      const char* next = reinterpret_cast<const char*>(m.data() + tile_end * cols);
      uint64_t next_bytes = (next_end - tile_end) * cols * sizeof(double);
      uint64_t share = (next_bytes + slots - 1) / slots;
      for (uint64_t s = first_slot; s < last_slot; ++s) {
        uint64_t offset = (s - first_slot) * share;
        if (offset < next_bytes) prefetch_lines(next + offset, next + std::min(offset + share, next_bytes));
        uint64_t j = columns[s];
        body(band, Run<Cell>{j, s, tile, tile_end, m.data() + tile * cols + j, cols});
      }
    }
  });
}

}  // namespace lacuna::scan
