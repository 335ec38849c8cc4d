// Module lacuna_kit._native: the private native entry of lacuna_kit, provided by the same
// extension file as lacuna and dataport, so that all three share one PanicException class.
#include "binding/errors.hpp"
#include "binding/numpy_api.hpp"
#include "kit/calls.hpp"
#include "kit/plan_calls.hpp"

namespace {

int kit_exec(PyObject* module) {
  return lacuna::py::entry_status([&] {
    lacuna::py::import_numpy();
    PyObject* panic = lacuna::py::panic_exception_type();
    if (panic == nullptr) throw lacuna::py::PyErrSet{};
    lacuna::py::check_status(PyObject_SetAttrString(module, "PanicException", panic));
  });
}

#define PLAN_ENTRY(name) \
  reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(lacuna::kit::name)), METH_FASTCALL | METH_KEYWORDS

PyMethodDef kit_methods[] = {
    {"amputate_table", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(lacuna::kit::amputate_table)),
     METH_FASTCALL | METH_KEYWORDS,
     "amputate_table(image, mechanism, mode, mean, variance, block_width, block_height, n_blobs, "
     "max_missing_per_column, missing_rate, seed)\n--\n\n"
     "The table form: the mask of removed cells and (requested, target, removed, ended_short, unreachable)."},
    {"amputate_columns", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(lacuna::kit::amputate_columns)),
     METH_FASTCALL | METH_KEYWORDS,
     "amputate_columns(image, mechanism, mode, listed, counts, mean, variance, seed)\n--\n\n"
     "The per-column form: the mask of removed cells and the cells removed per column."},
    {"protected_columns", PLAN_ENTRY(protected_columns),
     "protected_columns(seed, cols, row_offset, rows, stream_offset=0, reject=None)\n--\n\n"
     "The protected column of each row of a block and the extra stream values its draws took."},
    {"column_counts", PLAN_ENTRY(column_counts),
     "column_counts(block, protected=None)\n--\n\n"
     "Per column: (present, eligible, least, greatest), the last two as totalOrder keys."},
    {"plan_table", PLAN_ENTRY(plan_table),
     "plan_table(mechanism, mode, rows, cols, eligible, max_missing_per_column, missing_rate, seed, "
     "stream_offset, centres=None, spreads=None)\n--\n\n"
     "The table form's plan from counts: (picks, requested, target, placed, ended_short)."},
    {"mar_columns", PLAN_ENTRY(mar_columns),
     "mar_columns(cols, max_missing_per_column, missing_rate, seed)\n--\n\n"
     "MAR's incomplete columns, the candidates for drivers, and the stream position after their draws."},
    {"column_sums", PLAN_ENTRY(column_sums),
     "column_sums(block, state=None)\n--\n\n"
     "The running sums (rows, first, sum, unlike_first, nans) continued with the block's rows."},
    {"column_summaries", PLAN_ENTRY(column_summaries),
     "column_summaries(state)\n--\n\nEach column's mean and count of values from the running sums."},
    {"deviation_sums", PLAN_ENTRY(deviation_sums),
     "deviation_sums(block, means, first, second, state=None)\n--\n\n"
     "The running sums of deviation products and squares continued with the block's rows."},
    {"mar_drivers", PLAN_ENTRY(mar_drivers),
     "mar_drivers(sums, rows, incomplete, candidates)\n--\n\nEach incomplete column's driver."},
    {"plan_mar", PLAN_ENTRY(plan_mar),
     "plan_mar(mode, rows, cols, incomplete, drivers, values, max_missing_per_column, missing_rate, seed, "
     "stream_words, centres=None, spreads=None)\n--\n\n"
     "MAR's table-form plan: (picks, samples, requested, target, reached, by_threshold) per pair."},
    {"pair_sums", PLAN_ENTRY(pair_sums),
     "pair_sums(block, listed, state=None, deviations=False)\n--\n\n"
     "The per-column form's running correlation sums of each (listed, unlisted) pair: (n, values, equal)."},
    {"column_drivers", PLAN_ENTRY(column_drivers),
     "column_drivers(listed, state)\n--\n\nThe per-column form's driver of every listed column."},
    {"plan_columns", PLAN_ENTRY(plan_columns),
     "plan_columns(listed, counts, candidates)\n--\n\nThe per-column form's picks."},
    {"gm_ranks", PLAN_ENTRY(gm_ranks),
     "gm_ranks(mean, present)\n--\n\nThe ranks (lower, upper) of the values that give each GM centre."},
    {"gm_parameters", PLAN_ENTRY(gm_parameters),
     "gm_parameters(mean, variance, present, lower, upper, least, greatest)\n--\n\n"
     "GM centres and spreads from the totalOrder keys of the values at the centre ranks and the extremes."},
    {"key_histogram", PLAN_ENTRY(key_histogram),
     "key_histogram(block, kind, columns, thresholds, by=None, samples=None, both=False, seed=0, row_offset=0, "
     "protected=None)\n--\n\n"
     "Per listed column and threshold: the candidates with a smaller key, and those with that key."},
    {"mark", PLAN_ENTRY(mark),
     "mark(block, kind, columns, thresholds, quotas, by=None, samples=None, both=False, seed=0, row_offset=0, "
     "protected=None)\n--\n\n"
     "The mask of each listed column's candidates keyed below its threshold and its first quota ties."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot kit_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(kit_exec)},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

PyModuleDef kit_module = {
    PyModuleDef_HEAD_INIT, "lacuna_kit._native", "The private native entry of lacuna_kit.", 0, kit_methods,
    kit_slots, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__native() { return PyModuleDef_Init(&kit_module); }
