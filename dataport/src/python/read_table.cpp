// read_table: the kind of a Python table by its type name, the column labels of a DataFrame,
// the direct copy of 2-D float64 arrays, and the cell-by-cell path (one cell at a time, a column
// turning to text at its first cell that does not convert to a float), finished on the pool.
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "binding/args.hpp"
#include "binding/errors.hpp"
#include "binding/numpy_api.hpp"
#include "dataport/src/python/array_buffer.hpp"
#include "core/text_columns.hpp"
#include "dataport/src/python/interchange.hpp"

namespace lacuna {
namespace {

using py::Ref;

// Rows reserved ahead for a column when the row count comes from an object that is not a
// NumPy array and may claim more rows than it has.
constexpr uint64_t kUntrustedReserve = uint64_t{1} << 16;

enum class Kind { kArray, kFrame };

std::string utf8_of(PyObject* text) {
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size);
  if (utf8 == nullptr) py::fault_from_python(py::kUnexpectedFailure);
  return std::string(utf8, static_cast<size_t>(size));
}

// The type's __name__ (no module), through str().
std::string type_name(PyObject* data) {
  Ref name = Ref::expect(PyType_GetName(Py_TYPE(data)));
  Ref text = Ref::expect(PyObject_Str(name.get()));
  return utf8_of(text.get());
}

Kind kind_of(PyObject* data) {
  std::string name = type_name(data);
  if (name == "ndarray" || name == "memmap") return Kind::kArray;
  if (name == "DataFrame") return Kind::kFrame;
  // The type name on standard output before the TypeError is deliberate: users know it, so it stays.
  std::string line = name + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  py::raise(PyExc_TypeError,
            "Unsupported type: '" + name + "'. Supported types are: numpy.ndarray, pandas.DataFrame");
}

// The labels when `columns` is a sequence of str; nullopt (error discarded) otherwise.
std::optional<std::vector<std::string>> text_labels(PyObject* columns) {
  if (!PySequence_Check(columns)) return std::nullopt;
  std::vector<std::string> labels;
  Py_ssize_t size = PyObject_Length(columns);
  if (size < 0) {
    py::discard_error();
  } else {
    labels.reserve(std::min<uint64_t>(static_cast<uint64_t>(size), kUntrustedReserve));
  }
  Ref iterator = Ref::steal(PyObject_GetIter(columns));
  if (!iterator) {
    py::discard_error();
    return std::nullopt;
  }
  while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
    if (!PyUnicode_Check(item.get())) return std::nullopt;
    Py_ssize_t length = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(item.get(), &length);
    if (utf8 == nullptr) {
      py::discard_error();
      return std::nullopt;
    }
    labels.emplace_back(utf8, static_cast<size_t>(length));
  }
  if (PyErr_Occurred()) {
    py::discard_error();
    return std::nullopt;
  }
  return labels;
}

// The labels from columns.tolist(): integers as decimal texts. Failures propagate.
std::vector<std::string> integer_labels(PyObject* columns) {
  Ref list = Ref::check(PyObject_CallMethod(columns, "tolist", nullptr));
  if (!PySequence_Check(list.get())) {
    py::raise(PyExc_TypeError,
              "'" + py::qualified_type_name(list.get()) + "' object is not an instance of 'Sequence'");
  }
  std::vector<std::string> labels;
  Ref iterator = Ref::check(PyObject_GetIter(list.get()));
  while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
    long long value = PyLong_AsLongLong(item.get());
    if (value == -1 && PyErr_Occurred()) throw py::PyErrSet{};
    labels.push_back(std::to_string(value));
  }
  if (PyErr_Occurred()) throw py::PyErrSet{};
  return labels;
}

std::vector<std::string> read_labels(PyObject* data) {
  Ref columns = Ref::check(PyObject_GetAttrString(data, "columns"));
  if (auto labels = text_labels(columns.get())) return std::move(*labels);
  return integer_labels(columns.get());
}

bool is_float64_matrix(PyObject* data) {
  if (!PyArray_Check(data)) return false;
  auto* array = reinterpret_cast<PyArrayObject*>(data);
  if (PyArray_NDIM(array) != 2) return false;
  PyArray_Descr* float64 = PyArray_DescrFromType(NPY_FLOAT64);
  bool equivalent = PyArray_EquivTypes(PyArray_DESCR(array), float64);
  Py_DECREF(float64);
  return equivalent;
}

struct Shape {
  uint64_t rows;
  uint64_t cols;
};

// data.shape as two unsigned integers; anything else is an internal fault.
Shape read_shape(PyObject* data) {
  try {
    Ref shape = Ref::check(PyObject_GetAttrString(data, "shape"));
    if (!PyTuple_Check(shape.get())) py::raise_cast_error(shape.get(), &PyTuple_Type);
    Py_ssize_t size = PyTuple_GET_SIZE(shape.get());
    if (size != 2) {
      py::raise(PyExc_ValueError, "expected tuple of length 2, but got tuple of length " + std::to_string(size));
    }
    uint64_t rows = py::to_u64(PyTuple_GET_ITEM(shape.get(), 0));
    uint64_t cols = py::to_u64(PyTuple_GET_ITEM(shape.get(), 1));
    return {rows, cols};
  } catch (const py::PyErrSet&) {
    py::fault_from_python(py::kUnexpectedFailure);
  }
}

// UTF-8 of a str holding lone surrogates: encoded with "surrogatepass", then every invalid
// sequence replaced by U+FFFD as Python's decoder with errors="replace" does.
std::string replaced_utf8(PyObject* text) {
  Ref bytes = Ref::expect(PyUnicode_AsEncodedString(text, "utf-8", "surrogatepass"));
  Ref decoded = Ref::expect(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(bytes.get()), PyBytes_GET_SIZE(bytes.get()), "replace"));
  return utf8_of(decoded.get());
}

// Appends the object text of a cell: str() of it as UTF-8.
void append_text(TextColumn& column, PyObject* cell) {
  Ref converted;
  PyObject* text = cell;
  if (!PyUnicode_CheckExact(cell)) {  // str() of an exact str is the object itself
    converted = Ref::steal(PyObject_Str(cell));
    // "cant" without its apostrophe is deliberate: users know this text, so it stays as it is.
    if (!converted) py::fault_from_python("cant convert to str");
    text = converted.get();
  }
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size);
  if (utf8 != nullptr) {
    column.append(std::string_view(utf8, static_cast<size_t>(size)));
    return;
  }
  py::discard_error();  // lone surrogates
  column.append(replaced_utf8(text));
}

// Reads one cell into its column: a number while the column is numeric and the cell converts,
// otherwise the column turns (or stays) text.
void read_cell(Column& column, PyObject* cell) {
  if (!column.is_text) {
    if (PyFloat_CheckExact(cell)) {
      column.numbers.push_back(PyFloat_AS_DOUBLE(cell));
      return;
    }
    double value = PyFloat_AsDouble(cell);
    if (value != -1.0 || !PyErr_Occurred()) {
      column.numbers.push_back(value);
      return;
    }
    py::discard_error();
    column.switch_to_text();
  }
  append_text(column.texts, cell);
}

// src[(row, col)] as a new reference; a failure is an internal fault.
Ref subscript(PyObject* src, uint64_t row, uint64_t col) {
  Ref key = Ref::check(PyTuple_New(2));
  PyTuple_SET_ITEM(key.get(), 0, Ref::check(PyLong_FromUnsignedLongLong(row)).release());
  PyTuple_SET_ITEM(key.get(), 1, Ref::check(PyLong_FromUnsignedLongLong(col)).release());
  return Ref::expect(PyObject_GetItem(src, key.get()));
}

// An exact ndarray of exactly this shape: its cells can be read from the buffer.
bool readable_buffer(PyObject* src, Shape shape) {
  if (!PyArray_CheckExact(src)) return false;
  auto* array = reinterpret_cast<PyArrayObject*>(src);
  return PyArray_NDIM(array) == 2 && static_cast<uint64_t>(PyArray_DIM(array, 0)) == shape.rows &&
         static_cast<uint64_t>(PyArray_DIM(array, 1)) == shape.cols;
}

// The cell (row, col) of an object array, borrowed, taken from the buffer without a
// subscription; null when the array no longer has that cell. Python code run for an earlier
// cell may have reshaped the array or changed its buffer, so the layout is read afresh each
// time.
PyObject* peek_object_cell(PyArrayObject* array, uint64_t row, uint64_t col) {
  if (PyArray_TYPE(array) != NPY_OBJECT || PyArray_NDIM(array) != 2 ||
      static_cast<uint64_t>(PyArray_DIM(array, 0)) <= row || static_cast<uint64_t>(PyArray_DIM(array, 1)) <= col) {
    return nullptr;
  }
  const char* p = PyArray_BYTES(array) + static_cast<npy_intp>(row) * PyArray_STRIDE(array, 0) +
                  static_cast<npy_intp>(col) * PyArray_STRIDE(array, 1);
  PyObject* cell;
  std::memcpy(&cell, p, sizeof cell);
  return cell != nullptr ? cell : Py_None;  // an unset cell reads as None
}

// The text ids of exact str objects met in the current column, by address: a direct-mapped
// table whose entries all expire at clear(). An address only identifies an object while that
// object lives, so the table is cleared whenever Python code may have run (which could free
// an object of the array and reuse its address).
class IdentityCache {
 public:
  IdentityCache() : slots_(kSize) {}
  void clear() { ++epoch_; }
  const uint64_t* find(PyObject* key) const {
    const Slot& slot = slots_[slot_of(key)];
    return slot.key == key && slot.epoch == epoch_ ? &slot.id : nullptr;
  }
  void insert(PyObject* key, uint64_t id) { slots_[slot_of(key)] = {key, epoch_, id}; }

 private:
  static constexpr size_t kSize = 2048;
  struct Slot {
    PyObject* key = nullptr;
    uint64_t epoch = 0;
    uint64_t id = 0;
  };
  static size_t slot_of(PyObject* key) {
    auto x = reinterpret_cast<uintptr_t>(key);
    return ((x >> 4) ^ (x >> 15)) & (kSize - 1);
  }
  std::vector<Slot> slots_;
  uint64_t epoch_ = 1;
};

// Reads a cell that needs no Python code: an exact float in a numeric column, or an exact str
// with a UTF-8 form in a text column. Returns false for every other cell.
bool read_plain_cell(Column& column, PyObject* cell, IdentityCache& cache) {
  if (!column.is_text) {
    if (!PyFloat_CheckExact(cell)) return false;
    column.numbers.push_back(PyFloat_AS_DOUBLE(cell));
    return true;
  }
  if (!PyUnicode_CheckExact(cell)) return false;
  if (const uint64_t* id = cache.find(cell)) {
    column.texts.append_id(*id);
    return true;
  }
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(cell, &size);
  if (utf8 == nullptr) {  // lone surrogates: the general path replaces them
    PyErr_Clear();
    return false;
  }
  uint64_t id = column.texts.intern(std::string_view(utf8, static_cast<size_t>(size)));
  column.texts.append_id(id);
  cache.insert(cell, id);
  return true;
}

ReadResult read_cells(PyObject* data, Kind kind, Labels labels) {
  Shape shape = read_shape(data);
  Ref values;
  PyObject* src = data;
  if (kind == Kind::kFrame) {
    values = Ref::expect(PyObject_GetAttrString(data, "values"));
    src = values.get();
  }

  // A DataFrame's Matrix is column-major: pandas keeps each column contiguous, so that order
  // is read and written back with block copies. Arrays keep the row-major order.
  const Matrix::Order order = kind == Kind::kFrame ? Matrix::Order::kColumnMajor : Matrix::Order::kRowMajor;
  ReadResult result;
  result.labels = std::move(labels);
  const bool buffer = readable_buffer(src, shape);
  auto* array = reinterpret_cast<PyArrayObject*>(src);
  if (buffer && has_numeric_elements(array)) {
    // Every cell converts to a float, so no column turns to text.
    result.matrix = convert_numeric_array(array, order);
    result.encoding.emplace();
    return result;
  }
  const bool object_buffer = buffer && PyArray_TYPE(array) == NPY_OBJECT;

  std::vector<Column> columns;
  columns.reserve(buffer ? shape.cols : std::min(shape.cols, kUntrustedReserve));
  const uint64_t reserve = buffer ? shape.rows : std::min(shape.rows, kUntrustedReserve);
  IdentityCache cache;
  for (uint64_t c = 0; c < shape.cols; ++c) {
    Column& column = columns.emplace_back();
    column.numbers.reserve(reserve);
    cache.clear();
    for (uint64_t r = 0; r < shape.rows; ++r) {
      PyObject* peeked = object_buffer ? peek_object_cell(array, r, c) : nullptr;
      if (peeked != nullptr && read_plain_cell(column, peeked, cache)) continue;
      Ref cell = peeked != nullptr ? Ref::borrow(peeked) : subscript(src, r, c);
      read_cell(column, cell.get());
      cell = Ref();
      cache.clear();  // Python code may have run
    }
  }
  values = Ref();

  result.matrix = Matrix(shape.rows, shape.cols, order);
  result.encoding = finish_columns(columns, result.matrix);
  return result;
}

}  // namespace

ReadResult read_table(PyObject* data) {
  Kind kind = kind_of(data);
  Labels labels;
  if (kind == Kind::kFrame) labels = read_labels(data);
  if (is_float64_matrix(data)) {
    ReadResult result;
    result.labels = std::move(labels);
    result.matrix = copy_float64_array(reinterpret_cast<PyArrayObject*>(data));
    return result;
  }
  return read_cells(data, kind, std::move(labels));
}

}  // namespace lacuna
