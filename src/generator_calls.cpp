// The generator calls: the rest of the prologue (reading the table, the rate check with its
// warning, the target count), the mechanism, and the epilogue that writes the result back.
#include <string>
#include <utility>

#include "binding/errors.hpp"
#include "binding/warnings.hpp"
#include "dataport/src/python/interchange.hpp"
#include "src/generator_state.hpp"
#include "core/generators/mar.hpp"
#include "core/generators/mnar.hpp"

namespace lacuna {
namespace {

// The table as read, the rate after the check and the number of cells to remove.
struct Prepared {
  ReadResult table;
  double rate;
  uint64_t target;
};

// Reads the table, checks the rate against the per-column limit (warning when it lowers it) and
// computes the target count.
Prepared prepare(const GeneratorState& state, PyObject* data, double missing_rate) {
  ReadResult table = read_table(data);
  TableTarget counts = table_target(table.matrix.rows(), table.matrix.cols(), state.max_missing_per_column, missing_rate);
  if (counts.warning) py::warn(*counts.warning);
  return {std::move(table), counts.rate, counts.target};
}

// Warns when a removal loop ended before its target.
void report_short(const Removal& removal, uint64_t target) {
  if (!removal.ended_short) return;
  py::warn("Generation stopped early: removed " + std::to_string(removal.placed) + " of the " +
           std::to_string(target) + " requested cells");
}

// Builds the caller's kind of container from the changed table.
py::Ref finish(ReadResult&& table) {
  const EncodingInfo* encoding = table.encoding ? &*table.encoding : nullptr;
  return write_table(std::move(table.matrix), table.labels, encoding);
}

}  // namespace

py::Ref call_generator(GeneratorKind kind, GeneratorState& state, PyObject* data, double missing_rate) {
  Prepared prepared = prepare(state, data, missing_rate);
  if (kind == GeneratorKind::kMar) {
    if (!amputate_mar(state.mode, state.max_missing_per_column, prepared.rate, prepared.table.matrix,
                      prepared.target, state.source)) {
      py::raise(PyExc_RuntimeError,
                "After 500000 iterations the desired amount of missing_rate has not been reached stopping now!");
    }
    return finish(std::move(prepared.table));
  }
  Removal removal = amputate_mnar(state.mode, prepared.table.matrix, prepared.target, state.source);
  report_short(removal, prepared.target);
  return finish(std::move(prepared.table));
}

}  // namespace lacuna
