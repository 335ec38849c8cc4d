// Column buffers and the parallel finishing step: ordering the distinct texts of each text
// column, filling the Matrix by blocks of rows, and building the code tables in column order.
#include "core/text_columns.hpp"

#include <cassert>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>
#include <utility>

#include "core/parallel.hpp"
#include "core/plain_decimal.hpp"

namespace lacuna {

uint64_t TextColumn::intern(std::string_view text) {
  auto found = ids_.find(text);
  if (found != ids_.end()) return found->second;
  uint64_t id = texts_.size();
  auto inserted = ids_.emplace(std::string(text), id).first;
  texts_.push_back(&inserted->first);  // map nodes never move, so the key stays put
  return id;
}

void TextColumn::append(std::string_view text) { row_ids_.push_back(intern(text)); }

void Column::switch_to_text() {
  assert(!is_text);
  is_text = true;
  texts.reserve(numbers.capacity());
  for (double x : numbers) texts.append(plain_decimal(x));
  numbers = std::vector<double>();
}

bool is_missing_marker(std::string_view text) {
  return text == "nan" || text == "NaN" || text == "<NA>";
}

namespace {

constexpr double kNoCode = std::numeric_limits<double>::quiet_NaN();

// The code of every distinct text of a column, as the Matrix holds it.
struct TextCodes {
  std::vector<uint64_t> sorted_ids;  // distinct ids in ascending byte order of their texts
  std::vector<double> code_of_id;    // 0.0, 1.0, ... in that order; NaN for a missing marker
};

// Label coding: distinct texts sorted by their UTF-8 bytes (unsigned, a proper prefix first,
// which is what std::string's comparison does) get 0, 1, 2, ...; markers get no code.
TextCodes order_texts(const TextColumn& column) {
  TextCodes out;
  out.sorted_ids.resize(column.distinct());
  std::iota(out.sorted_ids.begin(), out.sorted_ids.end(), uint64_t{0});
  // Distinct texts never compare equal, so the order is unique whatever the sort's splitting.
  parallel::sort(out.sorted_ids.begin(), out.sorted_ids.end(),
                 [&](uint64_t a, uint64_t b) { return column.text(a) < column.text(b); });
  out.code_of_id.resize(column.distinct());
  uint64_t next = 0;
  for (uint64_t id : out.sorted_ids) {
    out.code_of_id[id] = is_missing_marker(column.text(id)) ? kNoCode : static_cast<double>(next++);
  }
  return out;
}

struct Tables {
  EncodeTable encode;
  DecodeTable decode;
};

Tables build_tables(const TextColumn& column, const TextCodes& codes) {
  Tables out;
  out.encode.reserve(column.distinct());
  out.decode.reserve(column.distinct());
  for (uint64_t id : codes.sorted_ids) {
    const std::string& text = column.text(id);
    double code = codes.code_of_id[id];
    if (std::isnan(code)) {
      out.encode.emplace(text, std::nullopt);
    } else {
      out.encode.emplace(text, static_cast<uint64_t>(code));
      out.decode.emplace(static_cast<uint64_t>(code), text);
    }
  }
  return out;
}

}  // namespace

EncodingInfo finish_columns(std::vector<Column>& columns, Matrix& matrix) {
  assert(matrix.cols() == columns.size());
  const uint64_t cols = columns.size();
  const uint64_t rows = matrix.rows();

  std::vector<TextCodes> codes(cols);
  parallel::for_each_index(cols, [&](uint64_t c) {
    if (columns[c].is_text) codes[c] = order_texts(columns[c].texts);
  });

  double* cells = matrix.data();
  if (matrix.column_major()) {
    // Each column is one contiguous run of the buffer.
    parallel::for_each_index(cols, [&](uint64_t c) {
      double* out = cells + c * rows;
      const Column& column = columns[c];
      if (column.is_text) {
        const uint64_t* ids = column.texts.row_ids().data();
        const double* code_of_id = codes[c].code_of_id.data();
        parallel::for_ranges(rows, uint64_t{1} << 14, [&](uint64_t begin, uint64_t end) {
          for (uint64_t r = begin; r < end; ++r) out[r] = code_of_id[ids[r]];
        });
      } else if (rows > 0) {
        parallel::copy_bytes(out, column.numbers.data(), rows * sizeof(double));
      }
    });
  } else {
  // Blocks of rows, every column inside a block: each task writes whole rows of the row-major
  // buffer, so tasks never share a cache line except at block edges.
  const uint64_t grain = std::max<uint64_t>(256, (uint64_t{1} << 15) / std::max<uint64_t>(cols, 1));
  parallel::for_ranges(rows, grain, [&](uint64_t begin, uint64_t end) {
    for (uint64_t c = 0; c < cols; ++c) {
      const Column& column = columns[c];
      if (column.is_text) {
        const uint64_t* ids = column.texts.row_ids().data();
        const double* code_of_id = codes[c].code_of_id.data();
        for (uint64_t r = begin; r < end; ++r) cells[r * cols + c] = code_of_id[ids[r]];
      } else {
        const double* numbers = column.numbers.data();
        for (uint64_t r = begin; r < end; ++r) cells[r * cols + c] = numbers[r];
      }
    }
  });
  }

  auto tables = parallel::map_indices(cols, [&](uint64_t c) -> std::optional<Tables> {
    if (!columns[c].is_text) return std::nullopt;
    return build_tables(columns[c].texts, codes[c]);
  });

  EncodingInfo info;
  for (uint64_t c = 0; c < cols; ++c) {
    if (!tables[c]) continue;
    info.text_columns.push_back(c);
    info.encode_maps.emplace(c, std::move(tables[c]->encode));
    info.decode_maps.emplace(c, std::move(tables[c]->decode));
  }
  return info;
}

}  // namespace lacuna
