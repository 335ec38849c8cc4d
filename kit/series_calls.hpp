// The functions of lacuna_kit._native behind runs in time series: the whole table at once, and
// the stages that a table split into blocks of whole samples runs block by block. Their
// signatures and what they return are in lacuna_kit/_native.pyi.
#pragma once

#include "binding/ref.hpp"

namespace lacuna::kit {

// The method table of these functions, ending with a null entry.
PyMethodDef* series_methods();

}  // namespace lacuna::kit
