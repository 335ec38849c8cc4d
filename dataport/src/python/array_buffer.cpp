// Buffer reads of NumPy arrays. Every element conversion here gives the double that float() of
// the element (a NumPy scalar) gives: C conversion to double, which rounds integers to nearest,
// and the exact widening of float16 and float32.
#include "dataport/src/python/array_buffer.hpp"

#include <bit>
#include <cstring>
#include <type_traits>

#include "core/fault.hpp"
#include "core/parallel.hpp"

namespace lacuna {
namespace {

// Fills a Matrix of doubles from the cells of a 2-D array. Where the source already has the
// Matrix's layout, copying is one block; otherwise convert_cells walks the source by its strides,
// over ranges of rows, and reads each number through load. copy_float64_array takes the memory
// order from the source, while convert_numeric_array is told it. The types listed in
// has_numeric_elements and the cases of convert_numeric_array must change together.
inline uint8_t swap_bytes(uint8_t x) { return x; }
inline uint16_t swap_bytes(uint16_t x) { return __builtin_bswap16(x); }
inline uint32_t swap_bytes(uint32_t x) { return __builtin_bswap32(x); }
inline uint64_t swap_bytes(uint64_t x) { return __builtin_bswap64(x); }

// Gives the unsigned integer that is N bytes wide, so load can swap any element as an integer;
// another width fails to compile.
template <size_t N> struct Bits;
template <> struct Bits<1> { using type = uint8_t; };
template <> struct Bits<2> { using type = uint16_t; };
template <> struct Bits<4> { using type = uint32_t; };
template <> struct Bits<8> { using type = uint64_t; };

// Reads a T from possibly unaligned memory in the array's byte order.
template <class T, bool kSwapped>
T load(const char* p) {
  typename Bits<sizeof(T)>::type bits;
  std::memcpy(&bits, p, sizeof bits);
  if constexpr (kSwapped) bits = swap_bytes(bits);
  return std::bit_cast<T>(bits);
}

// IEEE binary16 to binary64, exact; a NaN keeps its payload bits, shifted into place.
double half_to_double(uint16_t h) {
  uint64_t sign = static_cast<uint64_t>(h >> 15) << 63;
  uint32_t exponent = (h >> 10) & 0x1f;
  uint64_t mantissa = h & 0x3ff;
  // All exponent bits set: infinity when the mantissa is zero, NaN otherwise. The shift by 42 is
  // 52 - 10, the difference between the two mantissa widths.
  if (exponent == 0x1f) return std::bit_cast<double>(sign | (uint64_t{0x7ff} << 52) | (mantissa << 42));
  if (exponent == 0) {
    // There is no implicit leading 1 here, so the mantissa counts units of 2^-24: 0x0001 gives
    // 2^-24, and 0x8000 gives -0.0 through the negation.
    double magnitude = static_cast<double>(mantissa) * 0x1p-24;  // zero or subnormal
    return sign ? -magnitude : magnitude;
  }
  // Moves the exponent from bias 15 to bias 1023: 0x3C00 has exponent 15, which becomes 1023 and
  // gives 1.0. For exponent 1 the unsigned 1 - 15 wraps, and adding 1023 brings it back to 1009.
  return std::bit_cast<double>(sign | (uint64_t{exponent - 15 + 1023} << 52) | (mantissa << 42));
}

struct Half {};  // float16 elements, read as their 16 bits

// Converts every cell. Tasks take blocks of rows; inside a block the loop runs along the
// output's contiguous direction, and a block is small enough to stay in cache whatever the
// source's layout.
template <class T, bool kSwapped>
void convert_cells(PyArrayObject* array, Matrix& matrix) {
  const char* base = PyArray_BYTES(array);
  const npy_intp s0 = PyArray_STRIDES(array)[0];
  const npy_intp s1 = PyArray_STRIDES(array)[1];
  const uint64_t rows = matrix.rows();
  const uint64_t cols = matrix.cols();
  const bool column_major = matrix.column_major();
  double* cells = matrix.data();
  auto convert = [&](const char* p) -> double {
    if constexpr (std::is_same_v<T, bool>) {
      return *p != 0 ? 1.0 : 0.0;  // any non-zero byte reads as True
    } else if constexpr (std::is_same_v<T, Half>) {
      return half_to_double(load<uint16_t, kSwapped>(p));
    } else {
      return static_cast<double>(load<T, kSwapped>(p));
    }
  };
  // The grain is about 16384 cells but at least 256 rows: 10 columns give 1638 rows, 1000 columns
  // give 256. The inner max keeps a zero column count from dividing.
  const uint64_t grain = std::max<uint64_t>(256, (uint64_t{1} << 14) / std::max<uint64_t>(cols, 1));
  parallel::for_ranges(rows, grain, [&](uint64_t begin, uint64_t end) {
    if (column_major) {
      for (uint64_t c = 0; c < cols; ++c) {
        // The index is made signed because a stride can be negative, as in a reversed view, where
        // base is the first element and not the lowest address.
        const char* p = base + static_cast<npy_intp>(c) * s1;
        double* out = cells + c * rows;
        for (uint64_t r = begin; r < end; ++r) out[r] = convert(p + static_cast<npy_intp>(r) * s0);
      }
    } else {
      for (uint64_t r = begin; r < end; ++r) {
        const char* p = base + static_cast<npy_intp>(r) * s0;
        double* out = cells + r * cols;
        for (uint64_t c = 0; c < cols; ++c) out[c] = convert(p + static_cast<npy_intp>(c) * s1);
      }
    }
  });
}

// Settles the byte order once for the array, so the loop over the cells carries no test for it.
template <class T>
void convert_as(PyArrayObject* array, Matrix& matrix) {
  if (PyArray_ISBYTESWAPPED(array)) {
    convert_cells<T, true>(array, matrix);
  } else {
    convert_cells<T, false>(array, matrix);
  }
}

}  // namespace

// Expects native-order float64 cells: neither branch looks at the type or swaps bytes, so the
// caller rules out other arrays first, as read_table does.
Matrix copy_float64_array(PyArrayObject* array) {
  const uint64_t rows = static_cast<uint64_t>(PyArray_DIM(array, 0));
  const uint64_t cols = static_cast<uint64_t>(PyArray_DIM(array, 1));
  const bool c_order = PyArray_IS_C_CONTIGUOUS(array);
  // An array with one row or one column can be contiguous in both orders; it then counts as C
  // order.
  const bool f_order = !c_order && PyArray_IS_F_CONTIGUOUS(array);
  Matrix matrix(rows, cols, f_order ? Matrix::Order::kColumnMajor : Matrix::Order::kRowMajor);
  if (matrix.size() == 0) return matrix;
  if (c_order || f_order) {
    parallel::copy_bytes(matrix.data(), PyArray_DATA(array), matrix.size() * sizeof(double));
  } else {
    convert_cells<double, false>(array, matrix);
  }
  return matrix;
}

bool has_numeric_elements(PyArrayObject* array) {
  switch (PyArray_TYPE(array)) {
    case NPY_BOOL: case NPY_BYTE: case NPY_UBYTE: case NPY_SHORT: case NPY_USHORT:
    case NPY_INT: case NPY_UINT: case NPY_LONG: case NPY_ULONG: case NPY_LONGLONG:
    case NPY_ULONGLONG: case NPY_HALF: case NPY_FLOAT: case NPY_DOUBLE:
      return true;
    default:
      return false;
  }
}

Matrix convert_numeric_array(PyArrayObject* array, Matrix::Order order) {
  Matrix matrix(static_cast<uint64_t>(PyArray_DIM(array, 0)), static_cast<uint64_t>(PyArray_DIM(array, 1)), order);
  if (matrix.size() == 0) return matrix;
  const bool same_layout = order == Matrix::Order::kColumnMajor ? PyArray_IS_F_CONTIGUOUS(array)
                                                                : PyArray_IS_C_CONTIGUOUS(array);
  // A matching layout is not enough for the block copy: the cells must also be doubles in native
  // byte order, or their bytes would be taken over unconverted.
  if (same_layout && PyArray_TYPE(array) == NPY_DOUBLE && !PyArray_ISBYTESWAPPED(array)) {
    parallel::copy_bytes(matrix.data(), PyArray_DATA(array), matrix.size() * sizeof(double));
    return matrix;
  }
  switch (PyArray_TYPE(array)) {
    // A bool is one byte, so there is no byte order to choose.
    case NPY_BOOL: convert_cells<bool, false>(array, matrix); break;
    case NPY_BYTE: convert_as<npy_byte>(array, matrix); break;
    case NPY_UBYTE: convert_as<npy_ubyte>(array, matrix); break;
    case NPY_SHORT: convert_as<npy_short>(array, matrix); break;
    case NPY_USHORT: convert_as<npy_ushort>(array, matrix); break;
    case NPY_INT: convert_as<npy_int>(array, matrix); break;
    case NPY_UINT: convert_as<npy_uint>(array, matrix); break;
    // NumPy keeps separate type numbers for long and long long even where both have 64 bits, so
    // each needs its own case.
    case NPY_LONG: convert_as<npy_long>(array, matrix); break;
    case NPY_ULONG: convert_as<npy_ulong>(array, matrix); break;
    case NPY_LONGLONG: convert_as<npy_longlong>(array, matrix); break;
    case NPY_ULONGLONG: convert_as<npy_ulonglong>(array, matrix); break;
    case NPY_HALF: convert_as<Half>(array, matrix); break;
    case NPY_FLOAT: convert_as<float>(array, matrix); break;
    case NPY_DOUBLE: convert_as<double>(array, matrix); break;
    // Reached only if the caller skipped the has_numeric_elements test.
    default: fault("element type without a buffer conversion");
  }
  return matrix;
}

}  // namespace lacuna
