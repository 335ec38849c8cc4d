// BLOB mode: blobs planned on the object's random source, then grown in parallel, each from its
// own source seeded with its planned seed (core/generators/blob_growth.hpp), and their cells
// marked into the table. Where a blob's draws land is computed ahead in batches spread over the
// pool (core/generators/blob_draws.hpp); cells are kept in bitmaps in row-major order
// (core/kernels/cell_set.hpp), so the neighbourhood search reads a few adjacent words.
#include <algorithm>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/fault.hpp"
#include "core/generators/blob_draws.hpp"
#include "core/generators/blob_growth.hpp"
#include "core/kernels/cell_set.hpp"
#include "core/generators/mnar.hpp"
#include "core/kernels/marking.hpp"

namespace lacuna {
namespace {

// Blobs of one pass planned and grown together; more are taken a share of this many at a time.
constexpr uint64_t kBlobsAtOnce = 4096;
// A pass makes four draws for every blob before it can end: with more blobs than this (hours
// of planning alone) the call fails at once instead of running for days.
constexpr uint64_t kMostBlobs = uint64_t{1} << 32;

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
      std::vector<const CellBits*> bitmaps;
      for (auto& grower : growers) {
        if (grower->added_bits()) {
          bitmaps.push_back(grower->added_bits());
          removal.placed += grower->added_count();
        } else {
          removal.placed += mark(m, grower->added_list());
        }
        removal.ended_short = removal.ended_short || grower->ended_short();
      }
      // Each blob holds a cell at most once, so this marks what marking every blob's list of
      // cells would; a blob's bitmap also holds the protected cells, which are not its own.
      mark_bits(m, bitmaps, flags.protected_cells);
    }
  }
  return removal;
}

}  // namespace lacuna
