// The functions of lacuna_kit._native behind response patterns: the counter-based keys of a
// stream, the sharing of candidate rows among patterns, and the rows each pattern amputes. Their
// signatures and what they return are in lacuna_kit/_native.pyi.
#pragma once

#include "binding/ref.hpp"

namespace lacuna::kit {

// The method table of these functions, ending with a null entry.
PyMethodDef* pattern_methods();

}  // namespace lacuna::kit
