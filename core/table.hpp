// The in-memory forms that pass between reading a Python table and writing one back: the
// Matrix of cell values, the optional column labels, and the EncodingInfo that records how
// text columns became integer codes, and the saturating conversion of a double to a count.
// Plain values with single ownership.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#ifdef __linux__
#include <sys/mman.h>
#endif

namespace lacuna {

// A dense rows x cols table of doubles; NaN marks a missing cell. Row-major unless built as a
// column-major copy of a Fortran-ordered array.
class Matrix {
 public:
  enum class Order { kRowMajor, kColumnMajor };

  Matrix() = default;
  // Allocates the cells without initialising them; a shape whose cell count does not fit in
  // memory throws std::bad_alloc.
  Matrix(uint64_t rows, uint64_t cols, Order order = Order::kRowMajor)
      : rows_(rows), cols_(cols), order_(order),
        cells_(std::make_unique_for_overwrite<double[]>(checked_size(rows, cols))) {
    advise_huge_pages(cells_.get(), size() * sizeof(double));
  }

  Matrix(Matrix&&) noexcept = default;
  Matrix& operator=(Matrix&&) noexcept = default;

  uint64_t rows() const { return rows_; }
  uint64_t cols() const { return cols_; }
  Order order() const { return order_; }
  bool column_major() const { return order_ == Order::kColumnMajor; }
  uint64_t size() const { return rows_ * cols_; }

  double& at(uint64_t r, uint64_t c) { return cells_[index(r, c)]; }
  double at(uint64_t r, uint64_t c) const { return cells_[index(r, c)]; }
  uint64_t index(uint64_t r, uint64_t c) const {
    return order_ == Order::kColumnMajor ? c * rows_ + r : r * cols_ + c;
  }

  double* data() { return cells_.get(); }
  const double* data() const { return cells_.get(); }
  // Hands the cell buffer over (for a result that takes it without copying).
  std::unique_ptr<double[]> release_cells() { return std::move(cells_); }

 private:
  // Large buffers ask for transparent huge pages before their first touch, as NumPy does for
  // its own arrays: far fewer page faults when the cells are first written.
  static void advise_huge_pages([[maybe_unused]] void* p, [[maybe_unused]] size_t bytes) {
#ifdef __linux__
    constexpr uintptr_t kHuge = uintptr_t{1} << 21;
    if (bytes < (uintptr_t{4} << 20)) return;
    uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
    uintptr_t end = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(kHuge - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);  // a hint only
#endif
  }

  static size_t checked_size(uint64_t rows, uint64_t cols) {
    uint64_t cells = 0;
    if (__builtin_mul_overflow(rows, cols, &cells) || cells > PTRDIFF_MAX / sizeof(double)) {
      throw std::bad_alloc();
    }
    return static_cast<size_t>(cells);
  }

  uint64_t rows_ = 0;
  uint64_t cols_ = 0;
  Order order_ = Order::kRowMajor;
  std::unique_ptr<double[]> cells_;
};

// Text per code of one text column.
using DecodeTable = std::unordered_map<uint64_t, std::string>;
// Code per text of one text column; missing markers map to no code.
using EncodeTable = std::unordered_map<std::string, std::optional<uint64_t>>;

// How the text columns of a table were coded.
struct EncodingInfo {
  std::vector<uint64_t> text_columns;  // ascending as read
  std::unordered_map<uint64_t, EncodeTable> encode_maps;
  std::unordered_map<uint64_t, DecodeTable> decode_maps;
};

// Truncation toward zero; NaN and negative values give 0, 2^64 and above give 2^64 - 1.
inline uint64_t saturating_u64(double x) {
  if (!(x > 0)) return 0;  // NaN, negative, zero
  if (x >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(x);
}

using Labels = std::optional<std::vector<std::string>>;

// What reading a Python table gives.
struct ReadResult {
  Labels labels;                         // present for a DataFrame
  Matrix matrix;
  std::optional<EncodingInfo> encoding;  // absent for a 2-D float64 array copied directly
};

}  // namespace lacuna
