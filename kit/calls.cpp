// The two entries of lacuna_kit._native that amputate a whole table: the arguments read
// (kit/convert.hpp), the work with the thread state detached and open to Ctrl-C, and the mask as
// a new boolean array. Nothing here warns: the counts go back to the Python layer, which decides
// what to say.
#include "kit/calls.hpp"

#include <cstring>
#include <string>
#include <vector>

#include "binding/detached.hpp"
#include "binding/errors.hpp"
#include "binding/matrix_array.hpp"
#include "binding/numpy_api.hpp"
#include "core/kernels/cell_grid.hpp"
#include "core/generators/mode.hpp"
#include "core/forms/amputate.hpp"
#include "kit/convert.hpp"
#include "kit/entry.hpp"
#include "kit/results.hpp"

namespace lacuna::kit {
namespace {

// Implements five Python functions: two that remove cells from an image, one that applies a given
// mask to an image, and two that work on 1-D object arrays. Each pairs a Signature, with the
// parameter names and the doc text, with a function that takes the parsed Args and returns a new
// reference; kAmputateMethods joins the pairs. Arguments are checked before raw buffers are read.
// The image functions then run their long work inside py::interruptible, while the object-array
// loops run directly.
constexpr Signature<12> kTable{"amputate_table",
    {"image", "mechanism", "mode", "mean", "variance", "block_width", "block_height", "n_blobs",
     "max_missing_per_column", "missing_rate", "seed", "amputated"},
    11,
    "amputate_table(image, mechanism, mode, mean, variance, block_width, block_height, n_blobs, "
    "max_missing_per_column, missing_rate, seed, amputated=False)\n--\n\n"
    "The table form: a TableOutcome (mask, requested, target, removed, ended_short, unreachable, "
    "amputated, uncorrelated); amputated is the image with NaN in the removed cells when asked for (None "
    "when unreachable or not asked for); uncorrelated, from MAR's MAX, MIN and GM with variance 0, "
    "tells per column whether it holds a missing value or one value only (None otherwise)."};

// Each argument is read before the mask is allocated, so a bad one raises early. The mechanism
// comes before the mode because read_mode takes it, and the block size and blob count must be in
// the request by then too.
PyObject* amputate_table(const Args& args) {
  Image image = read_image(args["image"]);
  Mechanism mechanism = read_mechanism(args["mechanism"]);
  ModeRequest request = gm_request(args["mean"], args["variance"]);
  request.block_size = std::pair{read_double(args["block_width"], "block_width"),
                                 read_double(args["block_height"], "block_height")};
  request.n_blobs = read_u64(args["n_blobs"], "n_blobs");
  Mode mode = read_mode(args["mode"], mechanism, request);
  double limit = read_double(args["max_missing_per_column"], "max_missing_per_column");
  double rate = read_double(args["missing_rate"], "missing_rate");
  uint64_t seed = read_u64(args["seed"], "seed");
  const bool wants_table = read_flag(args["amputated"]);
  // Made before the work starts, since creating an array needs the thread state that the work
  // gives up.
  py::Ref mask = new_mask(image.grid);
  Matrix amputated;
  // Runs detached, so no Python object may be created or released inside. The lacuna:: prefix
  // names the core function, not this entry of the same name.
  TableOutcome outcome = py::interruptible([&] {
    return lacuna::amputate_table(mechanism, mode, image.grid, image.order, limit, rate, seed, mask_cells(mask),
                                  wants_table ? &amputated : nullptr);
  });
  // An unreachable outcome gives None even when the table was asked for. Otherwise the array takes
  // over the Matrix's buffer, so amputated must not be read after this line.
  py::Ref table = wants_table && !outcome.unreachable ? py::adopt_as_array(amputated) : py::Ref::check(Py_NewRef(Py_None));
  py::Ref uncorrelated = py::Ref::check(Py_NewRef(Py_None));
  // An empty vector leaves the result at None; otherwise its entries are copied as single bytes,
  // the size of a NumPy bool.
  if (!outcome.uncorrelated.empty()) {
    npy_intp length = static_cast<npy_intp>(outcome.uncorrelated.size());
    uncorrelated = py::Ref::check(PyArray_SimpleNew(1, &length, NPY_BOOL));
    std::memcpy(PyArray_DATA(as_array(uncorrelated)), outcome.uncorrelated.data(), outcome.uncorrelated.size());
  }
  // The values follow the field order listed in the doc text, with mask first and uncorrelated
  // last, so a change to one needs the same change to the other.
  return result(Result::kTableOutcome, std::move(mask), number(outcome.requested), number(outcome.target),
                number(outcome.removed), truth(outcome.ended_short), truth(outcome.unreachable), std::move(table),
                std::move(uncorrelated));
}

// The 8 covers the parameters up to seed; drivers, the ninth, may be left out.
constexpr Signature<9> kColumns{"amputate_columns",
    {"image", "mechanism", "mode", "listed", "counts", "mean", "variance", "seed", "drivers"},
    8,
    "amputate_columns(image, mechanism, mode, listed, counts, mean, variance, seed, drivers=None)\n--\n\n"
    "The per-column form: a ColumnsOutcome (mask, removed), removed the cells each column lost; MAR takes "
    "the drivers given (one per column, those of listed columns used) instead of choosing them."};

// The arrays listed, counts and drivers each hold one entry per image column. Their contents are
// checked here, while exceptions can still be raised directly, and only then are the outputs
// allocated.
PyObject* amputate_columns(const Args& args) {
  Image image = read_image(args["image"]);
  Mechanism mechanism = read_mechanism(args["mechanism"]);
  Mode mode = read_mode(args["mode"], mechanism, gm_request(args["mean"], args["variance"]));
  // This entry has no parameters for a block size or a number of blobs, so the modes that use them
  // are refused.
  if (std::holds_alternative<BlockMode>(mode) || std::holds_alternative<BlobMode>(mode)) {
    py::raise(PyExc_ValueError, "the per-column form takes the modes GM, MAX and MIN");
  }
  const uint64_t cols = image.grid.cols;
  py::Ref listed = read_vector(args["listed"], NPY_BOOL, cols, "listed", "bool");
  py::Ref counts = read_vector(args["counts"], NPY_UINT64, cols, "counts", "uint64");
  uint64_t seed = read_u64(args["seed"], "seed");
  py::Ref drivers;
  if (args.given("drivers")) {
    if (mechanism != Mechanism::kMar) py::raise(PyExc_ValueError, "drivers are given to MAR only");
    drivers = read_vector(args["drivers"], NPY_UINT64, cols, "drivers", "uint64");
    const auto* flags = static_cast<const uint8_t*>(PyArray_DATA(as_array(listed)));
    const auto* by = static_cast<const uint64_t*>(PyArray_DATA(as_array(drivers)));
    for (uint64_t j = 0; j < cols; ++j) {
      // Only the drivers of listed columns are checked, as the others are not used. With 3
      // columns, listed = {1, 0, 0} and drivers = {2, 9, 9} pass, while drivers[0] = 3 raises.
      if (flags[j] && by[j] >= cols) {
        py::raise(PyExc_ValueError, "drivers[" + std::to_string(j) + "] is " + std::to_string(by[j]) +
                                        ", beyond the image's " + std::to_string(cols) + " columns");
      }
    }
  }
  // Without given drivers, MAR has to pick them among the unlisted columns, so one must exist. The
  // test on cols lets an image without columns through, where any_unlisted would stay false.
  if (mechanism == Mechanism::kMar && cols > 0 && !drivers) {
    const auto* flags = static_cast<const uint8_t*>(PyArray_DATA(as_array(listed)));
    bool any_unlisted = false;
    for (uint64_t j = 0; j < cols; ++j) any_unlisted |= flags[j] == 0;
    if (!any_unlisted) py::raise(PyExc_ValueError, "MAR needs a column that is not listed to drive the others");
  }
  py::Ref mask = new_mask(image.grid);
  npy_intp length = static_cast<npy_intp>(cols);
  // The array starts uninitialized and gets its values from the copy at the end of the work; if
  // that work throws, the Ref releases it.
  py::Ref removed = py::Ref::check(PyArray_SimpleNew(1, &length, NPY_UINT64));
  py::interruptible([&] {
    // The work runs on a column-major Matrix, which keeps the cells of each column together.
    Matrix table = copy_grid(image.grid, Matrix::Order::kColumnMajor);
    // These spans view the NumPy buffers without copying, so the Refs outside the lambda must stay
    // alive until it ends. Their length and element types are the ones asked of read_vector above.
    std::span<const uint8_t> flags(static_cast<const uint8_t*>(PyArray_DATA(as_array(listed))), cols);
    std::span<const uint64_t> wanted(static_cast<const uint64_t*>(PyArray_DATA(as_array(counts))), cols);
    // Stays empty when no drivers were given, which leaves the choice to the core function.
    std::span<const uint64_t> by;
    if (drivers) by = {static_cast<const uint64_t*>(PyArray_DATA(as_array(drivers))), cols};
    std::vector<uint64_t> done =
        lacuna::amputate_columns(mechanism, mode, table, flags, wanted, seed, mask_cells(mask), by);
    // The guard matters because data() of an empty vector may be null, and memcpy needs valid
    // pointers even for zero bytes. Otherwise done must hold cols entries.
    if (cols > 0) std::memcpy(PyArray_DATA(as_array(removed)), done.data(), cols * sizeof(uint64_t));
  });
  return result(Result::kColumnsOutcome, std::move(mask), std::move(removed));
}

constexpr Signature<2> kMaskedImage{"masked_image", {"image", "mask"}, 2,
    "masked_image(image, mask)\n--\n\n"
    "A new C-ordered float64 array: the image with NaN where the boolean mask (C-contiguous, the "
    "image's shape) is True and every other cell's bits as they are, in one parallel pass."};

PyObject* masked_image(const Args& args) {
  Image image = read_image(args["image"]);
  PyObject* given = args["mask"];
  auto* mask = reinterpret_cast<PyArrayObject*>(given);
  // masked_copy gets the mask as a bare pointer, without strides or shape, so both are settled
  // here. PyArray_Check comes first because the other tests read fields that only an array has.
  if (!PyArray_Check(given) || PyArray_TYPE(mask) != NPY_BOOL || PyArray_NDIM(mask) != 2 ||
      !PyArray_IS_C_CONTIGUOUS(mask) || static_cast<uint64_t>(PyArray_DIM(mask, 0)) != image.grid.rows ||
      static_cast<uint64_t>(PyArray_DIM(mask, 1)) != image.grid.cols) {
    py::raise(PyExc_ValueError, "mask must be a C-contiguous boolean array of the image's shape");
  }
  const auto* cells = static_cast<const uint8_t*>(PyArray_DATA(mask));
  Matrix copy = py::interruptible([&] { return masked_copy(image.grid, Matrix::Order::kRowMajor, cells); });
  return py::adopt_as_array(copy).release();
}

constexpr Signature<1> kObjectCodes{"object_codes", {"values"}, 1,
    "object_codes(values)\n--\n\n"
    "The distinct objects of a 1-D object array by identity (the same object, not equal values): a "
    "tuple (codes, firsts) of new intp arrays, codes[i] the place of element i's object in order of "
    "first appearance and firsts[k] the index of the first element holding object k."};

// Codes by identity through an open-addressed table of addresses, doubled when half full.
class IdentityCodes {
 public:
  // Returns the code of an address, giving the next unused one to an address not met before:
  // addresses A, B, A at indices 0, 1, 2 give 0, 1, 0 and firsts {0, 1}. A slot is empty when its
  // code is negative, whatever its address, so null elements, with address 0, share a code like
  // any other object.
  npy_intp code(uintptr_t address, npy_intp index) {
    // Linear probing: the mask wraps the slot because the size is a power of two, and the loop
    // ends because grow keeps at least half of the slots empty.
    for (uint64_t slot = place(address);; slot = (slot + 1) & (addresses_.size() - 1)) {
      if (codes_[slot] < 0) {
        const npy_intp fresh = static_cast<npy_intp>(firsts_.size());
        addresses_[slot] = address;
        codes_[slot] = fresh;
        firsts_.push_back(index);
        // With 1024 slots, the 513th distinct address triggers the growth. The slot is stale
        // afterwards, so the code is returned from fresh.
        if (2 * firsts_.size() > addresses_.size()) grow();
        return fresh;
      }
      if (addresses_[slot] == address) return codes_[slot];
    }
  }
  const std::vector<npy_intp>& firsts() const { return firsts_; }

 private:
  // Drops the low four bits, which alignment leaves mostly alike, and mixes the rest upwards by
  // the multiplication. The top bits_ bits are kept, so with bits_ = 10 the slot is below 1024.
  uint64_t place(uintptr_t address) const {
    return ((static_cast<uint64_t>(address) >> 4) * 0x9E3779B97F4A7C15ULL) >> (64 - bits_);
  }
  // Reinserts each entry, since its slot depends on bits_, which must therefore be raised before
  // place is called. Codes move unchanged, so those already returned stay valid. The addresses are
  // known to be distinct, so probing only looks for an empty slot.
  void grow() {
    std::vector<uintptr_t> addresses = std::move(addresses_);
    std::vector<npy_intp> codes = std::move(codes_);
    ++bits_;
    addresses_.assign(uint64_t{1} << bits_, 0);
    codes_.assign(uint64_t{1} << bits_, -1);
    for (uint64_t i = 0; i < addresses.size(); ++i) {
      if (codes[i] < 0) continue;
      uint64_t slot = place(addresses[i]);
      while (codes_[slot] >= 0) slot = (slot + 1) & (addresses_.size() - 1);
      addresses_[slot] = addresses[i];
      codes_[slot] = codes[i];
    }
  }
  // The length of addresses_ and codes_ must always be 2 to the power bits_: place relies on it to
  // stay in range.
  unsigned bits_ = 10;
  std::vector<uintptr_t> addresses_ = std::vector<uintptr_t>(uint64_t{1} << 10, 0);
  std::vector<npy_intp> codes_ = std::vector<npy_intp>(uint64_t{1} << 10, -1);
  std::vector<npy_intp> firsts_;
};

// Takes no references to the elements: an address stands for one object only while that object
// lives, and the loop runs no Python code that could free one.
PyObject* object_codes(const Args& args) {
  PyObject* given = args["values"];
  auto* values = reinterpret_cast<PyArrayObject*>(given);
  if (!PyArray_Check(given) || PyArray_TYPE(values) != NPY_OBJECT || PyArray_NDIM(values) != 1) {
    py::raise(PyExc_ValueError, "values must be a 1-D object array");
  }
  npy_intp length = PyArray_DIM(values, 0);
  py::Ref codes = py::Ref::check(PyArray_SimpleNew(1, &length, NPY_INTP));
  auto* out = static_cast<npy_intp*>(PyArray_DATA(as_array(codes)));
  const auto* cells = static_cast<const char*>(PyArray_DATA(values));
  const npy_intp stride = PyArray_STRIDE(values, 0);
  IdentityCodes table;
  for (npy_intp i = 0; i < length; ++i) {
    PyObject* element = nullptr;
    // Copying the pointer out by bytes works for any stride, including a negative one, and for
    // unaligned elements.
    std::memcpy(&element, cells + i * stride, sizeof element);
    out[i] = table.code(reinterpret_cast<uintptr_t>(element), i);
  }
  // The number of distinct objects is known only after the loop, so this array is allocated last.
  // An empty input gives two empty arrays.
  npy_intp distinct = static_cast<npy_intp>(table.firsts().size());
  py::Ref firsts = py::Ref::check(PyArray_SimpleNew(1, &distinct, NPY_INTP));
  if (distinct > 0) {
    std::memcpy(PyArray_DATA(as_array(firsts)), table.firsts().data(), table.firsts().size() * sizeof(npy_intp));
  }
  // PyTuple_Pack takes its own references, so both Refs still drop theirs on return.
  return py::Ref::check(PyTuple_Pack(2, codes.get(), firsts.get())).release();
}

constexpr Signature<2> kMaskedObjects{"masked_objects", {"values", "mask"}, 2,
    "masked_objects(values, mask)\n--\n\n"
    "A new 1-D object array: the elements of the 1-D object array with None where the boolean mask "
    "(of the same length) is True, in one pass."};

PyObject* masked_objects(const Args& args) {
  PyObject* given = args["values"];
  PyObject* given_mask = args["mask"];
  auto* values = reinterpret_cast<PyArrayObject*>(given);
  auto* mask = reinterpret_cast<PyArrayObject*>(given_mask);
  if (!PyArray_Check(given) || PyArray_TYPE(values) != NPY_OBJECT || PyArray_NDIM(values) != 1) {
    py::raise(PyExc_ValueError, "values must be a 1-D object array");
  }
  // The mask may have any stride, unlike the one in masked_image, because the loop below steps by
  // mask_stride.
  if (!PyArray_Check(given_mask) || PyArray_TYPE(mask) != NPY_BOOL || PyArray_NDIM(mask) != 1 ||
      PyArray_DIM(mask, 0) != PyArray_DIM(values, 0)) {
    py::raise(PyExc_ValueError, "mask must be a 1-D boolean array of the values' length");
  }
  npy_intp length = PyArray_DIM(values, 0);
  py::Ref out = py::Ref::check(PyArray_SimpleNew(1, &length, NPY_OBJECT));
  auto* cells = static_cast<PyObject**>(PyArray_DATA(as_array(out)));
  const auto* in = static_cast<const char*>(PyArray_DATA(values));
  const auto* masked = static_cast<const char*>(PyArray_DATA(mask));
  const npy_intp stride = PyArray_STRIDE(values, 0), mask_stride = PyArray_STRIDE(mask, 0);
  for (npy_intp i = 0; i < length; ++i) {
    PyObject* element = nullptr;
    std::memcpy(&element, in + i * stride, sizeof element);
    if (masked[i * mask_stride] != 0 || element == nullptr) element = Py_None;  // NULL: an unfilled element
    // NumPy fills a new object array with NULL, so this plain store drops no earlier reference.
    // The new array owns the reference taken here, and if an element is masked the source still
    // keeps its own.
    cells[i] = Py_NewRef(element);
  }
  return out.release();
}

PyMethodDef kAmputateMethods[] = {
    method<kTable, amputate_table>(), method<kColumns, amputate_columns>(), method<kMaskedImage, masked_image>(),
    method<kObjectCodes, object_codes>(), method<kMaskedObjects, masked_objects>(), {nullptr, nullptr, 0, nullptr}};

}  // namespace

// The table has static storage because Python's function objects keep pointers to their entries;
// the null entry marks its end.
PyMethodDef* amputate_methods() { return kAmputateMethods; }

}  // namespace lacuna::kit
