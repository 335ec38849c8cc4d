// Reading the arguments of lacuna_kit._native's functions, and what their calls share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "binding/numpy_api.hpp"
#include "binding/ref.hpp"
#include "core/kernels/cell_grid.hpp"
#include "core/generators/mode.hpp"
#include "core/forms/amputate.hpp"

namespace lacuna::kit {

// The caller's 2-D float64 array as a grid, kept alive by `array`; `order` is the memory order a
// working copy takes (Fortran order only for a Fortran-contiguous array that is not also C
// contiguous).
struct Image {
  py::Ref array;
  CellGrid grid;
  Matrix::Order order;
};

PyArrayObject* as_array(const py::Ref& ref);

// The elements of a 1-D array of element type T (empty for a null reference).
template <class T>
std::span<const T> span_of(const py::Ref& array) {
  if (!array) return {};
  PyArrayObject* a = as_array(array);
  return {static_cast<const T*>(PyArray_DATA(a)), static_cast<size_t>(PyArray_SIZE(a))};
}

Image read_image(PyObject* obj);
Mechanism read_mechanism(PyObject* obj);
// The mode with its parameters; MAR takes GM, MAX and MIN only.
Mode read_mode(PyObject* obj, Mechanism mechanism, const ModeRequest& parameters);
double read_double(PyObject* obj, std::string_view name);
uint64_t read_u64(PyObject* obj, std::string_view name);
// An optional flag: its truth, false when not given.
bool read_flag(PyObject* obj);
// The GM parameters of a mode request.
ModeRequest gm_request(PyObject* mean, PyObject* variance);
// A 1-D array of the element type and length, C-contiguous and aligned (a copy when needed).
py::Ref read_vector(PyObject* obj, int type, uint64_t length, const char* name, const char* kind);
// Python's int and bool of a native value.
py::Ref number(uint64_t value);
py::Ref truth(bool value);
// A new rows x cols boolean array of zeros.
py::Ref new_mask(const CellGrid& grid);
uint8_t* mask_cells(const py::Ref& mask);

// A new 1-D array of the NumPy type `type` holding `values`.
template <class T>
py::Ref new_vector(const std::vector<T>& values, int type) {
  npy_intp n = static_cast<npy_intp>(values.size());
  py::Ref out = py::Ref::check(PyArray_ZEROS(1, &n, type, 0));
  if (!values.empty()) std::memcpy(PyArray_DATA(as_array(out)), values.data(), values.size() * sizeof(T));
  return out;
}

}  // namespace lacuna::kit
