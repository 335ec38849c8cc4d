// Reading the cells of a two-dimensional NumPy array from its buffer, without a Python call
// per cell: float64 arrays copied as a block, and bool, integer and float arrays converted to
// doubles exactly as float() converts each element.
#pragma once

#include "binding/numpy_api.hpp"
#include "core/table.hpp"

namespace lacuna {

// Copies a 2-D float64 array, keeping C or Fortran order; other layouts give a row-major copy.
Matrix copy_float64_array(PyArrayObject* array);

// True when the element type is bool, a (u)int, float16, float32 or float64, in either byte
// order: types whose elements convert to a float without Python code.
bool has_numeric_elements(PyArrayObject* array);

// Converts a 2-D array with numeric elements into a Matrix of the given memory order.
Matrix convert_numeric_array(PyArrayObject* array, Matrix::Order order);

}  // namespace lacuna
