/*
 * Turns a stretch of a blob's random stream into landings, in pieces that each peek at their own
 * words, and keeps those before the first draw whose u1 is too small.
 */
#include "core/generators/blob_draws.hpp"

#include <atomic>

#include "core/parallel.hpp"

namespace lacuna {

void DrawBatch::compute(const RandomSource& source, const Landing& landing, uint64_t from, uint64_t count) {
  constexpr uint64_t kPiece = 2048;
  start = from;
  landings.resize(count);
  std::atomic<uint64_t> first_stop{count};
  parallel::for_ranges(count, kPiece, [&](uint64_t begin, uint64_t end) {
    std::vector<uint32_t> words(kWordsPerDraw * (end - begin));
    // The piece from draw 2048 on starts at word from + 16384, whichever piece runs first.
    source.peek_words(from + kWordsPerDraw * begin, words);
    const uint32_t* w = words.data();
    for (uint64_t i = begin; i < end; ++i, w += kWordsPerDraw) {
      double u[4];
      for (int k = 0; k < 4; ++k) u[k] = RandomSource::unit_from_bits(w[2 * k] | uint64_t{w[2 * k + 1]} << 32);
      if (u[0] < RandomSource::kSmallestFirstUnit || u[2] < RandomSource::kSmallestFirstUnit) {
        uint64_t seen = first_stop.load();
        // Lowers the shared minimum; a failed exchange reloads `seen`, so a smaller index from
        // another piece stands.
        while (i < seen && !first_stop.compare_exchange_weak(seen, i)) {}
        return;
      }
      landings[i] = landing.cell(RandomSource::normal_from_units(u[0], u[1], landing.centre_col, landing.col_sd),
                                 RandomSource::normal_from_units(u[2], u[3], landing.centre_row, landing.row_sd));
    }
  });
  stopped = first_stop.load() < count;
  // Later pieces may have filled landings beyond the stop; these go, and the ones before it are
  // complete.
  landings.resize(first_stop.load());
}

}  // namespace lacuna
