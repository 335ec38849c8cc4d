// The runs entries of lacuna_kit._native: arguments read and checked so that no index leaves its
// array, the work with the thread state detached and open to Ctrl-C, the results as new arrays.
#include "kit/series_calls.hpp"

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
  auto* a = reinterpret_cast<PyArrayObject*>(obj);
  if (!PyArray_Check(obj) || PyArray_TYPE(a) != NPY_BOOL || PyArray_NDIM(a) != 2 || !PyArray_IS_C_CONTIGUOUS(a)) {
    py::raise(PyExc_ValueError, std::string(name) + " must be a C-contiguous 2-D boolean array");
  }
  if (steps == 0 || static_cast<uint64_t>(PyArray_DIM(a, 0)) % steps != 0) {
    py::raise(PyExc_ValueError, std::string(name) + " must have whole samples of `steps` rows (steps >= 1)");
  }
  return a;
}

struct RunsCall {
  uint64_t seed;
  PyArrayObject* present;
  SeriesChunk chunk;
  py::Ref features_array;
  std::span<const uint64_t> features;
  uint64_t run_length;
};

RunsCall read_runs_call(const Args& args, uint64_t first) {
  RunsCall c;
  c.seed = read_u64(args["seed"], "seed");
  const uint64_t steps = read_u64(args["steps"], "steps");
  c.present = read_cells(args["present"], steps, "present");
  const auto rows = static_cast<uint64_t>(PyArray_DIM(c.present, 0));
  const auto cols = static_cast<uint64_t>(PyArray_DIM(c.present, 1));
  c.chunk = {static_cast<const uint8_t*>(PyArray_DATA(c.present)), rows / steps, steps, cols, first};
  c.features_array = py::convert("features", [&] {
    return py::Ref::check(PyArray_FROM_OTF(args["features"], NPY_UINT64, NPY_ARRAY_IN_ARRAY | NPY_ARRAY_FORCECAST));
  });
  if (PyArray_NDIM(as_array(c.features_array)) != 1) py::raise(PyExc_ValueError, "features must be one-dimensional");
  c.features = span_of<uint64_t>(c.features_array);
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

constexpr Signature<6> kSeriesRuns{"series_runs", {"seed", "present", "steps", "features", "run_length", "target"}, 6,
    "series_runs(seed, present, steps, features, run_length, target)\n--\n\n"
    "Runs of run_length steps over the listed features (ascending columns) of a boolean present array of "
    "samples * steps rows: the smallest min(target // run_length, capacity) slots by (key, feature, item), "
    "placed by selection sampling, and the short run of target % run_length when every run fits. A SeriesRuns "
    "(mask, runs, capacity, short_placed)."};

PyObject* series_runs(const Args& args) {
  const RunsCall c = read_runs_call(args, 0);
  const uint64_t target = read_u64(args["target"], "target");
  py::Ref mask = new_mask(CellGrid{nullptr, 0, 0, c.chunk.samples * c.chunk.steps, c.chunk.cols});
  uint8_t* cells = mask_cells(mask);
  const RunsDone done = py::interruptible(
      [&] { return lacuna::series_runs(c.seed, c.chunk, c.features, c.run_length, target, cells); });
  return result(Result::kSeriesRuns, std::move(mask), number(done.runs_placed), number(done.capacity),
                truth(done.short_placed));
}

PyMethodDef kSeriesMethods[] = {method<kSeriesRuns, series_runs>(), {nullptr, nullptr, 0, nullptr}};

}  // namespace

PyMethodDef* series_methods() { return kSeriesMethods; }

}  // namespace lacuna::kit
