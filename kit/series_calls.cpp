// The runs entries of lacuna_kit._native: arguments read and checked so that no index leaves its
// array, the work with the thread state detached and open to Ctrl-C, the results as new arrays.
#include "kit/series_calls.hpp"

#include <cstring>
#include <string>
#include <vector>

#include "binding/args.hpp"
#include "binding/detached.hpp"
#include "binding/errors.hpp"
#include "binding/numpy_api.hpp"
#include "core/generators/series.hpp"
#include "kit/convert.hpp"
#include "kit/entry.hpp"
#include "kit/results.hpp"

namespace lacuna::kit {
namespace {

// A boolean cells x columns array, C-contiguous, whose rows are whole samples of `steps` steps.
PyArrayObject* read_cells(PyObject* obj, uint64_t steps, const char* name) {
  // Only a pointer cast; nothing is read through it until PyArray_Check, the first test below, has
  // passed.
  auto* a = reinterpret_cast<PyArrayObject*>(obj);
  // Contiguity lets the callers hand the data on as one plain pointer, with cells found by row and
  // column count alone.
  if (!PyArray_Check(obj) || PyArray_TYPE(a) != NPY_BOOL || PyArray_NDIM(a) != 2 || !PyArray_IS_C_CONTIGUOUS(a)) {
    py::raise(PyExc_ValueError, std::string(name) + " must be a C-contiguous 2-D boolean array");
  }
  // The zero test has to come first, or the remainder would divide by zero. With steps = 4, 12
  // rows are 3 samples and 10 rows are refused; 0 rows pass as no samples.
  if (steps == 0 || static_cast<uint64_t>(PyArray_DIM(a, 0)) % steps != 0) {
    py::raise(PyExc_ValueError, std::string(name) + " must have whole samples of `steps` rows (steps >= 1)");
  }
  // The same object as obj, with no reference added, so the caller's arguments have to keep it
  // alive.
  return a;
}

// The checked arguments the entries share. chunk points into the data of present, which is
// borrowed from the arguments, and features views the buffer owned by features_array, so that Ref
// has to stay for as long as the span is used.
struct RunsCall {
  uint64_t seed;
  PyArrayObject* present;
  SeriesChunk chunk;
  py::Ref features_array;
  std::span<const uint64_t> features;
  uint64_t run_length;
};

// Reads and checks what all the runs entries have in common. `first` is the number of the block's
// first sample within the whole table: 0 when present is the whole table, first_sample for the
// entries that work on blocks.
RunsCall read_runs_call(const Args& args, uint64_t first) {
  RunsCall c;
  c.seed = read_u64(args["seed"], "seed");
  const uint64_t steps = read_u64(args["steps"], "steps");
  c.present = read_cells(args["present"], steps, "present");
  const auto rows = static_cast<uint64_t>(PyArray_DIM(c.present, 0));
  const auto cols = static_cast<uint64_t>(PyArray_DIM(c.present, 1));
  // read_cells has already refused steps = 0 and partial samples, so this division is exact.
  c.chunk = {static_cast<const uint8_t*>(PyArray_DATA(c.present)), rows / steps, steps, cols, first};
  // Accepts whatever NumPy can cast to uint64, so the array may be a converted copy. A negative
  // int64 such as -1 wraps to a huge value and is then refused by the column check below.
  c.features_array = py::convert("features", [&] {
    return py::Ref::check(PyArray_FROM_OTF(args["features"], NPY_UINT64, NPY_ARRAY_IN_ARRAY | NPY_ARRAY_FORCECAST));
  });
  if (PyArray_NDIM(as_array(c.features_array)) != 1) py::raise(PyExc_ValueError, "features must be one-dimensional");
  c.features = span_of<uint64_t>(c.features_array);
  // Requiring each entry to exceed the one before gives both order and distinctness. With 6
  // columns, {0, 2, 5} passes, while {2, 2}, {5, 2} and {0, 6} are refused; an empty list passes.
  for (size_t i = 0; i < c.features.size(); ++i) {
    if (c.features[i] >= cols || (i > 0 && c.features[i] <= c.features[i - 1])) {
      py::raise(PyExc_ValueError, "features must be ascending, distinct columns of present");
    }
  }
  c.run_length = read_u64(args["run_length"], "run_length");
  if (c.run_length == 0) py::raise(PyExc_ValueError, "run_length must be at least 1");
  if ((first + c.chunk.samples) * steps >= kSeriesSecondValue) py::raise(PyExc_ValueError, "too many cells per feature");
  return c;
}

// For example, target = 17 with run_length = 5 asks for 3 full runs and a short run of 2; a
// capacity of 2 would place 2 full runs and no short one.
constexpr Signature<6> kSeriesRuns{"series_runs", {"seed", "present", "steps", "features", "run_length", "target"}, 6,
    "series_runs(seed, present, steps, features, run_length, target)\n--\n\n"
    "Runs of run_length steps over the listed features (ascending columns) of a boolean present array of "
    "samples * steps rows: the smallest min(target // run_length, capacity) slots by (key, feature, item), "
    "placed by selection sampling, and the short run of target % run_length when every run fits. A SeriesRuns "
    "(mask, runs, capacity, short_placed)."};

// series_runs; with `given` (the values), series_runs_values.
PyObject* runs_of(const Args& args, PyObject* given) {
  const RunsCall c = read_runs_call(args, 0);
  // Stays null for plain series_runs, as does `written` below, so the one core call serves both
  // entries.
  const double* values = nullptr;
  py::Ref amputated;
  if (given != nullptr) {
    auto* a = reinterpret_cast<PyArrayObject*>(given);
    // The doubles are read through a raw pointer, so alignment and native byte order matter here,
    // which they don't for one-byte booleans. The dimension count is tested before the dimensions
    // are read, and equal shapes let one cell position serve present, mask and values.
    if (!PyArray_Check(given) || PyArray_TYPE(a) != NPY_DOUBLE || PyArray_NDIM(a) != 2 || !PyArray_IS_C_CONTIGUOUS(a) ||
        !PyArray_ISALIGNED(a) || !PyArray_ISNOTSWAPPED(a) || PyArray_DIM(a, 0) != PyArray_DIM(c.present, 0) ||
        PyArray_DIM(a, 1) != PyArray_DIM(c.present, 1)) {
      py::raise(PyExc_ValueError, "values must be a C-contiguous, aligned float64 array of present's shape");
    }
    values = static_cast<const double*>(PyArray_DATA(a));
    // The new array's memory is uninitialised: the core call has to write every cell, not just the
    // NaNs.
    amputated = py::Ref::check(PyArray_EMPTY(2, PyArray_DIMS(a), NPY_DOUBLE, 0));
  }
  const uint64_t target = read_u64(args["target"], "target");
  // The grid carries only the shape; samples * steps is again the row count of present.
  py::Ref mask = new_mask(CellGrid{nullptr, 0, 0, c.chunk.samples * c.chunk.steps, c.chunk.cols});
  // Raw pointers are taken while the thread state is still attached, so that the work below
  // touches no Python object.
  uint8_t* cells = mask_cells(mask);
  double* written = given != nullptr ? static_cast<double*>(PyArray_DATA(as_array(amputated))) : nullptr;
  const RunsDone done = py::interruptible([&] {
    return lacuna::series_runs(c.seed, c.chunk, c.features, c.run_length, target, cells, values, written);
  });
  // The four items follow the field order of SeriesRuns; new_result faults on any other count.
  // Moving the mask hands over its reference, not its cells.
  py::Ref outcome = py::Ref::check(result(Result::kSeriesRuns, std::move(mask), number(done.runs_placed),
                                          number(done.capacity), truth(done.short_placed)));
  if (given == nullptr) return outcome.release();
  // The N format takes over both references, hence the releases; O would add its own and leak
  // these.
  return Py_BuildValue("(NN)", outcome.release(), amputated.release());
}

PyObject* series_runs(const Args& args) { return runs_of(args, nullptr); }

constexpr Signature<7> kSeriesRunsValues{"series_runs_values",
    {"seed", "present", "values", "steps", "features", "run_length", "target"}, 7,
    "series_runs_values(seed, present, values, steps, features, run_length, target)\n--\n\n"
    "series_runs, and the amputated values: a tuple (SeriesRuns, result), result a new C-ordered float64 "
    "array of the values (C-contiguous float64, present's shape) with NaN in the mask's cells and every "
    "other cell's bits as they are, written chunk by chunk as the runs are placed."};

// A non-null `given` is what selects the path with values in runs_of.
PyObject* series_runs_values(const Args& args) { return runs_of(args, args["values"]); }

// The stages on a block of whole samples (first_sample its first sample), for a table split
// into blocks: each gives what the whole table's run gives for these samples.
constexpr Signature<6> kRunSlotKeys{"run_slot_keys",
    {"seed", "present", "steps", "first_sample", "features", "run_length"}, 6,
    "run_slot_keys(seed, present, steps, first_sample, features, run_length)\n--\n\n"
    "The keys of the block's slots (uint64), sample by sample, then feature by feature, then by item."};

// The order of the keys is the only link back to their slots, as no feature or item comes with
// them.
PyObject* run_slot_keys(const Args& args) {
  const RunsCall c = read_runs_call(args, read_u64(args["first_sample"], "first_sample"));
  // The core function is qualified because the entry here has the same name. It fills a plain
  // vector while detached; the NumPy array is made only afterwards, with the thread state attached
  // again.
  std::vector<uint64_t> keys =
      py::interruptible([&] { return lacuna::run_slot_keys(c.seed, c.chunk, c.features, c.run_length); });
  return new_vector(keys, NPY_UINT64).release();
}

constexpr Signature<7> kRunTies{"run_ties",
    {"seed", "present", "steps", "first_sample", "features", "run_length", "key"}, 7,
    "run_ties(seed, present, steps, first_sample, features, run_length, key)\n--\n\n"
    "The block's slots keyed `key`: a uint64 array of (feature, item) pairs, n x 2."};

// Computes the block's keys afresh and keeps the slots whose key equals `key`. Slots that share a
// key are told apart by feature, then item, the order in which place_runs applies its cut.
PyObject* run_ties(const Args& args) {
  const RunsCall c = read_runs_call(args, read_u64(args["first_sample"], "first_sample"));
  const uint64_t key = read_u64(args["key"], "key");
  std::vector<uint64_t> pairs = py::interruptible([&] {
    std::vector<uint64_t> keys = lacuna::run_slot_keys(c.seed, c.chunk, c.features, c.run_length);
    std::vector<uint64_t> out;
    for (const SeriesPick& p : run_slots_keyed(c.chunk, c.features, c.run_length, keys, key)) {
      out.push_back(p.feature);
      out.push_back(p.item);
    }
    return out;
  });
  py::Ref flat = new_vector(pairs, NPY_UINT64);
  // Three tied slots give six numbers and a 3 x 2 array; no ties give 0 x 2, still
  // two-dimensional.
  npy_intp dims[2] = {static_cast<npy_intp>(pairs.size() / 2), 2};
  PyArray_Dims shape{dims, 2};
  // Returns a new reference; if it is a view, it keeps the flat array alive after the Ref here
  // lets go.
  return PyArray_Newshape(as_array(flat), &shape, NPY_CORDER);
}

constexpr Signature<9> kPlaceRuns{"place_runs",
    {"seed", "present", "steps", "first_sample", "features", "run_length", "cut_key", "cut_feature", "cut_item"}, 9,
    "place_runs(seed, present, steps, first_sample, features, run_length, cut_key, cut_feature, cut_item)\n--\n\n"
    "The block's mask of the runs of the slots ordered by (key, feature, item) up to the cut."};

// Keys aren't passed in but computed again from the seed, block, features and run_length, so these
// have to match the values used when the cut was chosen.
PyObject* place_runs(const Args& args) {
  const RunsCall c = read_runs_call(args, read_u64(args["first_sample"], "first_sample"));
  // The cut is compared as a triple: with (50, 2, 7), slot (49, 9, 9) comes before it and (50, 2,
  // 8) after it.
  const SlotCut cut{true, {read_u64(args["cut_key"], "cut_key"), read_u64(args["cut_feature"], "cut_feature"),
                           read_u64(args["cut_item"], "cut_item")}};
  py::Ref mask = new_mask(CellGrid{nullptr, 0, 0, c.chunk.samples * c.chunk.steps, c.chunk.cols});
  uint8_t* cells = mask_cells(mask);
  py::interruptible([&] {
    std::vector<uint64_t> keys = lacuna::run_slot_keys(c.seed, c.chunk, c.features, c.run_length);
    lacuna::place_runs(c.seed, c.chunk, c.features, c.run_length, keys, cut, cells);
  });
  return mask.release();
}

constexpr Signature<8> kShortRunPlace{"short_run_place",
    {"seed", "present", "mask", "steps", "first_sample", "features", "run_length", "length"}, 8,
    "short_run_place(seed, present, mask, steps, first_sample, features, run_length, length)\n--\n\n"
    "The block's free place (present, not in mask) for a run of `length` cells with the smallest (third "
    "value, feature, item), as that tuple; None when there is none."};

PyObject* short_run_place(const Args& args) {
  const RunsCall c = read_runs_call(args, read_u64(args["first_sample"], "first_sample"));
  // Read with the steps of present, then held to its shape, so that a cell's position in one array
  // is the same cell in the other.
  PyArrayObject* mask = read_cells(args["mask"], c.chunk.steps, "mask");
  if (PyArray_DIM(mask, 0) != PyArray_DIM(c.present, 0) || PyArray_DIM(mask, 1) != PyArray_DIM(c.present, 1)) {
    py::raise(PyExc_ValueError, "mask must have the shape of present");
  }
  const uint64_t length = read_u64(args["length"], "length");
  if (length == 0) py::raise(PyExc_ValueError, "length must be at least 1");
  const auto* cells = static_cast<const uint8_t*>(PyArray_DATA(mask));
  const SeriesPick pick =
      py::interruptible([&] { return lacuna::short_run_place(c.seed, c.chunk, c.features, length, cells); });
  // An item of UINT64_MAX is the core's sign that no place was found.
  if (pick.item == UINT64_MAX) Py_RETURN_NONE;
  // K reads an unsigned long long from the variable arguments, where nothing converts the type,
  // hence the casts. The first entry is the place's third value, so a caller can compare the
  // tuples of several blocks and keep the smallest.
  return Py_BuildValue("(KKK)", static_cast<unsigned long long>(pick.key),
                       static_cast<unsigned long long>(pick.feature), static_cast<unsigned long long>(pick.item));
}

// Each entry ties a signature to its function, so a new function needs both here, before the null
// entry that ends the table.
PyMethodDef kSeriesMethods[] = {method<kSeriesRuns, series_runs>(), method<kSeriesRunsValues, series_runs_values>(),
                                method<kRunSlotKeys, run_slot_keys>(), method<kRunTies, run_ties>(),
                                method<kPlaceRuns, place_runs>(),
                                method<kShortRunPlace, short_run_place>(), {nullptr, nullptr, 0, nullptr}};

}  // namespace

// Points at static storage, which has to outlive the function objects made from it, as CPython
// keeps pointers to the entries.
PyMethodDef* series_methods() { return kSeriesMethods; }

}  // namespace lacuna::kit
