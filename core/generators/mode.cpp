// Mode parsing, representations, the rate check and the target count.
#include "core/generators/mode.hpp"

#include <cmath>

#include "core/plain_decimal.hpp"

namespace lacuna {

// Matching goes by the lowered name alone. A parameter that was not given takes its default here:
// mean 0.5 and variance 0 for GM, 0.5 by 0.5 for BLOCK, 3 for BLOB.
std::variant<ParsedMode, std::string> parse_mode(const ModeRequest& request) {
  const std::string& name = request.lowered_name;
  Mode mode;
  if (name == "gm") {
    mode = GmMode{request.mean.value_or(0.5), request.variance.value_or(0.0)};
  } else if (name == "max") {
    mode = MaxMode{};
  } else if (name == "min") {
    mode = MinMode{};
  } else if (name == "block") {
    auto size = request.block_size.value_or(std::pair{0.5, 0.5});
    mode = BlockMode{size.first, size.second};
  } else if (name == "blob") {
    mode = BlobMode{request.n_blobs.value_or(3)};
  } else {
    // Quotes the name as the caller wrote it, not the lowered form used for matching.
    return "Unknown mode parameter: " + request.name +
           " (Alloed: [\"GM\", \"MAX\", \"MIN\", \"BLOCK\", \"BLOB\"])";
  }
  ParsedMode parsed{mode, {}};
  // The three checks look at what the request carried, not at the values in use, so a default
  // never warns. They are independent: MAX given a mean and a block size gets two warnings, in
  // this order.
  if (!std::holds_alternative<GmMode>(mode) && (request.mean || request.variance)) {
    parsed.warnings.emplace_back("Mean/variance passed without passing a mode that supports it!");
  }
  if (!std::holds_alternative<BlockMode>(mode) && request.block_size) {
    parsed.warnings.emplace_back("Block size passed without passing a mode that supports it!");
  }
  if (!std::holds_alternative<BlobMode>(mode) && request.n_blobs) {
    parsed.warnings.emplace_back("Number of Blobs passed without passing a mode that supports it!");
  }
  return parsed;
}

const char* mode_name(const Mode& mode) {
  // Indexed by the variant's discriminant, so the order here must follow the alternatives of Mode.
  static constexpr const char* kNames[] = {"GM", "MAX", "MIN", "BLOCK", "BLOB"};
  return kNames[mode.index()];
}

std::string represent(const char* class_name, const Mode& mode) {
  std::string inner;
  if (auto* gm = std::get_if<GmMode>(&mode)) {
    // Only the mean is shown; two GM modes that differ in variance alone read the same.
    inner = plain_decimal(gm->mean);
  } else if (auto* block = std::get_if<BlockMode>(&mode)) {
    inner = "Blocks(" + plain_decimal(block->max_width) + ", " + plain_decimal(block->max_height) + ")";
  } else if (auto* blob = std::get_if<BlobMode>(&mode)) {
    inner = "Blobs(" + std::to_string(blob->count) + ")";
  } else {
    inner = mode_name(mode);
  }
  return std::string(class_name) + "[" + inner + "]";
}

// With a cap of 0.5 and 4 columns the largest rate is 0.5 - 0.125 = 0.375: a rate of 0.5 is
// lowered to it with a warning, while exactly 0.375 passes unchanged.
CheckedRate check_rate(double missing_rate, double max_missing_per_column, uint64_t cols) {
  double m = max_missing_per_column;
  double largest = m - m / static_cast<double>(cols);
  if (missing_rate > largest) {
    return {largest, "Warning: Missing rate too high to ensure MAR properties! Maximum missing rate: " +
                         plain_decimal(largest)};
  }
  return {missing_rate, std::nullopt};
}

uint64_t target_count(uint64_t rows, uint64_t cols, double rate) {
  double cells = static_cast<double>(rows * cols);
  // Rounds up, so a fraction of a cell counts as a whole one: 10 rows by 3 columns at 0.25 give
  // 7.5, hence 8.
  return saturating_u64(std::ceil(cells * rate));
}

// The requested count keeps the rate as given, the target the checked one: 10 rows by 4 columns,
// cap 0.5 and rate 0.5 give 20 requested but a target of 15.
TableTarget table_target(uint64_t rows, uint64_t cols, double max_missing_per_column, double missing_rate) {
  CheckedRate checked = check_rate(missing_rate, max_missing_per_column, cols);
  return {target_count(rows, cols, missing_rate), target_count(rows, cols, checked.rate), checked.rate,
          max_missing_per_column, std::move(checked.warning)};
}

std::vector<uint64_t> fix(uint64_t rows, uint64_t cols, RandomSource& source, const Mode& mode) {
  // Comes before the draws, which would otherwise be asked for a column below 0; the zeros
  // returned name no real column.
  if (cols == 0) return std::vector<uint64_t>(rows, 0);
  if (std::holds_alternative<BlockMode>(mode)) return std::vector<uint64_t>(rows, source.draw_below(cols));
  std::vector<uint64_t> protected_columns(rows);
  source.draw_below_each(cols, protected_columns);
  return protected_columns;
}

}  // namespace lacuna
