// The two entries of lacuna_kit._native: argument conversion, the caller's array read where it
// lies (a copy only when it is misaligned or byte-swapped), the work with the thread state
// detached, and the mask as a new boolean array. Nothing here warns: the counts go back to the
// Python layer, which decides what to say.
#include "kit/calls.hpp"

#include <array>
#include <cstring>
#include <string>
#include <string_view>

#include "binding/args.hpp"
#include "binding/errors.hpp"
#include "binding/matrix_array.hpp"
#include "binding/numpy_api.hpp"
#include "core/generators/cell_grid.hpp"
#include "core/generators/common.hpp"
#include "core/generators/kit.hpp"

namespace lacuna::kit {
namespace {

constexpr std::array<std::string_view, 12> kTableParameters = {
    "image", "mechanism", "mode", "mean", "variance", "block_width", "block_height", "n_blobs",
    "max_missing_per_column", "missing_rate", "seed", "amputated"};
constexpr std::array<std::string_view, 8> kColumnsParameters = {"image", "mechanism", "mode", "listed",
                                                                "counts", "mean", "variance", "seed"};
constexpr py::CallDescriptor kTable{"_native", "amputate_table", kTableParameters, kTableParameters.size() - 1};
constexpr py::CallDescriptor kColumns{"_native", "amputate_columns", kColumnsParameters, kColumnsParameters.size()};

// The caller's 2-D float64 array as a grid, kept alive by `array`; `order` is the memory order a
// working copy takes (Fortran order only for a Fortran-contiguous array that is not also C
// contiguous).
struct Image {
  py::Ref array;
  CellGrid grid;
  Matrix::Order order;
};

PyArrayObject* as_array(const py::Ref& ref) { return reinterpret_cast<PyArrayObject*>(ref.get()); }

Image read_image(PyObject* obj) {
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
  bool whole_cells = true;
  for (int d = 0; d < 2; ++d) whole_cells &= dims[d] <= 1 || strides[d] % npy_intp{sizeof(double)} == 0;
  if (!whole_cells) array = py::Ref::check(PyArray_NewCopy(as_array(array), NPY_CORDER));
  PyArrayObject* a = as_array(array);
  dims = PyArray_DIMS(a);
  strides = PyArray_STRIDES(a);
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

// An optional flag: false when not given.
bool read_flag(PyObject* obj) {
  if (obj == nullptr) return false;
  int truth = PyObject_IsTrue(obj);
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

// Detaches the thread state for the native work of a call; reattaches it on every way out.
class Detached {
 public:
  Detached() : state_(PyEval_SaveThread()) {}
  ~Detached() { PyEval_RestoreThread(state_); }
  Detached(const Detached&) = delete;
  Detached& operator=(const Detached&) = delete;

 private:
  PyThreadState* state_;
};

}  // namespace

PyObject* amputate_table(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::entry([&] {
    py::BoundArgs bound = py::bind(kTable, args, nargs, kwnames);
    Image image = read_image(bound[0]);
    Mechanism mechanism = read_mechanism(bound[1]);
    ModeRequest request = gm_request(bound[3], bound[4]);
    request.block_size = std::pair{read_double(bound[5], "block_width"), read_double(bound[6], "block_height")};
    request.n_blobs = read_u64(bound[7], "n_blobs");
    Mode mode = read_mode(bound[2], mechanism, request);
    double limit = read_double(bound[8], "max_missing_per_column");
    double rate = read_double(bound[9], "missing_rate");
    uint64_t seed = read_u64(bound[10], "seed");
    const bool wants_table = read_flag(bound[11]);
    py::Ref mask = new_mask(image.grid);
    TableOutcome outcome;
    Matrix amputated;
    {
      Detached detached;
      outcome = lacuna::amputate_table(mechanism, mode, image.grid, image.order, limit, rate, seed, mask_cells(mask),
                                       wants_table ? &amputated : nullptr);
    }
    py::Ref counts = py::Ref::check(
        Py_BuildValue("(NKKKNN)", mask.release(), static_cast<unsigned long long>(outcome.requested),
                      static_cast<unsigned long long>(outcome.target), static_cast<unsigned long long>(outcome.removed),
                      PyBool_FromLong(outcome.ended_short), PyBool_FromLong(outcome.unreachable)));
    if (!wants_table) return counts.release();
    py::Ref table = outcome.unreachable ? py::Ref::check(Py_NewRef(Py_None)) : py::adopt_as_array(amputated);
    return py::Ref::check(PySequence_Concat(counts.get(), py::Ref::check(PyTuple_Pack(1, table.get())).get())).release();
  });
}

PyObject* amputate_columns(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::entry([&] {
    py::BoundArgs bound = py::bind(kColumns, args, nargs, kwnames);
    Image image = read_image(bound[0]);
    Mechanism mechanism = read_mechanism(bound[1]);
    Mode mode = read_mode(bound[2], mechanism, gm_request(bound[5], bound[6]));
    if (std::holds_alternative<BlockMode>(mode) || std::holds_alternative<BlobMode>(mode)) {
      py::raise(PyExc_ValueError, "the per-column form takes the modes GM, MAX and MIN");
    }
    const uint64_t cols = image.grid.cols;
    py::Ref listed = read_vector(bound[3], NPY_BOOL, cols, "listed", "bool");
    py::Ref counts = read_vector(bound[4], NPY_UINT64, cols, "counts", "uint64");
    uint64_t seed = read_u64(bound[7], "seed");
    if (mechanism == Mechanism::kMar && cols > 0) {
      const auto* flags = static_cast<const uint8_t*>(PyArray_DATA(as_array(listed)));
      bool any_unlisted = false;
      for (uint64_t j = 0; j < cols; ++j) any_unlisted |= flags[j] == 0;
      if (!any_unlisted) py::raise(PyExc_ValueError, "MAR needs a column that is not listed to drive the others");
    }
    py::Ref mask = new_mask(image.grid);
    npy_intp length = static_cast<npy_intp>(cols);
    py::Ref removed = py::Ref::check(PyArray_SimpleNew(1, &length, NPY_UINT64));
    {
      Detached detached;
      Matrix table = copy_grid(image.grid, Matrix::Order::kColumnMajor);
      std::span<const uint8_t> flags(static_cast<const uint8_t*>(PyArray_DATA(as_array(listed))), cols);
      std::span<const uint64_t> wanted(static_cast<const uint64_t*>(PyArray_DATA(as_array(counts))), cols);
      std::vector<uint64_t> done = lacuna::amputate_columns(mechanism, mode, table, flags, wanted, seed, mask_cells(mask));
      if (cols > 0) std::memcpy(PyArray_DATA(as_array(removed)), done.data(), cols * sizeof(uint64_t));
    }
    return Py_BuildValue("(NN)", mask.release(), removed.release());
  });
}

}  // namespace lacuna::kit
