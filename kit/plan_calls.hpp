// The functions of lacuna_kit._native that run the kit's removal as plan and apply, one block of
// rows at a time (core/generators/kit_plan.hpp): what lacuna_kit._plan drives over a list of
// blocks.
#pragma once

#include "binding/ref.hpp"

namespace lacuna::kit {

// protected_columns(seed, cols, row_offset, rows, stream_offset=0, reject=None) -> (columns, extra)
PyObject* protected_columns(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// column_counts(block, protected=None) -> (present, eligible, least, greatest)
PyObject* column_counts(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// plan_table(mechanism, mode, rows, cols, eligible, max_missing_per_column, missing_rate, seed,
//            stream_offset, centres=None, spreads=None) -> (picks, requested, target, placed, ended_short)
PyObject* plan_table(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// mar_columns(cols, max_missing_per_column, missing_rate, seed) -> (incomplete, candidates, stream_words)
PyObject* mar_columns(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// column_sums(block, state=None) -> state: (rows, first, sum, unlike_first, nans)
PyObject* column_sums(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// column_summaries(state) -> (means, values)
PyObject* column_summaries(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// deviation_sums(block, means, first, second, state=None) -> (cross, first_squares, second_squares)
PyObject* deviation_sums(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// mar_drivers(sums, rows, incomplete, candidates) -> drivers
PyObject* mar_drivers(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// plan_mar(mode, rows, cols, incomplete, drivers, values, max_missing_per_column, missing_rate, seed,
//          stream_words, centres=None, spreads=None) -> (picks, samples, requested, target, reached, by_threshold)
PyObject* plan_mar(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// pair_sums(block, listed, state=None, deviations=False) -> state: (n, values, equal)
PyObject* pair_sums(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// column_drivers(listed, state) -> drivers
PyObject* column_drivers(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// plan_columns(listed, counts, candidates) -> picks
PyObject* plan_columns(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// gm_ranks(mean, present) -> (lower, upper)
PyObject* gm_ranks(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// gm_parameters(mean, variance, present, lower, upper, least, greatest) -> (centres, spreads)
PyObject* gm_parameters(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// key_histogram(block, kind, columns, thresholds, by=None, samples=None, both=False, seed=0,
//               row_offset=0, protected=None) -> (below, ties)
PyObject* key_histogram(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// mark(block, kind, columns, thresholds, quotas, by=None, samples=None, both=False, seed=0,
//      row_offset=0, protected=None) -> (mask, marked)
PyObject* mark(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace lacuna::kit
