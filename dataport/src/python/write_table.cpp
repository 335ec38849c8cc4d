// write_table: a float64 array of the Matrix (copied as one block, or taking over its buffer),
// then, with an EncodingInfo, an object array with the texts of the text columns, or a
// DataFrame under the labels whose text columns are assigned as whole lists.
#include <cmath>
#include <string>
#include <vector>

#include "binding/errors.hpp"
#include "binding/matrix_array.hpp"
#include "binding/numpy_api.hpp"
#include "core/parallel.hpp"
#include "core/table.hpp"
#include "dataport/src/python/interchange.hpp"

namespace lacuna {
namespace {

using py::Ref;
using py::adopt_as_array;
using py::new_float_array;

// Read access to the cells that the result was made from.
struct Cells {
  const double* data;
  uint64_t rows;
  uint64_t cols;
  bool column_major;
  double at(uint64_t r, uint64_t c) const { return data[column_major ? c * rows + r : r * cols + c]; }
};

Cells cells_of(const Matrix& matrix) {
  return {matrix.data(), matrix.rows(), matrix.cols(), matrix.column_major()};
}

Ref copy_to_array(const Matrix& matrix) {
  Ref array = new_float_array(matrix.rows(), matrix.cols(), matrix.column_major(), nullptr);
  void* out = PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get()));
  if (matrix.size() > 0) parallel::copy_bytes(out, matrix.data(), matrix.size() * sizeof(double));
  return array;
}

// The Python texts of one decode table, each made once per call on first use.
class TextCache {
 public:
  explicit TextCache(const DecodeTable& table) : table_(table), dense_(table.size()) {}

  // The text of a cell (borrowed), or null when the cell has none: NaN, or a code that the
  // table does not hold.
  PyObject* text_of(double x) {
    if (std::isnan(x)) return nullptr;
    uint64_t code = saturating_u64(x);
    if (code < dense_.size()) {
      Entry& entry = dense_[code];
      if (!entry.known) entry = make(code);
      return entry.text.get();
    }
    auto found = sparse_.find(code);
    if (found == sparse_.end()) found = sparse_.emplace(code, make(code)).first;
    return found->second.text.get();
  }

 private:
  struct Entry {
    bool known = false;
    Ref text;
  };

  Entry make(uint64_t code) {
    Entry entry;
    entry.known = true;
    auto found = table_.find(code);
    if (found != table_.end()) {
      const std::string& text = found->second;
      entry.text = Ref::check(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    }
    return entry;
  }

  const DecodeTable& table_;
  std::vector<Entry> dense_;  // codes below the table's size, as read_table assigns them
  std::unordered_map<uint64_t, Entry> sparse_;
};

const DecodeTable& decode_table(const EncodingInfo& encoding, uint64_t column) {
  auto found = encoding.decode_maps.find(column);
  if (found == encoding.decode_maps.end()) fault("no entry found for key");
  return found->second;
}

[[noreturn]] void index_fault(const char* what, uint64_t index, uint64_t count) {
  fault(std::string("index out of bounds: ") + what + " " + std::to_string(index) + " of " +
        std::to_string(count));
}

Ref text_object(const std::string& text) {
  return Ref::check(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

Ref cell_key(PyObject* first, PyObject* second) {
  return Ref::check(PyTuple_Pack(2, first, second));
}

Ref write_array(Ref a, Cells cells, const EncodingInfo* encoding) {
  if (encoding == nullptr) return a;
  Ref numpy = Ref::check(PyImport_ImportModule("numpy"));
  Ref array_function = Ref::check(PyObject_GetAttrString(numpy.get(), "array"));
  Ref b = Ref::check(PyObject_CallOneArg(array_function.get(), a.get()));
  Ref o = Ref::check(PyObject_CallMethod(b.get(), "astype", "s", "object"));
  Ref missing = text_object("NaN");
  for (uint64_t c : encoding->text_columns) {
    TextCache texts(decode_table(*encoding, c));
    Ref column = Ref::check(PyLong_FromUnsignedLongLong(c));
    for (uint64_t r = 0; r < cells.rows; ++r) {
      if (c >= cells.cols) index_fault("column", c, cells.cols);
      PyObject* text = texts.text_of(cells.at(r, c));
      Ref row = Ref::check(PyLong_FromUnsignedLongLong(r));
      Ref key = cell_key(row.get(), column.get());
      py::check_status(PyObject_SetItem(o.get(), key.get(), text != nullptr ? text : missing.get()));
    }
  }
  return o;
}

template <class MakeArray>
Ref write_frame(MakeArray&& make_array, Cells cells, const std::vector<std::string>& labels,
                const EncodingInfo* encoding) {
  Ref pandas = Ref::check(PyImport_ImportModule("pandas"));
  Ref kwargs = Ref::check(PyDict_New());
  Ref names = Ref::check(PyList_New(static_cast<Py_ssize_t>(labels.size())));
  for (size_t i = 0; i < labels.size(); ++i) {
    PyList_SET_ITEM(names.get(), static_cast<Py_ssize_t>(i), text_object(labels[i]).release());
  }
  py::check_status(PyDict_SetItemString(kwargs.get(), "columns", names.get()));
  Ref frame_type = Ref::check(PyObject_GetAttrString(pandas.get(), "DataFrame"));
  Ref a = make_array();
  Ref args = Ref::check(PyTuple_Pack(1, a.get()));
  Ref df = Ref::check(PyObject_Call(frame_type.get(), args.get(), kwargs.get()));
  if (encoding == nullptr) return df;

  Ref all_rows = Ref::check(PySlice_New(nullptr, nullptr, nullptr));
  for (uint64_t c : encoding->text_columns) {
    TextCache texts(decode_table(*encoding, c));
    if (c >= cells.cols && cells.rows > 0) index_fault("column", c, cells.cols);
    Ref values = Ref::check(PyList_New(static_cast<Py_ssize_t>(cells.rows)));
    for (uint64_t r = 0; r < cells.rows; ++r) {
      PyObject* text = texts.text_of(cells.at(r, c));
      if (text == nullptr) text = Py_None;
      PyList_SET_ITEM(values.get(), static_cast<Py_ssize_t>(r), Py_NewRef(text));
    }
    if (c >= labels.size()) index_fault("label", c, labels.size());
    Ref label = text_object(labels[c]);
    Ref column = Ref::check(PyObject_GetItem(df.get(), label.get()));
    Ref converted = Ref::check(PyObject_CallMethod(column.get(), "astype", "s", "object"));
    py::check_status(PyObject_SetItem(df.get(), label.get(), converted.get()));
    Ref loc = Ref::check(PyObject_GetAttrString(df.get(), "loc"));
    Ref key = cell_key(all_rows.get(), label.get());
    py::check_status(PyObject_SetItem(loc.get(), key.get(), values.get()));
  }
  return df;
}

}  // namespace

py::Ref write_table(const Matrix& matrix, const Labels& labels, const EncodingInfo* encoding) {
  if (labels) return write_frame([&] { return copy_to_array(matrix); }, cells_of(matrix), *labels, encoding);
  return write_array(copy_to_array(matrix), cells_of(matrix), encoding);
}

py::Ref write_table(Matrix&& matrix, const Labels& labels, const EncodingInfo* encoding) {
  // Text cells are read back after Python code has seen the array, so the result takes the
  // buffer over only when no text column needs it.
  if (encoding != nullptr && !encoding->text_columns.empty()) return write_table(matrix, labels, encoding);
  Cells cells = cells_of(matrix);
  if (labels) return write_frame([&] { return adopt_as_array(matrix); }, cells, *labels, encoding);
  return write_array(adopt_as_array(matrix), cells, encoding);
}

}  // namespace lacuna
