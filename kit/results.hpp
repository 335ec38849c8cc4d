// The named results of lacuna_kit._native: struct sequences, tuples whose entries also have
// names (like os.stat_result), each type defined once here with its fields and made when the
// module is executed. Python reads them by name; lacuna_kit/_native.pyi documents the fields.
#pragma once

#include <cstddef>

#include "binding/errors.hpp"
#include "binding/ref.hpp"

namespace lacuna::kit {

enum class Result : size_t {
  kTableOutcome,     // amputate_table; its last fields, amputated and uncorrelated, are read by name only
  kColumnsOutcome,   // amputate_columns
  kProtectedDraws,   // protected_columns
  kColumnCounts,     // column_counts
  kTablePlan,        // plan_table
  kMarStart,         // mar_columns
  kColumnSums,       // column_sums (also read back as its state)
  kColumnSummaries,  // column_summaries
  kDeviationSums,    // deviation_sums (also read back)
  kMarPlan,          // plan_mar
  kPairSums,         // pair_sums (also read back)
  kGmRanks,          // gm_ranks
  kGmParameters,     // gm_parameters
  kKeyHistogram,     // key_histogram
  kMarked,           // mark
  kLogisticOutcome,  // logistic_columns
  kDrivers,          // choose_drivers, column_drivers
  kLogisticKeys,     // logistic_keys
  kPatternRows,      // pattern_rows
  kPatternKeys,      // pattern_keys
  kSeriesRuns,       // series_runs
  kCount,
};

// Makes the types (once per process) and adds each to the module under its name; 0 or -1 with
// an error set.
int add_result_types(PyObject* module);

// The number of fields of a result type.
size_t field_count(Result result);

// A new result of the type, taking over the items (one per field, in order).
PyObject* new_result(Result result, py::Ref* items, size_t count);

template <class... Items>
PyObject* result(Result type, Items... items) {
  py::Ref all[] = {std::move(items)...};
  return new_result(type, all, sizeof...(items));
}

}  // namespace lacuna::kit
