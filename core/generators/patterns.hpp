// Response patterns: the candidate rows shared among patterns by the keys of a counter-based
// stream of their own (nonce 2, group 0, item = row), and the rows each pattern amputes chosen by
// the keys strength * eta + logit(u), u from a second stream (nonce 3, group = pattern index, item
// = row). Both streams are laid out as the MCAR keys are, so a row's keys depend only on the seed
// and its position, never on how the table is split. Pure C++.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/generators/logistic.hpp"

namespace lacuna {

inline constexpr uint64_t kPatternGroupNonce = 2;
inline constexpr uint64_t kPatternNoiseNonce = 3;

// The key of each item of group `group` of stream `nonce` (items ascending, so that every block
// is made once).
void stream_keys(uint64_t seed, uint64_t nonce, uint64_t group, std::span<const uint64_t> items,
                 std::span<uint64_t> out);

// The pattern of each candidate row (`rows` ascending and distinct): by ascending nonce-2 key,
// ties to the earlier row, the first sizes[0] rows go to pattern 0, the next sizes[1] to pattern
// 1, and so on. The sizes sum to rows.size().
std::vector<uint32_t> assign_patterns(uint64_t seed, std::span<const uint64_t> rows,
                                      std::span<const uint64_t> sizes);

// The keys by which a pattern's group is ranked, for each row of `rows` (ascending): the order key
// (descending_order_key of strength * shaped(z) + logit(u), z the row's score standardised by `z`;
// logit(u) alone without scores or when z.constant) and the noise key (the pattern's nonce-3 key
// of the row), into `order` and `noise` (one entry per row). A row's keys depend only on the seed,
// the pattern, its position, its score and the group's standardisation, so that blocks of a
// group's rows ranked apart agree with choose_pattern_rows.
void pattern_keys(uint64_t seed, uint64_t pattern, std::span<const uint64_t> rows, std::span<const double> scores,
                  const Standardisation& z, Shape shape, double strength, std::span<uint64_t> order,
                  std::span<uint64_t> noise);

// The rows a pattern amputes and the standardisation of its scores.
struct PatternChoice {
  std::vector<uint64_t> rows;  // ascending
  Standardisation z;
};

// The min(take, rows.size()) rows of pattern `pattern`'s group (`rows` ascending) with the largest
// keys strength * shaped(z) + logit(u), z the score standardised over the group (exactly rounded
// sums, population sd) and u from the pattern's nonce-3 key of the row; ties go to the smaller
// nonce-3 key, then the earlier row (the order of pattern_keys). Without scores (MCAR), or when
// they are all equal, the key is logit(u) alone (z.constant tells the latter).
PatternChoice choose_pattern_rows(uint64_t seed, uint64_t pattern, std::span<const uint64_t> rows,
                                  std::span<const double> scores, uint64_t take, Shape shape, double strength);

}  // namespace lacuna
