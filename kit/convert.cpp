// Argument conversion for lacuna_kit._native: the caller's array read where it lies (a copy only
// when it is misaligned or byte-swapped), names, numbers and 1-D arrays.
#include "kit/convert.hpp"

#include <string>

#include "binding/args.hpp"
#include "binding/errors.hpp"

namespace lacuna::kit {

// Turns Python arguments into the native values the calls work on, and builds the arrays they hand
// back. The readers return a checked value or leave by raising a Python error, so callers test no
// status. An Image pairs a reference with a grid of plain pointers into that array, which makes
// the grid usable only while the reference lives. The mechanism is read before the mode, because
// read_mode refuses some modes under MAR. Masks start as zeros and are filled through the bare
// pointer from mask_cells.
PyArrayObject* as_array(const py::Ref& ref) { return reinterpret_cast<PyArrayObject*>(ref.get()); }

py::Ref number(uint64_t value) { return py::Ref::check(PyLong_FromUnsignedLongLong(value)); }
py::Ref truth(bool value) { return py::Ref::check(PyBool_FromLong(value)); }

Image read_image(PyObject* obj) {
  // The type number does not tell byte order, so a byte-swapped float64 array passes here and is
  // put right by the conversion below.
  if (!PyArray_Check(obj) || PyArray_TYPE(reinterpret_cast<PyArrayObject*>(obj)) != NPY_DOUBLE) {
    py::raise(PyExc_TypeError, "image must be a float64 ndarray");
  }
  if (PyArray_NDIM(reinterpret_cast<PyArrayObject*>(obj)) != 2) {
    py::raise(PyExc_ValueError, "image must be two-dimensional");
  }
  // Native byte order and aligned cells; the same array when it already is.
  py::Ref array = py::Ref::check(PyArray_FROM_OTF(obj, NPY_DOUBLE, NPY_ARRAY_ALIGNED | NPY_ARRAY_NOTSWAPPED));
  const npy_intp* dims = PyArray_DIMS(as_array(array));
  const npy_intp* strides = PyArray_STRIDES(as_array(array));
  // Strides are in bytes, while the grid steps in whole doubles. Where a double needs only 4-byte
  // alignment, a 12-byte stride counts as aligned yet is no whole number of cells. A dimension of
  // length 0 or 1 is never stepped along, so its stride is ignored.
  bool whole_cells = true;
  for (int d = 0; d < 2; ++d) whole_cells &= dims[d] <= 1 || strides[d] % npy_intp{sizeof(double)} == 0;
  if (!whole_cells) array = py::Ref::check(PyArray_NewCopy(as_array(array), NPY_CORDER));
  // The copy may have replaced the array, so its dimensions and strides are fetched again.
  PyArrayObject* a = as_array(array);
  dims = PyArray_DIMS(a);
  strides = PyArray_STRIDES(a);
  // A C-ordered 3 x 4 array has strides 32 and 8, giving steps 4 and 1; a reversed view gives -1.
  // The signed divisor matters: an unsigned one would turn a negative stride into a huge step.
  auto step = [&](int d) { return dims[d] <= 1 ? int64_t{0} : static_cast<int64_t>(strides[d] / npy_intp{sizeof(double)}); };
  CellGrid grid{static_cast<const double*>(PyArray_DATA(a)), step(0), step(1), static_cast<uint64_t>(dims[0]),
                static_cast<uint64_t>(dims[1])};
  bool fortran = !PyArray_IS_C_CONTIGUOUS(a) && PyArray_IS_F_CONTIGUOUS(a);
  return {std::move(array), grid, fortran ? Matrix::Order::kColumnMajor : Matrix::Order::kRowMajor};
}

Mechanism read_mechanism(PyObject* obj) {
  std::string name = py::convert("mechanism", [&] { return py::to_text(obj); });
  if (name == "MAR") return Mechanism::kMar;
  if (name == "MNAR") return Mechanism::kMnar;
  if (name == "MCAR") return Mechanism::kMcar;
  py::raise(PyExc_ValueError, "mechanism must be \"MAR\", \"MNAR\" or \"MCAR\", not \"" + name + "\"");
}

// The mode with its parameters; MAR takes GM, MAX and MIN only.
Mode read_mode(PyObject* obj, Mechanism mechanism, const ModeRequest& parameters) {
  ModeRequest request = parameters;
  request.name = py::convert("mode", [&] { return py::to_text(obj); });
  static constexpr std::string_view kNames[] = {"GM", "MAX", "MIN", "BLOCK", "BLOB"};
  bool known = false;
  for (std::string_view name : kNames) known |= request.name == name;
  if (!known) py::raise(PyExc_ValueError, "mode must be one of GM, MAX, MIN, BLOCK, BLOB, not \"" + request.name + "\"");
  // This arithmetic holds for A to Z only, which the check against kNames has ensured: "GM" gives
  // "gm".
  for (char c : request.name) request.lowered_name += static_cast<char>(c - 'A' + 'a');
  Mode mode = std::get<ParsedMode>(parse_mode(request)).mode;  // its warnings concern the generators only
  bool shaped = std::holds_alternative<BlockMode>(mode) || std::holds_alternative<BlobMode>(mode);
  if (mechanism == Mechanism::kMar && shaped) py::raise(PyExc_ValueError, "MAR takes the modes GM, MAX and MIN");
  return mode;
}

double read_double(PyObject* obj, std::string_view name) {
  return py::convert(name, [&] { return py::to_double(obj); });
}

uint64_t read_u64(PyObject* obj, std::string_view name) {
  return py::convert(name, [&] { return py::to_u64(obj); });
}

bool read_flag(PyObject* obj) {
  if (obj == nullptr) return false;
  int truth = PyObject_IsTrue(obj);
  // PyObject_IsTrue returns -1 when it fails, which must be caught before the comparison below
  // would read it as false.
  py::check_status(truth);
  return truth == 1;
}

// The GM parameters of a mode request.
ModeRequest gm_request(PyObject* mean, PyObject* variance) {
  ModeRequest request;
  request.mean = read_double(mean, "mean");
  request.variance = read_double(variance, "variance");
  return request;
}

// A 1-D array of the element type and length, C-contiguous and aligned (a copy when needed).
py::Ref read_vector(PyObject* obj, int type, uint64_t length, const char* name, const char* kind) {
  if (!PyArray_Check(obj) || PyArray_TYPE(reinterpret_cast<PyArrayObject*>(obj)) != type) {
    py::raise(PyExc_TypeError, std::string(name) + " must be a " + kind + " ndarray");
  }
  auto* a = reinterpret_cast<PyArrayObject*>(obj);
  // The dimension count is tested first, since a 0-d array has no dimension 0 to read.
  if (PyArray_NDIM(a) != 1 || static_cast<uint64_t>(PyArray_DIM(a, 0)) != length) {
    py::raise(PyExc_ValueError, std::string(name) + " must be one-dimensional with one entry per column");
  }
  return py::Ref::check(PyArray_FROM_OTF(obj, type, NPY_ARRAY_IN_ARRAY | NPY_ARRAY_NOTSWAPPED));
}

py::Ref new_mask(const CellGrid& grid) {
  npy_intp dims[2] = {static_cast<npy_intp>(grid.rows), static_cast<npy_intp>(grid.cols)};
  return py::Ref::check(PyArray_ZEROS(2, dims, NPY_BOOL, 0));
}

uint8_t* mask_cells(const py::Ref& mask) { return static_cast<uint8_t*>(PyArray_DATA(as_array(mask))); }

}  // namespace lacuna::kit
