// The draws of one blob: the plan it grows from, where each draw lands, and batches of landings
// computed ahead from the blob's random stream, in parallel, before the blob takes them. Pure C++.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/table.hpp"
#include "core/random_source.hpp"
#include "core/kernels/marking.hpp"

namespace lacuna {

// One blob as planned on the object's random source: its centre, its size in cells, and the
// seed of its own source.
struct BlobPlan {
  uint64_t centre_col;
  uint64_t centre_row;
  uint64_t size;
  uint64_t seed;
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
  void compute(const RandomSource& source, const Landing& landing, uint64_t from, uint64_t count);
};

}  // namespace lacuna
