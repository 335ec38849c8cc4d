// The functions of lacuna_kit._native that amputate a whole table, in the table form and in the
// per-column form. Their signatures and what they return are in lacuna_kit/_native.pyi.
#pragma once

#include "binding/ref.hpp"

namespace lacuna::kit {

// The method table of amputate_table and amputate_columns, ending with a null entry.
PyMethodDef* amputate_methods();

}  // namespace lacuna::kit
