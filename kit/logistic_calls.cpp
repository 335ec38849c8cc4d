// The LOGISTIC entries of lacuna_kit._native: arguments read and checked so that no index leaves
// its array, the work with the thread state detached and open to Ctrl-C, the results as new
// arrays.
#include "kit/logistic_calls.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "binding/args.hpp"
#include "binding/detached.hpp"
#include "binding/errors.hpp"
#include "binding/numpy_api.hpp"
#include "core/cancel.hpp"
#include "core/kernels/exact_sum.hpp"
#include "core/kernels/logit.hpp"
#include "core/generators/logistic.hpp"
#include "core/generators/mcar.hpp"
#include "core/forms/amputate.hpp"
#include "kit/convert.hpp"
#include "kit/entry.hpp"
#include "kit/results.hpp"

namespace lacuna::kit {
namespace {

// A 1-D array of the element type (a copy when needed) with `length` entries (any length when
// `length` is negative).
py::Ref read_entries(PyObject* obj, int type, int64_t length, std::string_view name, std::string_view per) {
  // Lists and other element types are converted here, whereas read_vector insists on the exact
  // element type. The result may be the caller's own array, so it is only read from.
  py::Ref array = py::convert(name, [&] {
    return py::Ref::check(PyArray_FROM_OTF(obj, type, NPY_ARRAY_IN_ARRAY | NPY_ARRAY_FORCECAST));
  });
  if (PyArray_NDIM(as_array(array)) != 1) py::raise(PyExc_ValueError, std::string(name) + " must be one-dimensional");
  // The length is signed so that -1 can stand for any length; key_logits and the listed columns of
  // logistic_keys use that.
  if (length >= 0 && PyArray_SIZE(as_array(array)) != length) {
    py::raise(PyExc_ValueError, std::string(name) + " must have one entry per " + std::string(per) + " (" +
                                    std::to_string(length) + "), not " + std::to_string(PyArray_SIZE(as_array(array))));
  }
  return array;
}

template <class T>
py::Ref vector_of(std::span<const T> values, int type) {
  npy_intp n = static_cast<npy_intp>(values.size());
  py::Ref out = py::Ref::check(PyArray_ZEROS(1, &n, type, 0));
  // T must have the size of one element of `type`, because the bytes are copied without
  // conversion. An empty span may hold a null pointer, which memcpy must not be given even for
  // zero bytes.
  if (!values.empty()) std::memcpy(PyArray_DATA(as_array(out)), values.data(), values.size() * sizeof(T));
  return out;
}

template <class T>
py::Ref vector_of(const std::vector<T>& values, int type) {
  // Template deduction does not turn a vector into a span, so this overload does it by hand.
  return vector_of(std::span<const T>(values), type);
}

Shape read_shape(PyObject* obj) {
  // The match is exact, so "right" in lower case is refused.
  std::string name = py::convert("shape", [&] { return py::to_text(obj); });
  if (name == "RIGHT") return Shape::kRight;
  if (name == "LEFT") return Shape::kLeft;
  if (name == "MID") return Shape::kMid;
  if (name == "TAIL") return Shape::kTail;
  py::raise(PyExc_ValueError, "shape must be \"RIGHT\", \"LEFT\", \"MID\" or \"TAIL\", not \"" + name + "\"");
}

// The protected column of each row (entries below cols), or nothing.
py::Ref read_protected(const Args& args, const CellGrid& grid) {
  // The null reference becomes an empty span in span_of, and an empty span means that no row
  // protects a column. None counts as not given.
  if (!args.given("protected")) return {};
  py::Ref array = read_entries(args["protected"], NPY_UINT64, static_cast<int64_t>(grid.rows), "protected", "row");
  for (uint64_t c : span_of<uint64_t>(array)) {
    // The entries are unsigned, so one comparison bounds them: a -1 that was cast to uint64
    // arrives as 2**64 - 1 and is refused here too.
    if (c >= grid.cols) py::raise(PyExc_ValueError, "protected holds a column beyond the image's columns");
  }
  return array;
}

// The body looks its arguments up by these strings, so a parameter renamed here must be renamed
// there as well. The 6 makes image through seed required; the last three may be null in the body.
constexpr Signature<9> kLogistic{"logistic_columns",
    {"image", "score_of", "picks", "shape", "strength", "seed", "scores", "protected", "nan_last"}, 6,
    "logistic_columns(image, score_of, picks, shape, strength, seed, scores=None, protected=None, "
    "nan_last=False)\n--\n\n"
    "Each column j with score_of[j] >= 0 loses its picks[j] candidates with the largest LOGISTIC keys: a "
    "LogisticOutcome (mask, removed, candidates, constant, means, sds)."};

PyObject* logistic_columns(const Args& args) {
  Image image = read_image(args["image"]);
  const uint64_t rows = image.grid.rows, cols = image.grid.cols;
  py::Ref score_of = read_entries(args["score_of"], NPY_INT64, static_cast<int64_t>(cols), "score_of", "column");
  py::Ref picks = read_entries(args["picks"], NPY_UINT64, static_cast<int64_t>(cols), "picks", "column");
  // The request only borrows: its grids and spans point into arrays owned by the local references
  // image, score_of, picks, scores and protected_array. These must stay in scope until the
  // detached work has returned.
  LogisticRequest request;
  request.image = image.grid;
  request.shape = read_shape(args["shape"]);
  request.strength = read_double(args["strength"], "strength");
  // The finiteness test is needed besides the sign test, because NaN < 0 is false and NaN would
  // pass.
  if (!std::isfinite(request.strength) || request.strength < 0) {
    py::raise(PyExc_ValueError, "strength must be a finite number >= 0, not " + std::to_string(request.strength));
  }
  request.seed = read_u64(args["seed"], "seed");
  std::optional<Image> scores;
  if (args.given("scores")) {
    // read_image words its own errors for "image", hence the wrapper that carries the name of this
    // argument.
    scores = py::convert("scores", [&] { return read_image(args["scores"]); });
    if (scores->grid.rows != rows) {
      py::raise(PyExc_ValueError, "scores must have the image's rows (" + std::to_string(rows) + "), not " +
                                      std::to_string(scores->grid.rows));
    }
    request.scores = scores->grid;
  }
  // Image columns and score columns share one numbering. With 5 image columns and 2 score columns
  // the limit is 7: 0 to 4 name image columns, 5 and 6 name columns 0 and 1 of scores, and -1
  // leaves the column whole.
  const int64_t limit = static_cast<int64_t>(cols + (scores ? scores->grid.cols : 0));
  std::span<const int64_t> from = span_of<int64_t>(score_of);
  for (uint64_t j = 0; j < cols; ++j) {
    if (from[j] < -1 || from[j] >= limit) {
      py::raise(PyExc_ValueError, "score_of[" + std::to_string(j) + "] is " + std::to_string(from[j]) +
                                      ": it must be -1 (the column loses nothing), a column of the image (0 to " +
                                      std::to_string(cols) + " - 1) or cols + a column of scores (below " +
                                      std::to_string(limit) + ")");
    }
  }
  request.score_of = from;
  request.picks = span_of<uint64_t>(picks);
  py::Ref protected_array = read_protected(args, image.grid);
  request.protected_columns = span_of<uint64_t>(protected_array);
  request.nan_last = read_flag(args["nan_last"]);
  // The mask is made while the thread state is still held, since creating a Python object needs
  // it. The detached work then writes plain bytes through mask_cells.
  py::Ref mask = new_mask(image.grid);
  // The qualified name is needed, as the bare one would mean this entry itself. When the work ends
  // in an exception, the local references drop the partly filled mask and the caller never
  // receives it.
  LogisticOutcome outcome = py::interruptible([&] { return lacuna::logistic_columns(request, mask_cells(mask)); });
  // One byte per column matches the element size of NPY_BOOL, which vector_of relies on.
  std::vector<uint8_t> constant = outcome.constant;
  // The values go in the order of the fields listed in the docstring: mask, removed, candidates,
  // constant, means, sds.
  return result(Result::kLogisticOutcome, std::move(mask), vector_of(outcome.removed, NPY_UINT64),
                vector_of(outcome.candidates, NPY_UINT64), vector_of(constant, NPY_BOOL),
                vector_of(outcome.means, NPY_DOUBLE), vector_of(outcome.sds, NPY_DOUBLE));
}

// ---- exact sums ----------------------------------------------------------------------------

ExactSum read_state(PyObject* obj, std::string_view name) {
  // The length is checked first, and the content after it: an array with the right number of slots
  // is still refused when from_state returns nothing.
  py::Ref array = read_entries(obj, NPY_INT64, static_cast<int64_t>(ExactSum::kStateSize), name, "slot of a state");
  std::optional<ExactSum> sum = ExactSum::from_state(span_of<int64_t>(array));
  if (!sum) py::raise(PyExc_ValueError, std::string(name) + " is not a state of exact_sum");
  return *sum;
}

py::Ref state_of(const ExactSum& sum) {
  // The state is kept in a named local so that the span has storage to point to until vector_of
  // has copied it.
  const ExactSum::State state = sum.state();
  return vector_of(std::span<const int64_t>(state), NPY_INT64);
}

constexpr Signature<4> kExactSum{"exact_sum", {"values", "where", "center", "state"}, 1,
    "exact_sum(values, where=None, center=None, state=None)\n--\n\n"
    "The state (an int64 array) of the exact sum of the values (their squared deviations from center when "
    "given) where `where` is True, continuing `state`; NaN values are skipped."};

// Adds the values to one ExactSum chunk by chunk and returns its state as an array. A long series
// can thus be summed in pieces, each call passing the previous result as `state`; without one the
// sum starts empty.
PyObject* exact_sum(const Args& args) {
  PyObject* obj = args["values"];
  if (!PyArray_Check(obj) || PyArray_TYPE(reinterpret_cast<PyArrayObject*>(obj)) != NPY_DOUBLE) {
    py::raise(PyExc_TypeError, "values must be a float64 ndarray");
  }
  // Read where it lies (any stride), unless misaligned or byte-swapped.
  py::Ref values = py::Ref::check(PyArray_FROM_OTF(obj, NPY_DOUBLE, NPY_ARRAY_ALIGNED | NPY_ARRAY_NOTSWAPPED));
  PyArrayObject* a = as_array(values);
  if (PyArray_NDIM(a) != 1) py::raise(PyExc_ValueError, "values must be one-dimensional");
  const uint64_t n = static_cast<uint64_t>(PyArray_DIM(a, 0));
  // The stride is in bytes and may be negative. For a reversed view it is -8, and the data pointer
  // already stands at the view's first element.
  const npy_intp stride = PyArray_STRIDE(a, 0);
  const char* base = static_cast<const char*>(PyArray_DATA(a));
  py::Ref where;
  if (args.given("where")) where = read_entries(args["where"], NPY_BOOL, static_cast<int64_t>(n), "where", "value");
  std::optional<double> center;
  if (args.given("center")) center = read_double(args["center"], "center");
  ExactSum sum = args.given("state") ? read_state(args["state"], "state") : ExactSum();
  // Null means that no `where` was given and every value takes part, which the loop tests once per
  // chunk and not once per value.
  const uint8_t* keep = where ? span_of<uint8_t>(where).data() : nullptr;
  py::interruptible([&] {
    // Chunks bound the work between two polls for cancellation. For n = 100000 the chunks start at
    // 0 and 65536 and hold 65536 and 34464 values.
    constexpr uint64_t kChunk = uint64_t{1} << 16;
    for (uint64_t first = 0; first < n; first += kChunk) {
      cancel::poll();
      const uint64_t count = std::min(n, first + kChunk) - first;
      // The index is made signed before the multiplication, so that a negative stride walks
      // backwards through memory.
      const char* at = base + static_cast<npy_intp>(first) * stride;
      auto value = [&](uint64_t i) {
        double x;
        // The address is computed in bytes, so unlike read_image this needs no stride that is a
        // multiple of 8.
        std::memcpy(&x, at + static_cast<npy_intp>(i) * stride, sizeof x);
        return x;
      };
      auto all = [](uint64_t) { return true; };
      // `at` has been moved to the start of the chunk but `keep` has not, so only this lambda adds
      // `first` to the index.
      auto kept = [&](uint64_t i) { return keep[first + i] != 0; };
      const double c = center.value_or(0.0);
      // Each square is an ordinary rounded double, and the exactness concerns adding them up. With
      // center 2 the values 1, 2 and 4 contribute 1, 0 and 4. A NaN value stays NaN through the
      // square and is skipped like any other.
      auto square = [&](uint64_t i) { return (value(i) - c) * (value(i) - c); };
      if (keep == nullptr) {
        // Each lambda has its own type, so each of the four calls gets its own instance of
        // add_each, with no test of center or `where` inside its loop.
        center ? sum.add_each(count, all, square) : sum.add_each(count, all, value);
      } else {
        center ? sum.add_each(count, kept, square) : sum.add_each(count, kept, value);
      }
    }
  });
  // The reference passes to Python here; without release() the local would drop it on return.
  return state_of(sum).release();
}

constexpr Signature<2> kExactSumMerge{"exact_sum_merge", {"a", "b"}, 2,
    "exact_sum_merge(a, b)\n--\n\nThe state of the exact sum of the values of both states."};

PyObject* exact_sum_merge(const Args& args) {
  ExactSum a = read_state(args["a"], "a");
  // Both states were read into native sums, so the merge changes the local one and leaves the
  // caller's two arrays as they were.
  a.merge(read_state(args["b"], "b"));
  return state_of(a).release();
}

constexpr Signature<1> kExactSumValue{"exact_sum_value", {"state"}, 1,
    "exact_sum_value(state)\n--\n\nThe exactly rounded sum of a state (round half to even)."};

PyObject* exact_sum_value(const Args& args) {
  // On failure this returns null with the Python error set, which passes on as it is.
  return PyFloat_FromDouble(read_state(args["state"], "state").value());
}

constexpr Signature<1> kExactSumCount{"exact_sum_count", {"state"}, 1,
    "exact_sum_count(state)\n--\n\nThe number of values a state has summed (NaN values not counted)."};

PyObject* exact_sum_count(const Args& args) { return number(read_state(args["state"], "state").count()).release(); }

constexpr Signature<1> kKeyLogits{"key_logits", {"keys"}, 1,
    "key_logits(keys)\n--\n\nThe logit of each 64-bit MCAR key's uniform draw, as LOGISTIC keys use it."};

PyObject* key_logits(const Args& args) {
  py::Ref keys = read_entries(args["keys"], NPY_UINT64, -1, "keys", "key");
  std::span<const uint64_t> in = span_of<uint64_t>(keys);
  npy_intp n = static_cast<npy_intp>(in.size());
  // The cells start uninitialised, so the call below has to write every one of them. Input and
  // output have the same length. An interrupted call drops the array before Python can see it.
  py::Ref out = py::Ref::check(PyArray_SimpleNew(1, &n, NPY_DOUBLE));
  std::span<double> cells(static_cast<double*>(PyArray_DATA(as_array(out))), in.size());
  py::interruptible([&] { lacuna::key_logits(in, cells); });
  return out.release();
}

// ---- LOGISTIC keys of a row block -----------------------------------------------------------

constexpr Signature<12> kLogisticKeys{"logistic_keys",
    {"block", "columns", "scores", "shape", "strength", "seed", "means", "sds", "constant", "row_offset",
     "protected", "nan_last"}, 9,
    "logistic_keys(block, columns, scores, shape, strength, seed, means, sds, constant, row_offset=0, "
    "protected=None, nan_last=False)\n--\n\n"
    "Per row of a block and listed column: the order key and MCAR key of the cell, and whether it is a "
    "candidate: a LogisticKeys (order, mcar, candidate)."};

// Computes the keys for a block of consecutive rows of a larger table without removing anything.
// The means, sds and constant flags come from the caller, and row_offset places the block in the
// table, so a cell gets the same keys however the table is cut into blocks. Columns are numbered
// as in the block, and the outputs have one column per entry of `columns`.
PyObject* logistic_keys(const Args& args) {
  Image block = read_image(args["block"]);
  const uint64_t rows = block.grid.rows, cols = block.grid.cols;
  py::Ref listed = read_entries(args["columns"], NPY_UINT64, -1, "columns", "listed column");
  std::span<const uint64_t> columns = span_of<uint64_t>(listed);
  const uint64_t width = columns.size();
  // Only the range is checked. A column listed twice simply fills two output columns.
  for (uint64_t c : columns) {
    if (c >= cols) py::raise(PyExc_ValueError, "columns holds a column beyond the block's columns");
  }
  Image scores = py::convert("scores", [&] { return read_image(args["scores"]); });
  // Scores are matched by position in the list and not by column number: with columns [4, 1],
  // column 0 of scores belongs to column 4 of the block.
  if (scores.grid.rows != rows || scores.grid.cols != width) {
    py::raise(PyExc_ValueError, "scores must have the block's rows and a column per listed column");
  }
  const Shape shape = read_shape(args["shape"]);
  const double strength = read_double(args["strength"], "strength");
  if (!std::isfinite(strength) || strength < 0) {
    py::raise(PyExc_ValueError, "strength must be a finite number >= 0, not " + std::to_string(strength));
  }
  const uint64_t seed = read_u64(args["seed"], "seed");
  py::Ref means = read_entries(args["means"], NPY_DOUBLE, static_cast<int64_t>(width), "means", "listed column");
  py::Ref sds = read_entries(args["sds"], NPY_DOUBLE, static_cast<int64_t>(width), "sds", "listed column");
  py::Ref constant = read_entries(args["constant"], NPY_BOOL, static_cast<int64_t>(width), "constant", "listed column");
  const uint64_t row_offset = args.given("row_offset") ? read_u64(args["row_offset"], "row_offset") : 0;
  // The test subtracts because row_offset + rows could itself wrap around; the loops below use
  // that sum as their end.
  if (row_offset > UINT64_MAX - rows) py::raise(PyExc_ValueError, "row_offset + rows is beyond 2**64");
  py::Ref protected_array = read_protected(args, block.grid);
  std::span<const uint64_t> protect = span_of<uint64_t>(protected_array);
  const bool nan_last = read_flag(args["nan_last"]);
  std::vector<Standardisation> z(width);
  for (uint64_t s = 0; s < width; ++s) {
    // Entry s describes the scores of listed column s, and the values are taken as given.
    // Recomputing them from the block would give every block a different scale.
    z[s] = {span_of<double>(means)[s], span_of<double>(sds)[s], span_of<uint8_t>(constant)[s] != 0};
  }
  // The outputs are C-ordered with one column per listed column, so cell (r, s) lies at r * width
  // + s.
  npy_intp dims[2] = {static_cast<npy_intp>(rows), static_cast<npy_intp>(width)};
  py::Ref order = py::Ref::check(PyArray_ZEROS(2, dims, NPY_UINT64, 0));
  py::Ref mcar = py::Ref::check(PyArray_ZEROS(2, dims, NPY_UINT64, 0));
  py::Ref candidate = py::Ref::check(PyArray_ZEROS(2, dims, NPY_BOOL, 0));
  uint64_t* order_out = static_cast<uint64_t*>(PyArray_DATA(as_array(order)));
  uint64_t* mcar_out = static_cast<uint64_t*>(PyArray_DATA(as_array(mcar)));
  uint8_t* candidate_out = static_cast<uint8_t*>(PyArray_DATA(as_array(candidate)));
  py::interruptible([&] {
    const McarKeys keys(seed);
    constexpr uint64_t kGroup = McarKeys::kGroupRows;
    uint64_t group[kGroup];
    for (uint64_t s = 0; s < width; ++s) {
      const uint64_t j = columns[s];
      // The table's rows row_offset .. row_offset + rows - 1, by whole key groups of the table.
      for (uint64_t first = row_offset / kGroup * kGroup; first < row_offset + rows; first += kGroup) {
        cancel::poll();
        // The keys depend on the seed, the column number j and the table row, not on the position
        // s, so the order of the list does not affect them.
        keys.group(j, first, group);
        // The first and last group may reach beyond the block and are clipped to it. If kGroup
        // were 8, a block of 10 rows at offset 10 would use the groups at 8 and 16, taking table
        // rows 10 to 15 and then 16 to 19.
        const uint64_t begin = std::max(first, row_offset), end = std::min(first + kGroup, row_offset + rows);
        for (uint64_t t = begin; t < end; ++t) {
          // Three row numbers meet here: t counts in the table, r in the block, and t - first in
          // the group of keys.
          const uint64_t r = t - row_offset, cell = r * width + s;
          const uint64_t k = group[t - first];
          const double x = scores.grid.at(r, s);
          mcar_out[cell] = k;
          // x != x holds only for NaN. Such cells all get the same order key in place of a
          // computed one, so only the MCAR key returned beside it can tell them apart.
          order_out[cell] = x != x ? kSecondTierKey : descending_order_key(logistic_key(x, z[s], shape, strength, k));
          const double v = block.grid.at(r, j);
          // A candidate has a value, is not the row's protected column, and has a score unless
          // nan_last admits it without one. For v = 3.0 and a NaN score the flag is 0, or 1 with
          // nan_last. Both keys are written for cells that are no candidates too, so a reader of
          // the keys has to apply this flag.
          candidate_out[cell] = v == v && (protect.empty() || protect[r] != j) && (x == x || nan_last);
        }
      }
    }
  });
  return result(Result::kLogisticKeys, std::move(order), std::move(mcar), std::move(candidate));
}

// ---- MAR drivers among allowed columns -----------------------------------------------------

constexpr Signature<3> kChooseDrivers{"choose_drivers", {"image", "listed", "allowed"}, 2,
    "choose_drivers(image, listed, allowed=None)\n--\n\n"
    "The per-column form's MAR driver of every listed column among the allowed unlisted ones: Drivers "
    "(drivers, fallback)."};

PyObject* choose_drivers(const Args& args) {
  Image image = read_image(args["image"]);
  const int64_t cols = static_cast<int64_t>(image.grid.cols);
  py::Ref listed = read_entries(args["listed"], NPY_BOOL, cols, "listed", "column");
  py::Ref allowed;
  if (args.given("allowed")) allowed = read_entries(args["allowed"], NPY_BOOL, cols, "allowed", "column");
  // Without `allowed` the span `may` is empty, and every unlisted column may then drive.
  std::span<const uint8_t> flags = span_of<uint8_t>(listed), may = span_of<uint8_t>(allowed);
  bool any = false;
  // One column must be both unlisted and allowed. With listed [1, 0, 1] and allowed [0, 0, 1],
  // column 1 is not allowed and column 2 is listed, so the call is refused. An image without
  // columns is refused as well.
  for (int64_t j = 0; j < cols; ++j) any |= flags[j] == 0 && (may.empty() || may[j] != 0);
  if (!any) py::raise(PyExc_ValueError, "MAR needs an allowed column that is not listed to drive the others");
  DriverChoice choice = py::interruptible([&] {
    // The choice works on a column-major copy made inside the detached part, which takes another 8
    // bytes per cell of the image while it runs.
    return choose_mar_drivers(copy_grid(image.grid, Matrix::Order::kColumnMajor), flags, may);
  });
  return result(Result::kDrivers, vector_of(choice.drivers, NPY_UINT64), vector_of(choice.fallback, NPY_BOOL));
}

// Python keeps pointers to these entries for as long as the functions exist, so the table has
// static storage. The null entry marks its end, and new methods go before it.
PyMethodDef kLogisticMethods[] = {
    method<kLogistic, logistic_columns>(), method<kExactSum, exact_sum>(), method<kExactSumMerge, exact_sum_merge>(),
    method<kExactSumValue, exact_sum_value>(), method<kExactSumCount, exact_sum_count>(),
    method<kKeyLogits, key_logits>(), method<kChooseDrivers, choose_drivers>(),
    method<kLogisticKeys, logistic_keys>(), {nullptr, nullptr, 0, nullptr}};

}  // namespace

PyMethodDef* logistic_methods() { return kLogisticMethods; }

}  // namespace lacuna::kit
