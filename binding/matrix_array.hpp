// A NumPy float64 array over the cells of a Matrix: allocated afresh, or taking the Matrix's own
// buffer over, so that a result made natively reaches Python without another copy.
#pragma once

#include <cstdint>

#include "binding/ref.hpp"
#include "core/table.hpp"

namespace lacuna::py {

// A new float64 array of the shape and memory order; over `data` (writeable) when given, else
// allocated and uninitialised.
Ref new_float_array(uint64_t rows, uint64_t cols, bool column_major, double* data);

// An array over the Matrix's own buffer, in its memory order: a capsule that owns the buffer
// becomes the array's base, so the buffer lives exactly as long as the array and its views. The
// Matrix keeps its shape but no cells.
Ref adopt_as_array(Matrix& matrix);

}  // namespace lacuna::py
