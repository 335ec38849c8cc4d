// The columns of a table while its cells are being read (numbers, or texts once a cell did not
// convert to a number), and the finishing step that turns them into the Matrix and the text
// tables on the worker pool. No Python here.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/table.hpp"

namespace lacuna {

// The texts of one column, one per row, held as ids of its distinct texts.
class TextColumn {
 public:
  // Reserves room for `rows` rows.
  void reserve(uint64_t rows) { row_ids_.reserve(rows); }
  // Appends the text of the next row.
  void append(std::string_view text);
  // Appends the text of the next row when it is the same text as `id` (a known distinct id).
  void append_id(uint64_t id) { row_ids_.push_back(id); }
  // The id that `text` has, or adds it; does not append a row.
  uint64_t intern(std::string_view text);

  uint64_t rows() const { return row_ids_.size(); }
  uint64_t distinct() const { return texts_.size(); }
  const std::string& text(uint64_t id) const { return *texts_[id]; }
  const std::vector<uint64_t>& row_ids() const { return row_ids_; }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, uint64_t, Hash, std::equal_to<>> ids_;
  std::vector<const std::string*> texts_;  // by id; the strings live in ids_
  std::vector<uint64_t> row_ids_;
};

// One column while reading: numeric until a cell does not convert, text from then on.
struct Column {
  bool is_text = false;
  std::vector<double> numbers;  // numeric column: one number per row read so far
  TextColumn texts;             // text column: one text per row read so far

  // Turns the column to text: the numbers read so far become their float texts, in order.
  void switch_to_text();
};

// True for the texts that mark a missing value and take no code: "nan", "NaN", "<NA>".
bool is_missing_marker(std::string_view text);

// Writes every column into `matrix` (rows x columns.size(), either order) and returns the
// encoding, text columns coded by the UTF-8 byte order of their distinct texts. Runs on the
// worker pool; the result does not depend on the number of workers.
EncodingInfo finish_columns(std::vector<Column>& columns, Matrix& matrix);

}  // namespace lacuna
