/*
 * Builds float64 arrays with explicit strides, and moves a Matrix's buffer from a unique_ptr to a
 * capsule that becomes the array's base.
 */
#include "binding/matrix_array.hpp"

#include <memory>

#include "binding/errors.hpp"
#include "binding/numpy_api.hpp"

namespace lacuna::py {
namespace {

constexpr const char* kCellsCapsule = "lacuna.cells";

void free_cells(PyObject* capsule) { delete[] static_cast<double*>(PyCapsule_GetPointer(capsule, kCellsCapsule)); }

}  // namespace

Ref new_float_array(uint64_t rows, uint64_t cols, bool column_major, double* data) {
  npy_intp dims[2] = {static_cast<npy_intp>(rows), static_cast<npy_intp>(cols)};
  npy_intp item = sizeof(double);
  // A 3 by 2 array gets strides {8, 24} bytes in column-major order and {16, 8} in row-major
  // order.
  npy_intp strides[2] = {column_major ? item : item * dims[1], column_major ? item * dims[0] : item};
  return Ref::check(PyArray_NewFromDescr(&PyArray_Type, PyArray_DescrFromType(NPY_FLOAT64), 2, dims, strides, data,
                                         data != nullptr ? NPY_ARRAY_WRITEABLE : 0, nullptr));
}

Ref adopt_as_array(Matrix& matrix) {
  const uint64_t rows = matrix.rows();
  const uint64_t cols = matrix.cols();
  const bool column_major = matrix.column_major();
  std::unique_ptr<double[]> cells = matrix.release_cells();
  double* data = cells.get();
  // If this throws, cells still owns the buffer and frees it.
  Ref capsule = Ref::check(PyCapsule_New(data, kCellsCapsule, free_cells));
  cells.release();  // the capsule owns it now
  Ref array = new_float_array(rows, cols, column_major, data);
  // PyArray_SetBaseObject takes over the capsule reference even when it fails, so nothing is left
  // to release on the error path.
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), capsule.release()) < 0) {
    throw PyErrSet{};
  }
  return array;
}

}  // namespace lacuna::py
