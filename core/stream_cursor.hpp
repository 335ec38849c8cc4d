// A place in the stream of a seed: its key and the 32-bit word that the next draw reads. The
// stages of one call draw one after another from the one stream (the protected column of every
// row, then the removal loop's draws; or MAR's column choice, then its loop), and a stage that
// runs on its own (a block of rows, a plan made from counts) starts from the cursor that the
// stage before it handed on. Each stage hands on the cursor after its own draws, which moved it
// by the words they took, so that no stage needs to know how many its predecessors took; the key
// is expanded from the seed once.
#pragma once

#include <array>
#include <cstdint>

#include "core/random_source.hpp"

namespace lacuna {

class StreamCursor {
 public:
  // The start of the seed's stream.
  explicit StreamCursor(uint64_t seed) : key_(expand_seed(seed)) {}

  // The cursor at the 64-bit value `index` of the same stream (its words 2 * index and
  // 2 * index + 1).
  StreamCursor at_value(uint64_t index) const { return at_word(2 * index); }
  StreamCursor at_word(uint64_t word) const {
    StreamCursor out = *this;
    out.word_ = word;
    return out;
  }
  uint64_t word() const { return word_; }

  // A source that draws from the cursor on, and the cursor after that source's draws.
  RandomSource source() const {
    RandomSource out(key_);
    out.seek(word_);
    return out;
  }
  StreamCursor after(const RandomSource& source) const { return at_word(source.position()); }

 private:
  std::array<uint32_t, 8> key_;
  uint64_t word_ = 0;
};

}  // namespace lacuna
