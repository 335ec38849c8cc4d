// NumPy's C API through its capsule. Every file that uses the API includes this header; the
// one file that defines LACUNA_NUMPY_DEFINE_API holds the function table.
#pragma once

#include "binding/ref.hpp"

#define PY_ARRAY_UNIQUE_SYMBOL lacuna_numpy_api
#define NPY_NO_DEPRECATED_API NPY_2_0_API_VERSION
#ifndef LACUNA_NUMPY_DEFINE_API
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

namespace lacuna::py {

// Loads NumPy's API table from its capsule (idempotent); throws PyErrSet on failure.
void import_numpy();

}  // namespace lacuna::py
