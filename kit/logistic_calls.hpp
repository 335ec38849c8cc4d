// The functions of lacuna_kit._native behind the smooth (LOGISTIC) mechanism: the per-column
// removal by logistic keys, exactly rounded sums with a state that blocks merge, the logits of
// MCAR keys, and the choice of MAR drivers among allowed columns. Their signatures and what they
// return are in lacuna_kit/_native.pyi.
#pragma once

#include "binding/ref.hpp"

namespace lacuna::kit {

// The method table of these functions, ending with a null entry.
PyMethodDef* logistic_methods();

}  // namespace lacuna::kit
