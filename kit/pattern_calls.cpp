// The response-pattern entries of lacuna_kit._native: arguments read and checked so that no
// index leaves its array, the work with the thread state detached and open to Ctrl-C, the results
// as new arrays.
#include "kit/pattern_calls.hpp"

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "binding/args.hpp"
#include "binding/detached.hpp"
#include "binding/errors.hpp"
#include "binding/numpy_api.hpp"
#include "core/generators/logistic.hpp"
#include "core/generators/patterns.hpp"
#include "kit/convert.hpp"
#include "kit/entry.hpp"
#include "kit/results.hpp"

namespace lacuna::kit {
namespace {

// FORCECAST accepts a list or another element type by plain casting, so a float 2.7 read as uint64
// becomes 2. The result is aligned and C-contiguous, which a span over its data needs.
py::Ref read_any(PyObject* obj, int type, const char* name) {
  py::Ref array = py::convert(name, [&] {
    return py::Ref::check(PyArray_FROM_OTF(obj, type, NPY_ARRAY_IN_ARRAY | NPY_ARRAY_FORCECAST));
  });
  // PyArray_FROM_OTF takes input with any number of dimensions, so a bare number (zero dimensions)
  // is refused here along with a matrix.
  if (PyArray_NDIM(as_array(array)) != 1) py::raise(PyExc_ValueError, std::string(name) + " must be one-dimensional");
  return array;
}

// Rows ascending and distinct (what the core's entries take).
std::span<const uint64_t> read_rows(const py::Ref& array, const char* name) {
  // The span borrows the array's data, so the caller has to hold the Ref for as long as it uses
  // the rows.
  std::span<const uint64_t> rows = span_of<uint64_t>(array);
  // Starting at 1 lets an empty or one-entry list pass. For {3, 5, 5} the check fails at i = 2,
  // where 5 <= 5.
  for (size_t i = 1; i < rows.size(); ++i) {
    if (rows[i] <= rows[i - 1]) py::raise(PyExc_ValueError, std::string(name) + " must be ascending and distinct");
  }
  return rows;
}

Shape read_pattern_shape(PyObject* obj) {
  if (!PyUnicode_Check(obj)) py::raise(PyExc_TypeError, "shape must be a str");
  const char* text = PyUnicode_AsUTF8(obj);
  // PyUnicode_AsUTF8 has set a Python error when it returns null (for a lone surrogate, say), so
  // PyErrSet passes that one on instead of raising another.
  if (text == nullptr) throw py::PyErrSet{};
  const std::string name(text);
  if (name == "RIGHT") return Shape::kRight;
  if (name == "LEFT") return Shape::kLeft;
  if (name == "MID") return Shape::kMid;
  if (name == "TAIL") return Shape::kTail;
  py::raise(PyExc_ValueError, "shape must be \"RIGHT\", \"LEFT\", \"MID\" or \"TAIL\", not \"" + name + "\"");
}

// The number after the names is how many of them a caller must give, here all four. In the text,
// the line with -- ends the signature that Python reads from a docstring.
constexpr Signature<4> kStreamKeys{"stream_keys", {"seed", "nonce", "group", "items"}, 4,
    "stream_keys(seed, nonce, group, items)\n--\n\n"
    "The 64-bit key of each item (ascending) of group `group` of the counter-based stream `nonce`, laid out "
    "as the MCAR keys are (nonce 1 and group = column are the MCAR keys)."};

PyObject* stream_keys(const Args& args) {
  const uint64_t seed = read_u64(args["seed"], "seed");
  const uint64_t nonce = read_u64(args["nonce"], "nonce");
  const uint64_t group = read_u64(args["group"], "group");
  // The largest group accepted is 2**24 - 1 = 16777215.
  if (group >= (uint64_t{1} << 24)) py::raise(PyExc_ValueError, "group must be below 2**24");
  py::Ref array = read_any(args["items"], NPY_UINT64, "items");
  std::span<const uint64_t> items = read_rows(array, "items");
  std::vector<uint64_t> out(items.size());
  // The bare name would find this wrapper, which takes an Args, so the core's function is named
  // with its namespace. `out` has its full length beforehand, and the lambda touches no Python
  // object.
  py::interruptible([&] { lacuna::stream_keys(seed, nonce, group, items, out); });
  return new_vector(out, NPY_UINT64).release();
}

constexpr Signature<3> kAssignPatterns{"assign_patterns", {"seed", "rows", "sizes"}, 3,
    "assign_patterns(seed, rows, sizes)\n--\n\n"
    "The pattern (int64) of each candidate row (ascending): by ascending row-to-pattern key (stream nonce 2, "
    "group 0), ties to the earlier row, the first sizes[0] rows to pattern 0, the next sizes[1] to pattern 1, "
    "...; the sizes sum to the number of rows."};

PyObject* assign_patterns(const Args& args) {
  const uint64_t seed = read_u64(args["seed"], "seed");
  py::Ref rows_array = read_any(args["rows"], NPY_UINT64, "rows");
  std::span<const uint64_t> rows = read_rows(rows_array, "rows");
  py::Ref sizes_array = read_any(args["sizes"], NPY_UINT64, "sizes");
  std::span<const uint64_t> sizes = span_of<uint64_t>(sizes_array);
  uint64_t total = 0;
  for (uint64_t s : sizes) {
    // `total` stays at or below rows.size(), so the subtraction can't wrap and the sum can't
    // overflow. With 5 rows and sizes {2, 4}, the second step finds 4 > 5 - 2 and raises.
    if (s > rows.size() - total) py::raise(PyExc_ValueError, "sizes must sum to the number of rows");
    total += s;
  }
  // The loop stops sums that are too large; this stops those that fall short, such as {2, 2} for 5
  // rows.
  if (total != rows.size()) py::raise(PyExc_ValueError, "sizes must sum to the number of rows");
  std::vector<uint32_t> pattern = py::interruptible([&] { return lacuna::assign_patterns(seed, rows, sizes); });
  // The core gives 32-bit pattern numbers, widened here to the int64 that the entry promises.
  std::vector<int64_t> out(pattern.begin(), pattern.end());
  return new_vector(out, NPY_INT64).release();
}

// What pattern_rows and pattern_keys both read: the seed, the pattern, its group's rows, their
// scores (none for MCAR) and the shape and strength of its keys. The arrays stay held while the
// spans over them are used.
struct PatternGroup {
  uint64_t seed;
  uint64_t pattern;
  py::Ref rows_array;
  std::span<const uint64_t> rows;
  py::Ref scores_array;
  std::span<const double> scores;
  Shape shape;
  double strength;
};

// Returning the struct by value keeps its spans valid: they point into the arrays' own data, which
// the Refs moved along with them still hold.
PatternGroup read_pattern_group(const Args& args) {
  PatternGroup g;
  g.seed = read_u64(args["seed"], "seed");
  g.pattern = read_u64(args["pattern"], "pattern");
  if (g.pattern >= (uint64_t{1} << 24)) py::raise(PyExc_ValueError, "pattern must be below 2**24");
  g.rows_array = read_any(args["rows"], NPY_UINT64, "rows");
  g.rows = read_rows(g.rows_array, "rows");
  if (args.given("scores")) {
    g.scores_array = read_any(args["scores"], NPY_DOUBLE, "scores");
    if (static_cast<size_t>(PyArray_SIZE(as_array(g.scores_array))) != g.rows.size()) {
      py::raise(PyExc_ValueError, "scores must have one entry per row");
    }
  }
  g.scores = span_of<double>(g.scores_array);
  for (double x : g.scores) {
    // One NaN or infinity would spoil the mean and sd by which the scores are standardised.
    if (!std::isfinite(x)) py::raise(PyExc_ValueError, "scores must be finite");
  }
  g.shape = read_pattern_shape(args["shape"]);
  g.strength = read_double(args["strength"], "strength");
  // NaN < 0 is false, so the sign test alone would let NaN through.
  if (!std::isfinite(g.strength) || g.strength < 0) {
    py::raise(PyExc_ValueError, "strength must be a finite number >= 0, not " + std::to_string(g.strength));
  }
  return g;
}

constexpr Signature<7> kPatternRows{"pattern_rows",
    {"seed", "pattern", "rows", "scores", "take", "shape", "strength"}, 7,
    "pattern_rows(seed, pattern, rows, scores, take, shape, strength)\n--\n\n"
    "The `take` rows of a pattern's group (rows ascending) with the largest keys strength * eta + logit(u), "
    "eta the shaped standardised score and u from the row noise (stream nonce 3, group = pattern); no scores "
    "(None): the noise alone. A PatternRows (rows, constant, mean, sd)."};

PyObject* pattern_rows(const Args& args) {
  const PatternGroup g = read_pattern_group(args);
  const uint64_t take = read_u64(args["take"], "take");
  PatternChoice choice = py::interruptible([&] {
    return choose_pattern_rows(g.seed, g.pattern, g.rows, g.scores, take, g.shape, g.strength);
  });
  // Without scores there is nothing to standardise, so the flag is False whatever choice.z holds.
  // An empty group given empty scores ends the same way.
  const bool constant = !g.scores.empty() && choice.z.constant;
  return result(Result::kPatternRows, new_vector(choice.rows, NPY_UINT64), truth(constant),
                py::Ref::check(PyFloat_FromDouble(choice.z.mean)), py::Ref::check(PyFloat_FromDouble(choice.z.sd)));
}

constexpr Signature<9> kPatternKeys{"pattern_keys",
    {"seed", "pattern", "rows", "scores", "shape", "strength", "mean", "sd", "constant"}, 9,
    "pattern_keys(seed, pattern, rows, scores, shape, strength, mean, sd, constant)\n--\n\n"
    "The keys that rank rows (ascending) of a pattern's group, as pattern_rows ranks them: a PatternKeys (order, "
    "noise), the order key of strength * eta + logit(u) with eta the score standardised by (mean, sd) and "
    "shaped (no scores, None, or constant: logit(u) alone), and the noise key of stream nonce 3, group = "
    "pattern."};

PyObject* pattern_keys(const Args& args) {
  const PatternGroup g = read_pattern_group(args);
  // These figures come from the caller rather than from the scores at hand, so a part of a group
  // can be keyed with the mean, sd and flag that pattern_rows returned for the whole group.
  const Standardisation z{read_double(args["mean"], "mean"), read_double(args["sd"], "sd"), read_flag(args["constant"])};
  std::vector<uint64_t> order(g.rows.size()), noise(g.rows.size());
  py::interruptible([&] { lacuna::pattern_keys(g.seed, g.pattern, g.rows, g.scores, z, g.shape, g.strength, order, noise); });
  return result(Result::kPatternKeys, new_vector(order, NPY_UINT64), new_vector(noise, NPY_UINT64));
}

// Python keeps pointers to these entries after PyModule_AddFunctions, so the table must outlive
// the functions made from it; static storage sees to that. Reading stops at the null entry.
PyMethodDef kPatternMethods[] = {
    method<kStreamKeys, stream_keys>(), method<kAssignPatterns, assign_patterns>(),
    method<kPatternRows, pattern_rows>(), method<kPatternKeys, pattern_keys>(), {nullptr, nullptr, 0, nullptr}};

}  // namespace

PyMethodDef* pattern_methods() { return kPatternMethods; }

}  // namespace lacuna::kit
