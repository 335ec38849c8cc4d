// The grouped counting step of a bracket selection, in AVX2 (see select_rows.hpp). Keys are
// compared with their top bit flipped, so that the signed 64-bit compares of AVX2 order them as
// unsigned numbers.
#include "core/kernels/select_rows.hpp"

#include <immintrin.h>

#include <bit>
#include <cstring>

namespace lacuna::select_rows {

namespace {

// Unsigned 0 becomes the least signed value and all ones the greatest. The same xor undoes itself,
// so this one constant converts keys on the way in and back on the way out.
constexpr long long kTop = static_cast<long long>(uint64_t{1} << 63);

// The key of each lane with its top bit flipped: totalOrder's key of a negative value is ~bits, of
// another bits | top, so the flipped key is bits with every bit but the top one inverted where
// the value is negative.
template <Ordering kOrdering>
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i flipped_key(__m256d v, __m256d sample) {
  if constexpr (kOrdering == Ordering::kGm) {
    // gm_distance: a NaN distance of a number becomes the positive quiet NaN; a NaN value is not
    // counted, so its key does not matter.
    __m256d d = _mm256_sub_pd(v, sample);
    // The square orders cells as the distance itself would and never carries a sign on a number:
    // with the sample 3, the values 5 and 1 both give 4 and tie.
    __m256d k = _mm256_mul_pd(d, d);
    // This NaN arises where value and sample are the same infinity. Its bits lie above those of
    // infinity, so such a cell orders after every distance that is a number.
    v = _mm256_blendv_pd(k, _mm256_castsi256_pd(_mm256_set1_epi64x(0x7ff8000000000000LL)),
                         _mm256_cmp_pd(k, k, _CMP_UNORD_Q));
  }
  __m256i bits = _mm256_castpd_si256(v);
  // The compare gives all ones for a lane with the sign bit set, and the shift turns that into a
  // mask of every bit but the top. So -0.0 becomes -1, just below the 0 of +0.0, and larger
  // magnitudes of negative values go further down.
  __m256i key = _mm256_xor_si256(bits, _mm256_srli_epi64(_mm256_cmpgt_epi64(_mm256_setzero_si256(), bits), 1));
  // Inverting all bits reverses the signed order (~x is -1 - x): the largest value gets the
  // smallest key, and the callers below treat every ordering as ascending.
  if constexpr (kOrdering == Ordering::kMax) key = _mm256_xor_si256(key, _mm256_set1_epi64x(-1));
  return key;
}

// Unaligned, because the arrays of Group and Cut are only aligned as their 64-bit elements are.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i load(const uint64_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// Keeps counts and extremes in registers over the rows and folds them into the group at the end,
// so successive calls on further rows accumulate. All four cells of a row are loaded even for
// lanes that are not active, so column + 4 must not exceed cols. The flags are template parameters
// to keep their tests out of the row loop.
template <Ordering kOrdering, bool kExtremes, bool kProtected>
[[gnu::target("avx2")]] void tally_rows(const double* cells, uint64_t cols, const uint64_t* protected_columns,
                                        uint64_t begin, uint64_t end, Group& g) {
  const __m256i top = _mm256_set1_epi64x(kTop);
  const __m256i active = load(g.active);
  const __m256i distinct = load(g.distinct);
  const __m256i lo = _mm256_xor_si256(load(g.lo), top);
  const __m256i hi = _mm256_xor_si256(load(g.hi), top);
  const __m256d sample = _mm256_loadu_pd(g.sample);
  // The intrinsic takes its highest lane first, hence 3, 2, 1, 0: a group at column 8 holds 8, 9,
  // 10, 11 from lane 0 upwards.
  const __m256i columns = _mm256_add_epi64(_mm256_set1_epi64x(static_cast<long long>(g.column)),
                                           _mm256_set_epi64x(3, 2, 1, 0));
  __m256i selected = _mm256_setzero_si256(), below = selected, at_lo = selected, at_hi = selected;
  // Started from the group's values and not from fresh limits, so the extremes of earlier calls
  // carry on.
  __m256i least = _mm256_xor_si256(load(g.least), top), greatest = _mm256_xor_si256(load(g.greatest), top);
  const double* cell = cells + begin * cols + g.column;
  for (uint64_t r = begin; r < end; ++r, cell += cols) {
    __m256d v = _mm256_loadu_pd(cell);
    // Only a NaN compares unordered with itself, so this keeps the active lanes that hold a
    // number. Every count below is masked by it, which is why the key of a skipped lane may be
    // anything.
    __m256i take = _mm256_andnot_si256(_mm256_castpd_si256(_mm256_cmp_pd(v, v, _CMP_UNORD_Q)), active);
    if constexpr (kProtected) {
      __m256i p = _mm256_set1_epi64x(static_cast<long long>(protected_columns[r]));
      // At most one lane matches; a protected column outside the group matches none and leaves the
      // mask as it is.
      take = _mm256_andnot_si256(_mm256_cmpeq_epi64(columns, p), take);
    }
    __m256i key = flipped_key<kOrdering>(v, sample);
    // Masks are all ones (-1) where true: subtracting one counts the cell.
    selected = _mm256_sub_epi64(selected, take);
    below = _mm256_sub_epi64(below, _mm256_and_si256(take, _mm256_cmpgt_epi64(lo, key)));
    at_lo = _mm256_sub_epi64(at_lo, _mm256_and_si256(take, _mm256_cmpeq_epi64(key, lo)));
    // With lo equal to hi a cell on the bracket would match both ends; the distinct mask leaves it
    // to at_lo alone, so no cell is counted twice.
    at_hi = _mm256_sub_epi64(at_hi, _mm256_and_si256(_mm256_and_si256(take, distinct), _mm256_cmpeq_epi64(key, hi)));
    if constexpr (kExtremes) {
      least = _mm256_blendv_epi8(least, key, _mm256_and_si256(take, _mm256_cmpgt_epi64(least, key)));
      greatest = _mm256_blendv_epi8(greatest, key, _mm256_and_si256(take, _mm256_cmpgt_epi64(key, greatest)));
    }
    __m256i between = _mm256_and_si256(_mm256_and_si256(take, _mm256_cmpgt_epi64(key, lo)), _mm256_cmpgt_epi64(hi, key));
    // Storing and pushing cells is far slower than counting, so the row leaves the vector path
    // only when some lane has a key strictly inside its bracket.
    if (!_mm256_testz_si256(between, between)) [[unlikely]] {
      alignas(32) uint64_t keys[4];
      _mm256_store_si256(reinterpret_cast<__m256i*>(keys), key);
      int lanes = _mm256_movemask_pd(_mm256_castsi256_pd(between));
      for (int l = 0; l < 4; ++l) {
        // The key goes out as an unsigned one again, with its row in the whole table. Rows are
        // visited upwards, so each list stays in row order. A lane's vector must be set if it can
        // have cells between; inactive lanes never get here.
        if (lanes >> l & 1) g.between[l]->push_back({keys[l] ^ (uint64_t{1} << 63), r});
      }
    }
  }
  alignas(32) uint64_t out[6][4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(out[0]), selected);
  _mm256_store_si256(reinterpret_cast<__m256i*>(out[1]), below);
  _mm256_store_si256(reinterpret_cast<__m256i*>(out[2]), at_lo);
  _mm256_store_si256(reinterpret_cast<__m256i*>(out[3]), at_hi);
  // Without kExtremes these two were never changed, and the second flip gives back exactly what
  // the group held.
  _mm256_store_si256(reinterpret_cast<__m256i*>(out[4]), _mm256_xor_si256(least, top));
  _mm256_store_si256(reinterpret_cast<__m256i*>(out[5]), _mm256_xor_si256(greatest, top));
  for (int l = 0; l < 4; ++l) {
    g.selected[l] += out[0][l];
    g.below[l] += out[1][l];
    g.at_lo[l] += out[2][l];
    g.at_hi[l] += out[3][l];
    // Assigned where the counts are added: the registers already include the group's earlier
    // extremes.
    g.least[l] = out[4][l];
    g.greatest[l] = out[5][l];
  }
}

// Turns the two run-time choices into one of four instantiations, once per call. A null
// protected_columns picks a version that never reads it.
template <Ordering kOrdering>
void tally_ordered(bool extremes, const double* cells, uint64_t cols, const uint64_t* protected_columns,
                   uint64_t begin, uint64_t end, Group& g) {
  if (protected_columns != nullptr) {
    if (extremes) return tally_rows<kOrdering, true, true>(cells, cols, protected_columns, begin, end, g);
    return tally_rows<kOrdering, false, true>(cells, cols, protected_columns, begin, end, g);
  }
  if (extremes) return tally_rows<kOrdering, true, false>(cells, cols, protected_columns, begin, end, g);
  return tally_rows<kOrdering, false, false>(cells, cols, protected_columns, begin, end, g);
}

// A byte of one per set bit of a four-bit lane mask, lane 0 in the lowest byte.
constexpr uint32_t kLaneBytes[16] = {
    0x00000000, 0x00000001, 0x00000100, 0x00000101, 0x00010000, 0x00010001, 0x00010100, 0x00010101,
    0x01000000, 0x01000001, 0x01000100, 0x01000101, 0x01010000, 0x01010001, 0x01010100, 0x01010101};

// Compares each cell with its lane's threshold and overwrites those at or before it in a single
// pass, with no list of cells. Unlike in the tally, protected_columns is read for every row and
// must not be null. As there, all four columns must lie within the table.
template <Ordering kOrdering, bool kMark>
[[gnu::target("avx2")]] uint64_t remove_rows(double* cells, uint64_t cols, const uint64_t* protected_columns,
                                             uint64_t begin, uint64_t end, const Cut& cut, uint8_t* mask) {
  const __m256i top = _mm256_set1_epi64x(kTop);
  const __m256i active = load(cut.active);
  const __m256i last = _mm256_xor_si256(load(cut.key), top);
  // Row numbers are compared as signed without the flip that keys get, which holds while they stay
  // below 2^63.
  const __m256i last_row = load(cut.row);
  const __m256d sample = _mm256_loadu_pd(cut.sample);
  const __m256i columns = _mm256_add_epi64(_mm256_set1_epi64x(static_cast<long long>(cut.column)),
                                           _mm256_set_epi64x(3, 2, 1, 0));
  // A removed cell fails the test for a number from then on, so later tallies and removals skip
  // it.
  const __m256d nan = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7ff8000000000000LL));
  double* cell = cells + begin * cols + cut.column;
  uint8_t* marks = kMark ? mask + begin * cols + cut.column : nullptr;
  uint64_t removed = 0;
  for (uint64_t r = begin; r < end; ++r, cell += cols) {
    __m256d v = _mm256_loadu_pd(cell);
    __m256i take = _mm256_andnot_si256(_mm256_castpd_si256(_mm256_cmp_pd(v, v, _CMP_UNORD_Q)), active);
    __m256i p = _mm256_set1_epi64x(static_cast<long long>(protected_columns[r]));
    take = _mm256_andnot_si256(_mm256_cmpeq_epi64(columns, p), take);
    __m256i key = flipped_key<kOrdering>(v, sample);
    // Up to the threshold's row a cell whose key ties with it goes too, after it not.
    __m256i after = _mm256_cmpgt_epi64(_mm256_set1_epi64x(static_cast<long long>(r)), last_row);
    __m256i tie = _mm256_andnot_si256(after, _mm256_cmpeq_epi64(key, last));
    __m256i gone = _mm256_and_si256(take, _mm256_or_si256(_mm256_cmpgt_epi64(last, key), tie));
    // Writes only the lanes whose mask has its top bit set; the memory of the others is not
    // touched, not even with its old value.
    _mm256_maskstore_pd(cell, gone, nan);
    if constexpr (kMark) {
      // The lanes' four bytes of the row or-ed in: a lane left alone keeps its byte.
      const int lanes = _mm256_movemask_pd(_mm256_castsi256_pd(gone));
      uint32_t bytes;
      // Copied because marks may have any alignment. The four bytes are read and written back
      // whole, including those of inactive lanes, so no other thread may be marking the same bytes
      // meanwhile.
      std::memcpy(&bytes, marks, sizeof bytes);
      // x86 stores the lowest byte first, so lane 0 falls on the byte of the group's first column.
      bytes |= kLaneBytes[lanes];
      std::memcpy(marks, &bytes, sizeof bytes);
      removed += static_cast<uint64_t>(std::popcount(static_cast<unsigned>(lanes)));
      marks += cols;
    }
  }
  return removed;
}

// The null test is made once here, so that a removal without a mask carries no marking code in its
// row loop.
template <Ordering kOrdering>
uint64_t remove_ordered(double* cells, uint64_t cols, const uint64_t* protected_columns, uint64_t begin,
                        uint64_t end, const Cut& cut, uint8_t* mask) {
  if (mask != nullptr) return remove_rows<kOrdering, true>(cells, cols, protected_columns, begin, end, cut, mask);
  return remove_rows<kOrdering, false>(cells, cols, protected_columns, begin, end, cut, mask);
}

}  // namespace

// Resolves the ordering once per call, so the key computation has no branch on it within a row.
uint64_t remove(Ordering ordering, double* cells, uint64_t cols, const uint64_t* protected_columns, uint64_t begin,
                uint64_t end, const Cut& cut, uint8_t* mask) {
  switch (ordering) {
    case Ordering::kMax: return remove_ordered<Ordering::kMax>(cells, cols, protected_columns, begin, end, cut, mask);
    case Ordering::kMin: return remove_ordered<Ordering::kMin>(cells, cols, protected_columns, begin, end, cut, mask);
    case Ordering::kGm: return remove_ordered<Ordering::kGm>(cells, cols, protected_columns, begin, end, cut, mask);
  }
  // Reached only for a value outside the enumeration; no cell has been changed then.
  return 0;
}

// Asks the processor once and keeps the answer; the static's initialisation is thread-safe. It
// must be true before tally or remove is called, since both run AVX2 instructions without
// checking.
bool available() {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2;
}

// The group is updated without a lock, so threads that share a table each need a group of their
// own, or must take turns.
void tally(Ordering ordering, bool extremes, const double* cells, uint64_t cols, const uint64_t* protected_columns,
           uint64_t begin, uint64_t end, Group& group) {
  switch (ordering) {
    case Ordering::kMax: return tally_ordered<Ordering::kMax>(extremes, cells, cols, protected_columns, begin, end, group);
    case Ordering::kMin: return tally_ordered<Ordering::kMin>(extremes, cells, cols, protected_columns, begin, end, group);
    case Ordering::kGm: return tally_ordered<Ordering::kGm>(extremes, cells, cols, protected_columns, begin, end, group);
  }
}

}  // namespace lacuna::select_rows
