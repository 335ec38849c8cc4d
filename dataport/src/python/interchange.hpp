// Reading a Python table (ndarray, memmap, DataFrame) into a ReadResult and writing a Matrix
// back into a new Python container of the caller's kind.
#pragma once

#include "binding/ref.hpp"
#include "core/table.hpp"

namespace lacuna {

// Reads `data` (borrowed); throws PyErrSet or InternalFault.
ReadResult read_table(PyObject* data);

// Builds a new ndarray (no labels) or DataFrame (labels); `encoding` may be null.
py::Ref write_table(const Matrix& matrix, const Labels& labels, const EncodingInfo* encoding);

// As above; the float64 array takes over the Matrix's buffer instead of copying it whenever no
// text column is decoded from it. `matrix` is left without cells.
py::Ref write_table(Matrix&& matrix, const Labels& labels, const EncodingInfo* encoding);

}  // namespace lacuna
