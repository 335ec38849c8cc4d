/*
 * Defines the struct sequence types that the module's functions return, and builds their
 * instances. A static table pairs each Result value, by position, with a type name, a doc string
 * and field names; add_result_types turns those entries into Python types, keeps them in a
 * process-wide array and adds them to the module. new_result then looks a type up by the same
 * index and fills in one instance. The types therefore have to be made before a result is built,
 * and the enum, the table and the array of types have to keep one order.
 */
#include "kit/results.hpp"

#include <array>
#include <string>
#include <vector>

#include "core/fault.hpp"

namespace lacuna::kit {
namespace {

// Holds its strings by pointer, without copying them, so each has to live as long as the types do;
// string literals do.
struct Definition {
  const char* name;  // qualified, so that repr and pickling find the type
  const char* doc;
  std::vector<const char*> fields;
  // The fields that are entries of the tuple, the first ones; any after them are read by name
  // only (0: all).
  size_t in_sequence = 0;
};

// In the order of Result.
const std::array<Definition, static_cast<size_t>(Result::kCount)>& definitions() {
  // Built on the first call. The length comes from kCount, so an enumerator added without an entry
  // here still compiles and leaves the last entry with a null name.
  static const std::array<Definition, static_cast<size_t>(Result::kCount)> kDefinitions = {{
      {"lacuna_kit._native.TableOutcome", "What the table form removed.",
       {"mask", "requested", "target", "removed", "ended_short", "unreachable", "amputated", "uncorrelated"},
       6},
      {"lacuna_kit._native.ColumnsOutcome", "What the per-column form removed.", {"mask", "removed"}},
      {"lacuna_kit._native.ProtectedDraws", "A block's protected columns and the extra stream values they took.",
       {"columns", "extra"}},
      {"lacuna_kit._native.ColumnCounts", "A block's counts per column.", {"present", "eligible", "least", "greatest"}},
      {"lacuna_kit._native.TablePlan", "The table form's plan from counts.",
       {"picks", "requested", "target", "placed", "ended_short"}},
      {"lacuna_kit._native.MarStart", "MAR's incomplete columns, the candidates for drivers and the stream position.",
       {"incomplete", "candidates", "stream_words"}},
      {"lacuna_kit._native.ColumnSums", "Running sums per column.", {"rows", "first", "sum", "unlike_first", "nans"}},
      {"lacuna_kit._native.ColumnSummaries", "Each column's mean and count of values.", {"means", "values"}},
      {"lacuna_kit._native.DeviationSums", "Running sums of deviation products and squares.",
       {"cross", "first_squares", "second_squares"}},
      {"lacuna_kit._native.MarPlan", "MAR's table-form plan per pair.",
       {"picks", "samples", "requested", "target", "reached", "by_threshold"}},
      {"lacuna_kit._native.PairSums", "The per-column form's running correlation sums per pair.",
       {"n", "values", "equal"}},
      {"lacuna_kit._native.GmRanks", "The ranks of the values that give each GM centre.", {"lower", "upper"}},
      {"lacuna_kit._native.GmParameters", "GM centres and spreads.", {"centres", "spreads"}},
      {"lacuna_kit._native.KeyHistogram", "Per column and threshold: candidates keyed below it, and at it.",
       {"below", "ties"}},
      {"lacuna_kit._native.Marked", "A block's mask and the number of cells it marks.", {"mask", "marked"}},
      {"lacuna_kit._native.LogisticOutcome", "What the LOGISTIC per-column removal removed, and each column's "
       "candidates and standardisation.",
       {"mask", "removed", "candidates", "constant", "means", "sds"}},
      {"lacuna_kit._native.Drivers", "The MAR driver of every listed column, and whether it is the fallback.",
       {"drivers", "fallback"}},
      {"lacuna_kit._native.LogisticKeys", "Per row and listed column: the LOGISTIC order key, the MCAR key, and "
       "whether the cell is a candidate.",
       {"order", "mcar", "candidate"}},
      {"lacuna_kit._native.PatternRows", "The rows a response pattern amputes, and the standardisation of its "
       "scores.",
       {"rows", "constant", "mean", "sd"}},
      {"lacuna_kit._native.PatternKeys", "The order and noise keys that rank the rows of a response pattern's group.",
       {"order", "noise"}},
      {"lacuna_kit._native.SeriesRuns", "The runs cut into time series: the cells removed, the full runs placed, "
       "the full runs that fit, and whether the short run was placed.",
       {"mask", "runs", "capacity", "short_placed"}},
  }};
  return kDefinitions;
}

// Made once, kept for the life of the process (the module may be executed more than once).
std::array<PyTypeObject*, static_cast<size_t>(Result::kCount)> types{};

// Returns a new type, or null with a Python error set. TableOutcome has eight fields and
// in_sequence 6, so len() and unpacking see six and the last two are reached only as attributes;
// Marked leaves in_sequence at 0, so both its fields are entries.
PyTypeObject* make_type(const Definition& d) {
  std::vector<PyStructSequence_Field> fields;
  for (const char* name : d.fields) fields.push_back({name, nullptr});
  // CPython finds the end of the field list by this null name.
  fields.push_back({nullptr, nullptr});
  // Counts d.fields, since the local vector is one longer by its terminator.
  const size_t in_sequence = d.in_sequence == 0 ? d.fields.size() : d.in_sequence;
  PyStructSequence_Desc desc{d.name, d.doc, fields.data(), static_cast<int>(in_sequence)};
  // The type copies the field names' pointers, which are string literals.
  return PyStructSequence_NewType(&desc);
}

}  // namespace

int add_result_types(PyObject* module) {
  for (size_t i = 0; i < types.size(); ++i) {
    const Definition& d = definitions()[i];
    // When a type fails to be made, the earlier ones stay in the array and a later attempt goes on
    // from them.
    if (types[i] == nullptr) {
      types[i] = make_type(d);
      if (types[i] == nullptr) return -1;
    }
    std::string name(d.name);
    // Keeps what follows the last dot: lacuna_kit._native.Marked is added as Marked.
    name = name.substr(name.rfind('.') + 1);
    // The module gets a reference of its own, so the one held in types stays valid when the module
    // goes away.
    if (PyModule_AddObjectRef(module, name.c_str(), reinterpret_cast<PyObject*>(types[i])) < 0) return -1;
  }
  return 0;
}

size_t field_count(Result result) { return definitions()[static_cast<size_t>(result)].fields.size(); }

PyObject* new_result(Result result, py::Ref* items, size_t count) {
  const size_t index = static_cast<size_t>(result);
  // The count includes the fields read by name only: a TableOutcome takes eight items, not six.
  // Both checks come before any release, so on a fault the items still belong to their Refs.
  if (count != field_count(result)) fault("a result of " + std::string(definitions()[index].name) + " with the wrong number of fields");
  if (types[index] == nullptr) fault("the result types are not made");
  PyObject* out = PyStructSequence_New(types[index]);
  if (out == nullptr) throw py::PyErrSet{};
  // SetItem steals the reference, hence release(); otherwise the tuple and the Ref would both drop
  // the same one.
  for (size_t i = 0; i < count; ++i) PyStructSequence_SetItem(out, static_cast<Py_ssize_t>(i), items[i].release());
  return out;
}

}  // namespace lacuna::kit
