#include "core/kernels/marking.hpp"

#include <atomic>
#include <bit>

#include "core/parallel.hpp"

namespace lacuna {

double missing_value() { return std::bit_cast<double>(uint64_t{0x7FF8000000000000}); }

uint64_t mark(Matrix& m, std::span<const Cell> cells) {
  const double nan = missing_value();
  parallel::for_ranges(cells.size(), 1 << 14, [&](uint64_t begin, uint64_t end) {
    // A cell listed twice may be written by two workers; both write the same value.
    for (uint64_t i = begin; i < end; ++i) {
      std::atomic_ref<double>(m.at(cells[i].row, cells[i].col)).store(nan, std::memory_order_relaxed);
    }
  });
  return cells.size();
}

}  // namespace lacuna
