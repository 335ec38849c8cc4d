// The plan-and-apply functions of lacuna_kit._native: arguments read and checked so that no index
// leaves its array, the work with the thread state detached and open to Ctrl-C, the results as
// new arrays.
#include "kit/plan_calls.hpp"

#include <algorithm>
#include <cmath>
#include <array>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "binding/args.hpp"
#include "binding/detached.hpp"
#include "binding/errors.hpp"
#include "binding/numpy_api.hpp"
#include "core/parallel.hpp"
#include "core/forms/block_plan.hpp"
#include "kit/convert.hpp"
#include "kit/entry.hpp"
#include "kit/results.hpp"

namespace lacuna::kit {
namespace {

// A 1-D array of any length of the element type (a copy when needed), or a list of numbers.
py::Ref read_any_vector(PyObject* obj, int type, std::string_view name) {
  // Like read_any in the pattern entries, this casts by force, so fractions are cut off when
  // integers are asked for. The dimension check refuses both a bare number and a matrix.
  return py::convert(name, [&] {
    py::Ref array = py::Ref::check(PyArray_FROM_OTF(obj, type, NPY_ARRAY_IN_ARRAY | NPY_ARRAY_FORCECAST));
    if (PyArray_NDIM(as_array(array)) != 1) py::raise(PyExc_ValueError, std::string(name) + " must be one-dimensional");
    return array;
  });
}

// The same with one entry per column (or row): `length` entries.
py::Ref read_entries(PyObject* obj, int type, uint64_t length, std::string_view name, std::string_view per) {
  // The length is compared after the conversion, so a list and an array are held to the same rule.
  // The callers size their loops by `length` and index the result without further checks.
  py::Ref array = read_any_vector(obj, type, name);
  if (static_cast<uint64_t>(PyArray_SIZE(as_array(array))) != length) {
    py::raise(PyExc_ValueError, std::string(name) + " must have one entry per " + std::string(per));
  }
  return array;
}

// A column index list whose entries are below `cols`.
void check_columns(std::span<const uint64_t> columns, uint64_t cols, std::string_view name) {
  // Indices count from 0, so with 3 columns the entry 3 is already refused. Repeated columns pass;
  // a caller that can't take them, such as mark, tests for that itself.
  for (uint64_t c : columns) {
    if (c >= cols) py::raise(PyExc_ValueError, std::string(name) + " holds a column beyond the block's columns");
  }
}

// Starts zero-filled, and a length of 0 gives a valid empty array.
py::Ref new_vector(uint64_t length, int type) {
  npy_intp n = static_cast<npy_intp>(length);
  return py::Ref::check(PyArray_ZEROS(1, &n, type, 0));
}

// Copies bytes, so T must have the size and layout of the NumPy type: uint64_t with NPY_UINT64,
// double with NPY_DOUBLE, uint8_t with NPY_BOOL. Nothing here checks that the two agree.
template <class T>
py::Ref vector_of(const std::vector<T>& values, int type) {
  py::Ref out = new_vector(values.size(), type);
  // An empty vector may have a null data pointer, which memcpy must not be given even for 0 bytes.
  if (!values.empty()) std::memcpy(PyArray_DATA(as_array(out)), values.data(), values.size() * sizeof(T));
  return out;
}

// `values` must hold rows * width entries laid out row by row, so entry (r, c) comes from values[r
// * width + c]. The byte count is taken from the vector, not from the dimensions, so a longer
// vector would write past the array.
template <class T>
py::Ref matrix_of(const std::vector<T>& values, uint64_t rows, uint64_t width, int type) {
  npy_intp dims[2] = {static_cast<npy_intp>(rows), static_cast<npy_intp>(width)};
  py::Ref out = py::Ref::check(PyArray_ZEROS(2, dims, type, 0));
  if (!values.empty()) std::memcpy(PyArray_DATA(as_array(out)), values.data(), values.size() * sizeof(T));
  return out;
}

// A table-form call's target, from its max_missing_per_column and missing_rate (read in this order).
TableTarget read_target(const Args& args, uint64_t rows, uint64_t cols) {
  // Two statements, because C++ leaves the order of evaluating function arguments open. When both
  // values are bad, the error is then the one for max_missing_per_column.
  const double cap = read_double(args["max_missing_per_column"], "max_missing_per_column");
  const double rate = read_double(args["missing_rate"], "missing_rate");
  return table_target(rows, cols, cap, rate);
}

// Runs the native work of a call with the thread state detached and open to Ctrl-C.
template <class Work>
auto detached(Work&& work) {
  // The work runs without the thread state, so it must not create, read or release Python objects.
  // The entries below read their arguments and allocate Python results outside it, and hand it
  // spans and plain values.
  return py::interruptible(std::forward<Work>(work));
}

// A result of two arrays with an entry per column: `initial` for the columns without values
// (n[j] = 0), what fill(j, first, second) sets for the others.
template <class T, class Fill>
PyObject* per_counted_column(Result kind, std::span<const uint64_t> n, T initial, int type, Fill&& fill) {
  // Both vectors start full of `initial`, and `fill` writes through references into them. For n =
  // {4, 0, 2} it is called with j = 0 and j = 2, and entry 1 keeps `initial` in both arrays.
  std::vector<T> first(n.size(), initial), second(n.size(), initial);
  for (uint64_t j = 0; j < n.size(); ++j) {
    if (n[j] > 0) fill(j, first[j], second[j]);
  }
  return result(kind, vector_of(first, type), vector_of(second, type));
}

// The key image arguments (kind, by, samples, both, seed, row_offset, protected), with the arrays
// they borrow.
struct KeyArguments {
  // These Refs own the data behind the spans in `image`, so the struct has to stay alive until the
  // native work is done. Taking `image` out of it alone would leave those spans dangling.
  py::Ref by, samples, protected_columns;
  std::vector<Standardisation> columns;  // LOGISTIC
  KeyImage image;
};

// LOGISTIC's shape, strength and per-column standardisation (means, sds, constant) and nan_last.
void read_logistic(const Args& args, const CellGrid& grid, KeyArguments& out) {
  // The signatures list these four as optional because the other kinds do without them, so their
  // presence is tested here, once the kind is known to be LOGISTIC.
  if (!args.given("shape") || !args.given("means") || !args.given("sds") || !args.given("constant")) {
    py::raise(PyExc_ValueError, "LOGISTIC keys need shape, means, sds and constant");
  }
  LogisticImage& image = out.image.logistic;
  std::string shape = py::convert("shape", [&] { return py::to_text(args["shape"]); });
  if (shape == "RIGHT") {
    image.shape = Shape::kRight;
  } else if (shape == "LEFT") {
    image.shape = Shape::kLeft;
  } else if (shape == "MID") {
    image.shape = Shape::kMid;
  } else if (shape == "TAIL") {
    image.shape = Shape::kTail;
  } else {
    py::raise(PyExc_ValueError, "shape must be \"RIGHT\", \"LEFT\", \"MID\" or \"TAIL\", not \"" + shape + "\"");
  }
  image.strength = args.given("strength") ? read_double(args["strength"], "strength") : 0.0;
  // The isfinite test is needed for NaN, which compares false with 0 and would pass the sign test.
  // A strength that was not given counts as 0.0 and is accepted.
  if (!std::isfinite(image.strength) || image.strength < 0) {
    py::raise(PyExc_ValueError, "strength must be a finite number >= 0");
  }
  py::Ref means = read_entries(args["means"], NPY_DOUBLE, grid.cols, "means", "column");
  py::Ref sds = read_entries(args["sds"], NPY_DOUBLE, grid.cols, "sds", "column");
  py::Ref constant = read_entries(args["constant"], NPY_BOOL, grid.cols, "constant", "column");
  for (uint64_t j = 0; j < grid.cols; ++j) {
    // The three arrays are gathered into one entry per column. NumPy's booleans are read as bytes,
    // and a nonzero byte means the column is constant.
    out.columns.push_back({span_of<double>(means)[j], span_of<double>(sds)[j], span_of<uint8_t>(constant)[j] != 0});
  }
  // Set after the loop, when push_back can no longer move the entries to another buffer.
  image.columns = out.columns;
  image.nan_last = read_flag(args["nan_last"]);
}

// Builds the key image that key_histogram, key_bracket and mark share. For a plan to hold
// together, the same key arguments must go to each of them, since thresholds found under one image
// mean nothing under another. Optional arguments that are not given leave the image's own defaults
// in place, apart from the seed, which falls back to 0 here.
KeyArguments read_keys(const Args& args, const CellGrid& grid) {
  KeyArguments out;
  std::string kind = py::convert("kind", [&] { return py::to_text(args["kind"]); });
  if (kind == "MAX") {
    out.image.kind = KeyKind::kMax;
  } else if (kind == "MIN") {
    out.image.kind = KeyKind::kMin;
  } else if (kind == "GM") {
    out.image.kind = KeyKind::kGm;
  } else if (kind == "MCAR") {
    out.image.kind = KeyKind::kMcar;
  } else if (kind == "LOGISTIC") {
    out.image.kind = KeyKind::kLogistic;
  } else {
    py::raise(PyExc_ValueError, "kind must be \"MAX\", \"MIN\", \"GM\", \"MCAR\" or \"LOGISTIC\", not \"" + kind + "\"");
  }
  if (args.given("by")) {
    // Two separate checks: there must be one entry per column, and each entry is itself a column
    // index. In a block of 4 rows and 3 columns, `by` has 3 entries, each below 3.
    out.by = read_entries(args["by"], NPY_UINT64, grid.cols, "by", "column");
    check_columns(span_of<uint64_t>(out.by), grid.cols, "by");
    out.image.by = span_of<uint64_t>(out.by);
  }
  if (args.given("samples")) {
    out.samples = read_entries(args["samples"], NPY_DOUBLE, grid.cols, "samples", "column");
    out.image.samples = span_of<double>(out.samples);
  }
  out.image.both = read_flag(args["both"]);
  if (out.image.kind == KeyKind::kMcar || out.image.kind == KeyKind::kLogistic) {
    // LOGISTIC needs the seeded key stream as well as MCAR does, because its keys add noise to the
    // scores. For MAX, MIN and GM it stays unset and a given seed is not read.
    out.image.mcar.emplace(args.given("seed") ? read_u64(args["seed"], "seed") : 0);
  }
  if (out.image.kind == KeyKind::kLogistic) read_logistic(args, grid, out);
  if (args.given("row_offset")) out.image.row_offset = read_u64(args["row_offset"], "row_offset");
  if (args.given("protected")) {
    // One entry per row this time, but the entries are still column indices: a block of 4 rows and
    // 3 columns takes 4 entries, each below 3.
    out.protected_columns = read_entries(args["protected"], NPY_UINT64, grid.rows, "protected", "row");
    check_columns(span_of<uint64_t>(out.protected_columns), grid.cols, "protected");
    out.image.protected_columns = span_of<uint64_t>(out.protected_columns);
  }
  // The spans set above stay valid in the caller's object, since returning moves the Refs and the
  // vector without moving the data they own.
  return out;
}

// The listed columns of a histogram or a mark, and their thresholds (a row each, increasing).
struct Thresholds {
  // `values` is flat, row after row: threshold i of listed column s is values[s * width + i]. With
  // columns {4, 7} and thresholds of shape (2, 3), the middle threshold of column 7 is values[1 *
  // 3 + 1] = values[4].
  py::Ref columns, values;
  uint64_t width = 0;
};

// Accepts thresholds as a vector, one per listed column, or as a matrix with a row per listed
// column. The first index is the position in `columns`, not the column's own number.
Thresholds read_thresholds(PyObject* columns, PyObject* thresholds, const CellGrid& grid) {
  Thresholds out;
  out.columns = read_any_vector(columns, NPY_UINT64, "columns");
  check_columns(span_of<uint64_t>(out.columns), grid.cols, "columns");
  const uint64_t slots = span_of<uint64_t>(out.columns).size();
  out.values = py::convert("thresholds", [&] {
    return py::Ref::check(PyArray_FROM_OTF(thresholds, NPY_UINT64, NPY_ARRAY_IN_ARRAY | NPY_ARRAY_FORCECAST));
  });
  auto* a = as_array(out.values);
  const int dims = PyArray_NDIM(a);
  // The lower bound on dims is tested first because a zero-dimensional array has no first
  // dimension for PyArray_DIM to read.
  if (dims < 1 || dims > 2 || static_cast<uint64_t>(PyArray_DIM(a, 0)) != slots) {
    py::raise(PyExc_ValueError, "thresholds must have one entry (or row) per listed column");
  }
  // A vector counts as a matrix of width 1, so that the code after this needs one layout.
  out.width = dims == 2 ? static_cast<uint64_t>(PyArray_DIM(a, 1)) : 1;
  std::span<const uint64_t> values = span_of<uint64_t>(out.values);
  for (uint64_t s = 0; s < slots; ++s) {
    // Neighbours are compared within a row and not across rows, so a column's thresholds may start
    // below the last of the column before it. With a width of 0 or 1 there is nothing to compare.
    for (uint64_t i = 1; i < out.width; ++i) {
      // Equal neighbours are refused too: {5, 9, 9} fails at i = 2.
      if (values[s * out.width + i - 1] >= values[s * out.width + i]) {
        py::raise(PyExc_ValueError, "the thresholds of a column must be strictly increasing");
      }
    }
  }
  return out;
}

// A tuple of the given length.
PyObject* read_tuple(PyObject* obj, Py_ssize_t length, const char* name) {
  // PyTuple_GET_SIZE does no type check, so PyTuple_Check has to come first. Subclasses of tuple
  // pass. The pointer returned is the borrowed one that came in, not a new reference.
  if (!PyTuple_Check(obj) || PyTuple_GET_SIZE(obj) != length) {
    py::raise(PyExc_TypeError, std::string(name) + " must be a tuple of " + std::to_string(length) + " entries");
  }
  return obj;
}

// Copies an array of any shape with one entry per `per` (read in C order) into `out`.
template <class T>
void copy_into(std::vector<T>& out, PyObject* obj, int type, const char* name, const char* per) {
  // `out` must already have its final size, because that size is the number of entries demanded of
  // the array. The shape is free, so a (pairs, 7) matrix and a flat vector of pairs * 7 numbers
  // are read alike.
  py::Ref array = py::convert(name, [&] {
    return py::Ref::check(PyArray_FROM_OTF(obj, type, NPY_ARRAY_IN_ARRAY | NPY_ARRAY_FORCECAST));
  });
  if (static_cast<uint64_t>(PyArray_SIZE(as_array(array))) != out.size()) {
    py::raise(PyExc_ValueError, std::string(name) + " must have one entry per " + per);
  }
  // Copying lets the temporary array go at the end of the call, and means that the sums added
  // later leave the caller's arrays unchanged.
  std::copy_n(span_of<T>(array).begin(), out.size(), out.begin());
}

// The running sums of column_sums: (rows, first, sum, unlike_first, nans).
ColumnSums read_column_sums(PyObject* obj, uint64_t cols) {
  // The constructor sizes the vectors for `cols`, and copy_into measures the state against them,
  // so this must come first. A state made for another number of columns is thereby refused.
  ColumnSums sums(cols);
  PyObject* state = read_tuple(obj, 5, "state");
  // The positions must match the order in which column_sums returns its fields, since its result
  // comes back here as the next state. PyTuple_GET_ITEM lends its reference, so nothing has to be
  // released.
  sums.rows = read_u64(PyTuple_GET_ITEM(state, 0), "state");
  copy_into(sums.first, PyTuple_GET_ITEM(state, 1), NPY_DOUBLE, "state", "column");
  copy_into(sums.sum, PyTuple_GET_ITEM(state, 2), NPY_DOUBLE, "state", "column");
  copy_into(sums.unlike_first, PyTuple_GET_ITEM(state, 3), NPY_UINT64, "state", "column");
  copy_into(sums.nans, PyTuple_GET_ITEM(state, 4), NPY_UINT64, "state", "column");
  return sums;
}

// The running sums of deviation_sums: (cross, first_squares, second_squares).
DeviationSums read_deviation_sums(PyObject* obj, uint64_t first, uint64_t second) {
  // `cross` has an entry for each pair of a `first` and a `second` column, in rows by `first`,
  // which is how deviation_sums returns it. With 2 first and 3 second columns it has 6 entries,
  // and the other two arrays have 2 and 3.
  DeviationSums sums(first, second);
  PyObject* state = read_tuple(obj, 3, "sums");
  copy_into(sums.cross, PyTuple_GET_ITEM(state, 0), NPY_DOUBLE, "sums", "pair");
  copy_into(sums.first_squares, PyTuple_GET_ITEM(state, 1), NPY_DOUBLE, "sums", "incomplete column");
  copy_into(sums.second_squares, PyTuple_GET_ITEM(state, 2), NPY_DOUBLE, "sums", "candidate");
  return sums;
}

// The running sums of pair_sums: (n, values, equal): per pair its count, (first_x, first_y,
// sum_x, sum_y, xy, xx, yy) and (equal_x, equal_y).
constexpr uint64_t kPairValues = 7;

// Unpacks three flat arrays into one struct per pair. Pair p has its seven doubles from index 7 *
// p and its two flags from 2 * p: pair 2 reads values 14 to 20 and flags 4 and 5.
std::vector<PairSums> read_pair_sums(PyObject* obj, uint64_t pairs) {
  PyObject* state = read_tuple(obj, 3, "state");
  std::vector<uint64_t> n(pairs);
  std::vector<double> values(pairs * kPairValues);
  std::vector<uint8_t> equal(pairs * 2);
  copy_into(n, PyTuple_GET_ITEM(state, 0), NPY_UINT64, "state", "pair");
  copy_into(values, PyTuple_GET_ITEM(state, 1), NPY_DOUBLE, "state", "pair and sum");
  copy_into(equal, PyTuple_GET_ITEM(state, 2), NPY_BOOL, "state", "pair and column");
  std::vector<PairSums> sums(pairs);
  for (uint64_t p = 0; p < pairs; ++p) {
    const double* v = values.data() + p * kPairValues;
    // The fields are set by position, and the two flags stand between the first values and the
    // sums, so the indices of `v` pause there. A change of order in PairSums has to be followed
    // here and in pair_sums_result.
    sums[p] = {n[p], v[0], v[1], equal[2 * p] != 0, equal[2 * p + 1] != 0, v[2], v[3], v[4], v[5], v[6]};
  }
  return sums;
}

// The inverse of read_pair_sums. Its order within `v` and `equal` must stay the same as the one
// read there, or a state handed from block to block would come back with its sums exchanged.
PyObject* pair_sums_result(const std::vector<PairSums>& sums) {
  const uint64_t pairs = sums.size();
  std::vector<uint64_t> n(pairs);
  std::vector<double> values(pairs * kPairValues);
  std::vector<uint8_t> equal(pairs * 2);
  for (uint64_t p = 0; p < pairs; ++p) {
    const PairSums& s = sums[p];
    n[p] = s.n;
    const double v[kPairValues] = {s.first_x, s.first_y, s.sum_x, s.sum_y, s.xy, s.xx, s.yy};
    std::copy_n(v, kPairValues, values.data() + p * kPairValues);
    equal[2 * p] = s.equal_x;
    equal[2 * p + 1] = s.equal_y;
  }
  return result(Result::kPairSums, vector_of(n, NPY_UINT64), matrix_of(values, pairs, kPairValues, NPY_DOUBLE),
                 matrix_of(equal, pairs, 2, NPY_BOOL));
}

// Returns a copy rather than a span, because the array that holds the numbers is released at the
// end of this function. The order given is kept.
std::vector<uint64_t> read_columns(PyObject* obj, uint64_t cols, const char* name) {
  py::Ref array = read_any_vector(obj, NPY_UINT64, name);
  check_columns(span_of<uint64_t>(array), cols, name);
  return {span_of<uint64_t>(array).begin(), span_of<uint64_t>(array).end()};
}

// Of the five names, the first four are required; stream_offset may be left out and then counts as
// 0.
constexpr Signature<5> kProtected{"protected_columns", {"seed", "cols", "row_offset", "rows", "stream_offset"}, 4,
    "protected_columns(seed, cols, row_offset, rows, stream_offset=0)\n--\n\n"
    "The protected column of each row of a block and the extra stream values its draws took."};

// Lets a table be drawn block by block with the result of one pass. A caller adds up the extra
// values of the blocks before and passes them as stream_offset: a block that starts at row 100
// after 3 extra values draws from value 103.
PyObject* protected_columns(const Args& args) {
  uint64_t seed = read_u64(args["seed"], "seed");
  uint64_t cols = read_u64(args["cols"], "cols");
  uint64_t row_offset = read_u64(args["row_offset"], "row_offset");
  uint64_t rows = read_u64(args["rows"], "rows");
  uint64_t stream_offset = args.given("stream_offset") ? read_u64(args["stream_offset"], "stream_offset") : 0;
  // Row r of the table draws from value r, moved on by the values that rejections took before.
  const StreamCursor from = StreamCursor(seed).at_value(row_offset + stream_offset);
  ProtectedDraws drawn = detached([&] { return lacuna::protected_columns(from, cols, rows); });
  // A value takes two words of the stream, so half the distance moved is the number of values
  // used, and what exceeds one per row is the extra. For 10 rows and one rejection, 22 words give
  // 22 / 2 - 10 = 1. Without columns nothing is drawn, and the subtraction would wrap below zero,
  // hence the separate case.
  const uint64_t extra = cols == 0 ? 0 : (drawn.next.word() - from.word()) / 2 - rows;
  return result(Result::kProtectedDraws, vector_of(drawn.columns, NPY_UINT64), number(extra));
}

constexpr Signature<2> kCounts{"column_counts", {"block", "protected"}, 1,
    "column_counts(block, protected=None)\n--\n\n"
    "Per column: (present, eligible, least, greatest), the last two as totalOrder keys."};

PyObject* column_counts(const Args& args) {
  Image block = read_image(args["block"]);
  // Declared outside the `if` so that the array outlives the detached work that reads its span.
  // Without protected columns the Ref stays empty.
  py::Ref protected_array;
  if (args.given("protected")) {
    protected_array = read_entries(args["protected"], NPY_UINT64, block.grid.rows, "protected", "row");
    check_columns(span_of<uint64_t>(protected_array), block.grid.cols, "protected");
  }
  ColumnCounts counts = detached([&] { return count_columns(block.grid, span_of<uint64_t>(protected_array)); });
  return result(Result::kColumnCounts, vector_of(counts.present, NPY_UINT64), vector_of(counts.eligible, NPY_UINT64),
                 vector_of(counts.least, NPY_UINT64), vector_of(counts.greatest, NPY_UINT64));
}

// Nine of the eleven names are required. The centres and spreads matter to GM alone, and their
// presence is tested in the body.
constexpr Signature<11> kPlanTable{"plan_table", {"mechanism", "mode", "rows", "cols", "eligible", "max_missing_per_column",
                                    "missing_rate", "seed", "stream_offset", "centres", "spreads"},
                                   9,
    "plan_table(mechanism, mode, rows, cols, eligible, max_missing_per_column, missing_rate, seed, "
    "stream_offset, centres=None, spreads=None)\n--\n\n"
    "The table form's plan from counts: (picks, requested, target, placed, ended_short)."};

PyObject* plan_table(const Args& args) {
  Mechanism mechanism = read_mechanism(args["mechanism"]);
  // MCAR has no mode to choose, so MaxMode stands in and the `mode` argument is not read.
  Mode mode = mechanism == Mechanism::kMcar ? Mode{MaxMode{}} : read_mode(args["mode"], mechanism, ModeRequest{});
  // MAR is turned away because its plan works on pairs of a column and its driver, which these
  // per-column arguments can't express.
  if (mechanism == Mechanism::kMar || !planned(mechanism, mode)) {
    py::raise(PyExc_ValueError, "plan_table takes MNAR GM, MAX and MIN, and MCAR (MAR: plan_mar)");
  }
  uint64_t rows = read_u64(args["rows"], "rows");
  uint64_t cols = read_u64(args["cols"], "cols");
  py::Ref eligible = read_entries(args["eligible"], NPY_UINT64, cols, "eligible", "column");
  const TableTarget counts = read_target(args, rows, cols);
  uint64_t seed = read_u64(args["seed"], "seed");
  uint64_t stream_offset = read_u64(args["stream_offset"], "stream_offset");
  std::vector<GmParameters> parameters;
  // The numbers are copied into `parameters`, so the two arrays can be released at the end of this
  // block. For the other modes `parameters` stays empty.
  if (std::holds_alternative<GmMode>(mode)) {
    if (!args.given("centres") || !args.given("spreads")) py::raise(PyExc_ValueError, "GM's plan needs centres and spreads");
    py::Ref centres = read_entries(args["centres"], NPY_DOUBLE, cols, "centres", "column");
    py::Ref spreads = read_entries(args["spreads"], NPY_DOUBLE, cols, "spreads", "column");
    for (uint64_t j = 0; j < cols; ++j) {
      parameters.push_back({span_of<double>(centres)[j], span_of<double>(spreads)[j], 0});
    }
  }
  // `stream_offset` has to be the sum of the extra values that protected_columns reported over the
  // whole table. With 1000 rows and 2 extra values the plan draws from value 1002, directly after
  // the last protected draw; a smaller number would use the same noise twice.
  TablePlan plan = detached([&] {
    // The protected draws took a value per row and the extra ones (none without columns).
    const StreamCursor after_protected = StreamCursor(seed).at_value(cols == 0 ? 0 : rows + stream_offset);
    return lacuna::plan_table(mode, rows, cols, span_of<uint64_t>(eligible), parameters, counts, after_protected);
  });
  std::vector<uint64_t> picks(cols);
  // The picks sit inside the plan's per-column records and are pulled out into a flat vector for
  // the result.
  for (uint64_t j = 0; j < cols; ++j) picks[j] = plan.values.columns[j].picks;
  return result(Result::kTablePlan, vector_of(picks, NPY_UINT64), number(counts.requested), number(counts.target),
                 number(plan.values.removal.placed), truth(plan.values.removal.ended_short));
}

constexpr Signature<4> kMarColumns{"mar_columns", {"cols", "max_missing_per_column", "missing_rate", "seed"}, 4,
    "mar_columns(cols, max_missing_per_column, missing_rate, seed)\n--\n\n"
    "MAR's incomplete columns, the candidates for drivers, and the stream position after their draws."};

// The first step of MAR's plan. The position it returns counts words, not values, and goes
// unchanged to plan_mar as stream_words, so that the two steps draw from one stream without
// overlap. This runs with the thread state held.
PyObject* mar_columns(const Args& args) {
  const uint64_t cols = read_u64(args["cols"], "cols");
  // The column choice reads only the checked rate and the cap, not the count.
  MarStart start = lacuna::mar_columns(cols, read_target(args, 0, cols), StreamCursor(read_u64(args["seed"], "seed")));
  return result(Result::kMarStart, vector_of(start.columns.incomplete, NPY_UINT64), vector_of(start.columns.candidates, NPY_UINT64),
                 number(start.next.word()));
}

// Only the block is required; without a state the sums start afresh.
constexpr Signature<2> kColumnSums{"column_sums", {"block", "state"}, 1,
    "column_sums(block, state=None)\n--\n\n"
    "The running sums (rows, first, sum, unlike_first, nans) continued with the block's rows."};

// Meant to be called block after block, the result of one call being the state of the next. The
// row count travels in the state too, so the blocks need not have the same number of rows.
PyObject* column_sums(const Args& args) {
  Image block = read_image(args["block"]);
  ColumnSums sums = args.given("state") ? read_column_sums(args["state"], block.grid.cols) : ColumnSums(block.grid.cols);
  // The copy of the grid is made inside the detached work, so it doesn't hold up other Python
  // threads either.
  detached([&] { add_column_sums(copy_grid(block.grid, block.order), sums); });
  return result(Result::kColumnSums, number(sums.rows), vector_of(sums.first, NPY_DOUBLE), vector_of(sums.sum, NPY_DOUBLE),
                 vector_of(sums.unlike_first, NPY_UINT64), vector_of(sums.nans, NPY_UINT64));
}

constexpr Signature<1> kSummaries{"column_summaries", {"state"}, 1,
    "column_summaries(state)\n--\n\nEach column's mean and count of values from the running sums."};

// The number of columns is not an argument, so it is taken from the length of the state's `first`
// array; read_column_sums then holds the other arrays to that length. The tuple is checked before
// entry 1 is taken from it, as PyTuple_GET_ITEM checks no bounds.
PyObject* column_summaries(const Args& args) {
  PyObject* state = read_tuple(args["state"], 5, "state");
  py::Ref first = read_any_vector(PyTuple_GET_ITEM(state, 1), NPY_DOUBLE, "state");
  std::vector<ColumnSummary> summary = summaries(read_column_sums(state, span_of<double>(first).size()));
  std::vector<double> means;
  std::vector<uint64_t> values;
  for (const ColumnSummary& s : summary) {
    means.push_back(s.mean);
    values.push_back(s.values);
  }
  return result(Result::kColumnSummaries, vector_of(means, NPY_DOUBLE), vector_of(values, NPY_UINT64));
}

constexpr Signature<5> kDeviationSums{"deviation_sums", {"block", "means", "first", "second", "state"}, 4,
    "deviation_sums(block, means, first, second, state=None)\n--\n\n"
    "The running sums of deviation products and squares continued with the block's rows."};

// The second pass over the data, after column_sums and column_summaries. The means must be those
// of the whole table and the same for each block, since products of deviations from different
// means can't be added up.
PyObject* deviation_sums(const Args& args) {
  Image block = read_image(args["block"]);
  const uint64_t cols = block.grid.cols;
  std::vector<ColumnSummary> summary(cols);
  py::Ref means = read_entries(args["means"], NPY_DOUBLE, cols, "means", "column");
  // Only the mean of each summary is filled in here; the count of values is not known to this
  // call.
  for (uint64_t j = 0; j < cols; ++j) summary[j].mean = span_of<double>(means)[j];
  std::vector<uint64_t> first = read_columns(args["first"], cols, "first");
  std::vector<uint64_t> second = read_columns(args["second"], cols, "second");
  // A given state must fit the lengths of `first` and `second`, so these two lists have to be the
  // same, in the same order, from block to block.
  DeviationSums sums = args.given("state") ? read_deviation_sums(args["state"], first.size(), second.size())
                                       : DeviationSums(first.size(), second.size());
  detached([&] { add_deviation_sums(copy_grid(block.grid, block.order), summary, first, second, sums); });
  return result(Result::kDeviationSums, matrix_of(sums.cross, first.size(), second.size(), NPY_DOUBLE),
                 vector_of(sums.first_squares, NPY_DOUBLE), vector_of(sums.second_squares, NPY_DOUBLE));
}

constexpr Signature<4> kMarDrivers{"mar_drivers", {"sums", "rows", "incomplete", "candidates"}, 4,
    "mar_drivers(sums, rows, incomplete, candidates)\n--\n\nEach incomplete column's driver."};

// The last step after the deviation sums are complete. `rows` is the table's row count, and
// `incomplete` and `candidates` must be the lists that deviation_sums took as `first` and
// `second`, because the sums are matched to them by position.
PyObject* mar_drivers(const Args& args) {
  uint64_t rows = read_u64(args["rows"], "rows");
  py::Ref incomplete = read_any_vector(args["incomplete"], NPY_UINT64, "incomplete");
  py::Ref candidates = read_any_vector(args["candidates"], NPY_UINT64, "candidates");
  std::span<const uint64_t> first = span_of<uint64_t>(incomplete), second = span_of<uint64_t>(candidates);
  DeviationSums sums = read_deviation_sums(args["sums"], first.size(), second.size());
  std::vector<uint64_t> drivers;
  for (const Pair& p : drivers_from(correlations_from(sums, rows), first, second)) drivers.push_back(p.driver);
  return vector_of(drivers, NPY_UINT64).release();
}

// The first ten names are required; centres and spreads are needed in GM mode only.
constexpr Signature<12> kPlanMar{"plan_mar", {"mode", "rows", "cols", "incomplete", "drivers", "values", "max_missing_per_column",
                                  "missing_rate", "seed", "stream_words", "centres", "spreads"},
                                 10,
    "plan_mar(mode, rows, cols, incomplete, drivers, values, max_missing_per_column, missing_rate, seed, "
    "stream_words, centres=None, spreads=None)\n--\n\n"
    "MAR's table-form plan: (picks, samples, requested, target, reached, by_threshold) per pair."};

// Joins what the earlier steps gave: the incomplete columns and stream position of mar_columns and
// the drivers of mar_drivers. The arrays per pair go by position in `incomplete`, not by column
// number: with incomplete = {6, 2} and drivers = {1, 4}, the pairs are (6, 1) and (2, 4).
PyObject* plan_mar(const Args& args) {
  Mode mode = read_mode(args["mode"], Mechanism::kMar, ModeRequest{});
  uint64_t rows = read_u64(args["rows"], "rows");
  uint64_t cols = read_u64(args["cols"], "cols");
  std::vector<uint64_t> incomplete = read_columns(args["incomplete"], cols, "incomplete");
  py::Ref drivers = read_entries(args["drivers"], NPY_UINT64, incomplete.size(), "drivers", "incomplete column");
  check_columns(span_of<uint64_t>(drivers), cols, "drivers");
  py::Ref values = read_entries(args["values"], NPY_UINT64, incomplete.size(), "values", "incomplete column");
  const TableTarget counts = read_target(args, rows, cols);
  uint64_t seed = read_u64(args["seed"], "seed");
  uint64_t stream_words = read_u64(args["stream_words"], "stream_words");
  std::vector<Pair> pairs;
  for (uint64_t i = 0; i < incomplete.size(); ++i) pairs.push_back({incomplete[i], span_of<uint64_t>(drivers)[i]});
  // Has an entry per pair in every mode, unlike plan_table, where the vector stays empty outside
  // GM.
  std::vector<GmParameters> parameters(pairs.size());
  if (std::holds_alternative<GmMode>(mode)) {
    if (!args.given("centres") || !args.given("spreads")) py::raise(PyExc_ValueError, "GM's plan needs centres and spreads");
    py::Ref centres = read_entries(args["centres"], NPY_DOUBLE, pairs.size(), "centres", "incomplete column");
    py::Ref spreads = read_entries(args["spreads"], NPY_DOUBLE, pairs.size(), "spreads", "incomplete column");
    for (uint64_t j = 0; j < pairs.size(); ++j) parameters[j] = {span_of<double>(centres)[j], span_of<double>(spreads)[j], 0};
  }
  // at_word, not at_value: the position from mar_columns is a count of words, and reading it as
  // values would land elsewhere in the stream.
  MarTablePlan plan = detached([&] {
    return plan_mar_table(mode, rows, cols, pairs, span_of<uint64_t>(values), parameters, counts,
                          StreamCursor(seed).at_word(stream_words));
  });
  std::vector<uint64_t> picks;
  std::vector<double> samples;
  // The plan keeps a record per pair; picks and samples are split into two arrays of the same
  // order for the result.
  for (const TakePlan& p : plan.loop.pairs) {
    picks.push_back(p.picks);
    samples.push_back(p.sample);
  }
  return result(Result::kMarPlan, vector_of(picks, NPY_UINT64), vector_of(samples, NPY_DOUBLE), number(counts.requested),
                 number(counts.target), truth(plan.loop.reached), truth(plan.by_threshold));
}

constexpr Signature<4> kPairSums{"pair_sums", {"block", "listed", "state", "deviations"}, 2,
    "pair_sums(block, listed, state=None, deviations=False)\n--\n\n"
    "The per-column form's running correlation sums of each (listed, unlisted) pair: (n, values, equal)."};

// Continues one state per pair over the blocks. The number of pairs follows from `listed`, so the
// flags must stay the same from one call to the next for the state to fit and to mean the same
// pairs.
PyObject* pair_sums(const Args& args) {
  Image block = read_image(args["block"]);
  py::Ref listed = read_entries(args["listed"], NPY_BOOL, block.grid.cols, "listed", "column");
  std::span<const uint8_t> flags = span_of<uint8_t>(listed);
  const uint64_t pairs = pair_count(flags);
  std::vector<PairSums> sums = args.given("state") ? read_pair_sums(args["state"], pairs) : std::vector<PairSums>(pairs);
  const bool deviations = read_flag(args["deviations"]);
  // Asks for column-major order whatever order the block has, whereas column_sums and
  // deviation_sums pass on the block's own. The `deviations` flag picks the stage that is added to
  // the sums.
  detached([&] { add_pair_sums(copy_grid(block.grid, Matrix::Order::kColumnMajor), flags,
                               deviations ? PairStage::kDeviations : PairStage::kFirst, sums); });
  return pair_sums_result(sums);
}

constexpr Signature<3> kColumnDrivers{"column_drivers", {"listed", "state", "allowed"}, 2,
    "column_drivers(listed, state, allowed=None)\n--\n\n"
    "The per-column form's driver of every listed column among the allowed unlisted ones: Drivers "
    "(drivers, fallback)."};

// The driver is chosen from sums alone, so no data is needed here. `listed` must be the one given
// to pair_sums: the pairs carry no column numbers, and a different list with the same number of
// pairs would pass unnoticed.
PyObject* column_drivers(const Args& args) {
  py::Ref listed = read_any_vector(args["listed"], NPY_BOOL, "listed");
  std::span<const uint8_t> flags = span_of<uint8_t>(listed);
  py::Ref allowed;
  if (args.given("allowed")) allowed = read_entries(args["allowed"], NPY_BOOL, flags.size(), "allowed", "column");
  std::span<const uint8_t> may = span_of<uint8_t>(allowed);
  bool any = false;
  // An empty `may` means that `allowed` was not given and any unlisted column will do. With listed
  // = {1, 0, 0}, allowed = {0, 1, 0} is enough because of column 1, while allowed = {1, 0, 0}
  // raises: the one allowed column is itself listed.
  for (uint64_t j = 0; j < flags.size(); ++j) any |= flags[j] == 0 && (may.empty() || may[j] != 0);
  if (!any) py::raise(PyExc_ValueError, "MAR needs an allowed column that is not listed to drive the others");
  DriverChoice choice = choose_drivers(flags, read_pair_sums(args["state"], pair_count(flags)), may);
  return result(Result::kDrivers, vector_of(choice.drivers, NPY_UINT64), vector_of(choice.fallback, NPY_BOOL));
}

constexpr Signature<3> kPlanColumns{"plan_columns", {"listed", "counts", "candidates"}, 3,
    "plan_columns(listed, counts, candidates)\n--\n\nThe per-column form's picks."};

// The length of `listed` sets the number of columns, and the other two arrays must follow it.
PyObject* plan_columns(const Args& args) {
  py::Ref listed = read_any_vector(args["listed"], NPY_BOOL, "listed");
  const uint64_t cols = span_of<uint8_t>(listed).size();
  py::Ref counts = read_entries(args["counts"], NPY_UINT64, cols, "counts", "column");
  py::Ref candidates = read_entries(args["candidates"], NPY_UINT64, cols, "candidates", "column");
  // Qualified because the bare name would find this wrapper. The spans view arrays held by the
  // Refs above until the result is built.
  return vector_of(lacuna::plan_columns(span_of<uint8_t>(listed), span_of<uint64_t>(counts),
                                        span_of<uint64_t>(candidates)),
                   NPY_UINT64)
      .release();
}

constexpr Signature<2> kGmRanks{"gm_ranks", {"mean", "present"}, 2,
    "gm_ranks(mean, present)\n--\n\nThe ranks (lower, upper) of the values that give each GM centre."};

// A column without values gets the ranks (0, 0), so a caller has to look at `present` to tell it
// from a column whose ranks are really 0. The values at these ranks are what gm_parameters takes
// next as `lower` and `upper`.
PyObject* gm_ranks(const Args& args) {
  double mean = read_double(args["mean"], "mean");
  py::Ref present = read_any_vector(args["present"], NPY_UINT64, "present");
  std::span<const uint64_t> n = span_of<uint64_t>(present);
  return per_counted_column<uint64_t>(Result::kGmRanks, n, 0, NPY_UINT64, [&](uint64_t j, uint64_t& lower, uint64_t& upper) {
    CentreRanks ranks = centre_ranks(mean, n[j]);
    lower = ranks.lower;
    upper = ranks.upper;
  });
}

constexpr Signature<7> kGmParameters{"gm_parameters", {"mean", "variance", "present", "lower", "upper", "least", "greatest"}, 7,
    "gm_parameters(mean, variance, present, lower, upper, least, greatest)\n--\n\n"
    "GM centres and spreads from the totalOrder keys of the values at the centre ranks and the extremes."};

// Takes the keys found at the ranks of gm_ranks, with the extremes that column_counts returns.
// Columns without values get NaN for both centre and spread, and their keys are not read.
PyObject* gm_parameters(const Args& args) {
  double mean = read_double(args["mean"], "mean");
  double variance = read_double(args["variance"], "variance");
  py::Ref present = read_any_vector(args["present"], NPY_UINT64, "present");
  const uint64_t cols = span_of<uint64_t>(present).size();
  std::array<py::Ref, 4> keys;
  constexpr std::array<const char*, 4> kNames = {"lower", "upper", "least", "greatest"};
  // The position in kNames is the index that `key` takes below: 0 for lower, 1 for upper, 2 for
  // least and 3 for greatest. A change in that order must be carried over to the call of
  // gm_from_keys.
  for (size_t i = 0; i < keys.size(); ++i) keys[i] = read_entries(args[kNames[i]], NPY_UINT64, cols, kNames[i], "column");
  std::span<const uint64_t> n = span_of<uint64_t>(present);
  auto key = [&](size_t i, uint64_t j) { return span_of<uint64_t>(keys[i])[j]; };
  return per_counted_column<double>(Result::kGmParameters, n, std::numeric_limits<double>::quiet_NaN(), NPY_DOUBLE,
                                    [&](uint64_t j, double& centre, double& spread) {
    GmParameters p = gm_from_keys(mean, variance, n[j], key(0, j), key(1, j), key(2, j), key(3, j));
    centre = p.centre;
    spread = p.spread;
  });
}

// The parameters of a key image after its kind, in both functions that read one.
constexpr std::array<std::string_view, 12> kKeyParameters = {
    "by", "samples", "both", "seed", "row_offset", "protected", "shape", "strength", "means", "sds", "constant",
    "nan_last"};
// Text for the docstrings, joined to them as adjacent string literals. It sets no default itself:
// the values that apply are those used when args.given is false, so the two have to be kept in
// step, as does the order with kKeyParameters.
#define LACUNA_KEY_DEFAULTS                                                                             \
  "by=None, samples=None, both=False, seed=0, row_offset=0, protected=None, shape=None, strength=0.0, " \
  "means=None, sds=None, constant=None, nan_last=False"

// Appends the shared key parameters to a function's own names at compile time. For key_histogram,
// N = 4 and M = 12: its own names take 0 to 3, `by` lands at 4 and `nan_last` at 15. The optional
// names thus come after the required ones.
template <size_t N, size_t M>
constexpr std::array<std::string_view, N + M> joined(std::array<std::string_view, N> a, std::array<std::string_view, M> b) {
  std::array<std::string_view, N + M> out{};
  for (size_t i = 0; i < N; ++i) out[i] = a[i];
  for (size_t i = 0; i < M; ++i) out[N + i] = b[i];
  return out;
}

// Sixteen names: four of its own, which are required, and the twelve shared ones.
constexpr Signature<16> kHistogram{
    "key_histogram", joined<4, 12>({"block", "kind", "columns", "thresholds"}, kKeyParameters), 4,
    "key_histogram(block, kind, columns, thresholds, " LACUNA_KEY_DEFAULTS ")\n--\n\n"
    "Per listed column and threshold: the candidates with a smaller key, and those with that key."};

// The result has a row per listed column and an entry per threshold. Thresholds given as a vector
// still yield matrices, of shape (columns, 1).
PyObject* key_histogram(const Args& args) {
  Image block = read_image(args["block"]);
  Thresholds thresholds = read_thresholds(args["columns"], args["thresholds"], block.grid);
  KeyArguments keys = read_keys(args, block.grid);
  std::span<const uint64_t> columns = span_of<uint64_t>(thresholds.columns);
  // `keys` and `thresholds` own what the spans point to and live until the function returns, which
  // is after the work has ended.
  KeyHistogram histogram = detached([&] {
    return lacuna::key_histogram(block.grid, keys.image, columns, span_of<uint64_t>(thresholds.values),
                                 thresholds.width);
  });
  return result(Result::kKeyHistogram, matrix_of(histogram.below, columns.size(), thresholds.width, NPY_UINT64),
                 matrix_of(histogram.ties, columns.size(), thresholds.width, NPY_UINT64));
}

constexpr Signature<18> kBracket{
    "key_bracket", joined<6, 12>({"block", "kind", "columns", "lows", "highs", "cap"}, kKeyParameters), 6,
    "key_bracket(block, kind, columns, lows, highs, cap, " LACUNA_KEY_DEFAULTS ")\n--\n\n"
    "Per listed column: the candidates keyed below its low key, those keyed from it to its high key, "
    "and the keys of the first cap of these in row order."};

// `lows` and `highs` go by position in `columns`: for columns = {5, 2}, lows[1] belongs to column
// 2. The keys come back as a list of arrays, not a matrix, since the number found can differ
// between columns.
PyObject* key_bracket(const Args& args) {
  Image block = read_image(args["block"]);
  py::Ref columns = read_any_vector(args["columns"], NPY_UINT64, "columns");
  check_columns(span_of<uint64_t>(columns), block.grid.cols, "columns");
  const uint64_t slots = span_of<uint64_t>(columns).size();
  py::Ref lows = read_entries(args["lows"], NPY_UINT64, slots, "lows", "listed column");
  py::Ref highs = read_entries(args["highs"], NPY_UINT64, slots, "highs", "listed column");
  const uint64_t cap = read_u64(args["cap"], "cap");
  KeyArguments keys = read_keys(args, block.grid);
  KeyBracket found = detached([&] {
    return lacuna::key_bracket(block.grid, keys.image, span_of<uint64_t>(columns), span_of<uint64_t>(lows),
                               span_of<uint64_t>(highs), cap);
  });
  py::Ref list = py::Ref::check(PyList_New(static_cast<Py_ssize_t>(slots)));
  for (uint64_t s = 0; s < slots; ++s) {
    // PyList_SET_ITEM takes over the reference, hence release(). If an allocation fails midway,
    // the Ref drops the list, and Python accepts its unfilled entries being null.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(s), vector_of(found.keys[s], NPY_UINT64).release());
  }
  py::Ref below = vector_of(found.below, NPY_UINT64), inside = vector_of(found.inside, NPY_UINT64);
  // PyTuple_Pack takes references of its own, so the three Refs may drop theirs on return. This
  // yields a plain tuple rather than one of the named result types.
  return PyTuple_Pack(3, below.get(), inside.get(), list.get());
}

constexpr Signature<17> kMark{
    "mark", joined<5, 12>({"block", "kind", "columns", "thresholds", "quotas"}, kKeyParameters), 5,
    "mark(block, kind, columns, thresholds, quotas, " LACUNA_KEY_DEFAULTS ")\n--\n\n"
    "The mask of each listed column's candidates keyed below its threshold and its first quota ties."};

// The step that applies a plan: it turns a threshold and a quota of ties per column into the mask,
// and returns the mask with the count marked.
PyObject* mark(const Args& args) {
  Image block = read_image(args["block"]);
  Thresholds thresholds = read_thresholds(args["columns"], args["thresholds"], block.grid);
  // With a width of 1, values[s] is the threshold of listed column s, which the indexing below
  // relies on.
  if (thresholds.width != 1) py::raise(PyExc_ValueError, "mark takes one threshold per listed column");
  std::span<const uint64_t> columns = span_of<uint64_t>(thresholds.columns);
  // Sorting brings repeated columns side by side: {5, 2, 5} becomes {2, 5, 5}. It is done on a
  // copy because `columns` must keep its order, by which thresholds and quotas are matched to it.
  std::vector<uint64_t> sorted(columns.begin(), columns.end());
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) {
    py::raise(PyExc_ValueError, "mark takes each column once");
  }
  py::Ref quotas = read_entries(args["quotas"], NPY_UINT64, columns.size(), "quotas", "listed column");
  KeyArguments keys = read_keys(args, block.grid);
  // Allocated before the thread state is detached, because making a NumPy array needs it. The work
  // below then writes to the mask's cells alone.
  py::Ref mask = new_mask(block.grid);
  uint64_t marked = detached([&] {
    // Sized in advance so that each index writes its own element and the threads need no lock;
    // push_back from several threads would be a data race.
    std::vector<Cut> cuts(columns.size());
    parallel::for_each_index(columns.size(), [&](uint64_t s) {
      const uint64_t key = span_of<uint64_t>(thresholds.values)[s];
      // The row limit among candidates tied at the threshold is found first for each column, so
      // mark_cuts can decide by key and row and needs no running count of ties.
      cuts[s] = {columns[s], key, tie_rows(block.grid, keys.image, columns[s], key, span_of<uint64_t>(quotas)[s])};
    });
    return mark_cuts(block.grid, keys.image, cuts, mask_cells(mask));
  });
  return result(Result::kMarked, std::move(mask), number(marked));
}

// As with the other tables, Python goes on pointing to these entries, so they need static storage,
// and the null entry marks the end. A new function must be added before it.
PyMethodDef kPlanMethods[] = {
    method<kProtected, protected_columns>(), method<kCounts, column_counts>(), method<kPlanTable, plan_table>(),
    method<kMarColumns, mar_columns>(), method<kColumnSums, column_sums>(), method<kSummaries, column_summaries>(),
    method<kDeviationSums, deviation_sums>(), method<kMarDrivers, mar_drivers>(), method<kPlanMar, plan_mar>(),
    method<kPairSums, pair_sums>(), method<kColumnDrivers, column_drivers>(), method<kPlanColumns, plan_columns>(),
    method<kGmRanks, gm_ranks>(), method<kGmParameters, gm_parameters>(), method<kHistogram, key_histogram>(),
    method<kBracket, key_bracket>(), method<kMark, mark>(), {nullptr, nullptr, 0, nullptr}
};

}  // namespace

PyMethodDef* plan_methods() { return kPlanMethods; }

}  // namespace lacuna::kit
