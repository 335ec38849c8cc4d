// The functions of module lacuna_kit._native, the private native entry of lacuna_kit.
#pragma once

#include "binding/ref.hpp"

namespace lacuna::kit {

// amputate_table(image, mechanism, mode, mean, variance, block_width, block_height, n_blobs,
//                max_missing_per_column, missing_rate, seed, amputated=False)
//   -> (mask, requested, target, removed, ended_short, unreachable[, table])
PyObject* amputate_table(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// amputate_columns(image, mechanism, mode, listed, counts, mean, variance, seed) -> (mask, removed)
PyObject* amputate_columns(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace lacuna::kit
