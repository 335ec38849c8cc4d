// The two entries of lacuna_kit._native: the arguments read (kit/convert.hpp), the work with the
// thread state detached and open to Ctrl-C, and the mask as a new boolean array. Nothing here warns: the counts go back to the
// Python layer, which decides what to say.
#include "kit/calls.hpp"

#include <array>
#include <cstring>
#include <string>
#include <string_view>

#include "binding/args.hpp"
#include "binding/detached.hpp"
#include "binding/errors.hpp"
#include "binding/matrix_array.hpp"
#include "binding/numpy_api.hpp"
#include "core/kernels/cell_grid.hpp"
#include "core/generators/mode.hpp"
#include "core/forms/amputate.hpp"
#include "kit/convert.hpp"

namespace lacuna::kit {
namespace {

constexpr std::array<std::string_view, 12> kTableParameters = {
    "image", "mechanism", "mode", "mean", "variance", "block_width", "block_height", "n_blobs",
    "max_missing_per_column", "missing_rate", "seed", "amputated"};
constexpr std::array<std::string_view, 8> kColumnsParameters = {"image", "mechanism", "mode", "listed",
                                                                "counts", "mean", "variance", "seed"};
constexpr py::CallDescriptor kTable{"_native", "amputate_table", kTableParameters, kTableParameters.size() - 1};
constexpr py::CallDescriptor kColumns{"_native", "amputate_columns", kColumnsParameters, kColumnsParameters.size()};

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
    Matrix amputated;
    TableOutcome outcome = py::interruptible([&] {
      return lacuna::amputate_table(mechanism, mode, image.grid, image.order, limit, rate, seed, mask_cells(mask),
                                    wants_table ? &amputated : nullptr);
    });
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
    py::interruptible([&] {
      Matrix table = copy_grid(image.grid, Matrix::Order::kColumnMajor);
      std::span<const uint8_t> flags(static_cast<const uint8_t*>(PyArray_DATA(as_array(listed))), cols);
      std::span<const uint64_t> wanted(static_cast<const uint64_t*>(PyArray_DATA(as_array(counts))), cols);
      std::vector<uint64_t> done = lacuna::amputate_columns(mechanism, mode, table, flags, wanted, seed, mask_cells(mask));
      if (cols > 0) std::memcpy(PyArray_DATA(as_array(removed)), done.data(), cols * sizeof(uint64_t));
    });
    return Py_BuildValue("(NN)", mask.release(), removed.release());
  });
}

}  // namespace lacuna::kit
