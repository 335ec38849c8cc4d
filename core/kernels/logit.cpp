#include "core/kernels/logit.hpp"

#include "core/parallel.hpp"

namespace lacuna {

void key_logits(std::span<const uint64_t> keys, std::span<double> out) {
  parallel::for_ranges(keys.size(), uint64_t{1} << 16, [&](uint64_t begin, uint64_t end) {
    for (uint64_t i = begin; i < end; ++i) out[i] = key_logit(keys[i]);
  });
}

}  // namespace lacuna
