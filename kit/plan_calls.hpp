// The functions of lacuna_kit._native that run the kit's removal as plan and apply, one block of
// rows at a time (core/forms/block_plan.hpp): what lacuna_kit._plan drives over a list of
// blocks. Their signatures and what they return are in lacuna_kit/_native.pyi.
#pragma once

#include "binding/ref.hpp"

namespace lacuna::kit {

// The method table of the plan functions, ending with a null entry.
PyMethodDef* plan_methods();

}  // namespace lacuna::kit
