// What both generators share around their removal loops: the modes and the parsing of a mode
// name with its ignored-parameter warnings, the rate check and the target count. Pure C++; the
// Python layer issues the warnings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/random_source.hpp"
#include "core/table.hpp"

namespace lacuna {

struct GmMode { double mean; double var; };
struct MaxMode {};
struct MinMode {};
struct BlockMode { double max_width; double max_height; };
struct BlobMode { uint64_t count; };

// The generation mode; alternatives in discriminant order.
using Mode = std::variant<GmMode, MaxMode, MinMode, BlockMode, BlobMode>;

// The mode name as given (and lower-cased), and the mode parameters that were given.
struct ModeRequest {
  std::string name;
  std::string lowered_name;
  std::optional<double> mean;
  std::optional<double> variance;
  std::optional<std::pair<double, double>> block_size;
  std::optional<uint64_t> n_blobs;
};

// A parsed mode and the warnings for parameters that it ignores, in issuing order.
struct ParsedMode {
  Mode mode;
  std::vector<std::string> warnings;
};

// Parses a mode request; an unknown name gives the ValueError message instead.
std::variant<ParsedMode, std::string> parse_mode(const ModeRequest& request);

// "GM", "MAX", "MIN", "BLOCK" or "BLOB".
const char* mode_name(const Mode& mode);

// The representation of a generator: "MAR[0.5]", "MNAR[Blocks(0.5, 0.5)]", ...
std::string represent(const char* class_name, const Mode& mode);

// The rate after checking it against the largest rate m - m / cols, with the warning text when
// it was lowered.
struct CheckedRate {
  double rate;
  std::optional<std::string> warning;
};
CheckedRate check_rate(double missing_rate, double max_missing_per_column, uint64_t cols);

// T = ceil(rows * cols * rate), saturated.
uint64_t target_count(uint64_t rows, uint64_t cols, double rate);

// A whole-table call's count, settled once where the call enters and handed down: the cells asked
// for (ceil(rows * cols * missing_rate)); the rate after the check, which may lower it, and its
// count, the target; the cap, which MAR's choice of columns reads too; and the check's warning.
struct TableTarget {
  uint64_t requested = 0;
  uint64_t target = 0;
  double rate = 0.0;
  double max_missing_per_column = 0.0;
  std::optional<std::string> warning;
};
TableTarget table_target(uint64_t rows, uint64_t cols, double max_missing_per_column, double missing_rate);

// The protected column of every row, which no mode removes: BLOCK draws one column for all rows
// (also when there are no rows), every other mode one column per row. A table without columns
// protects nothing and draws nothing.
std::vector<uint64_t> fix(uint64_t rows, uint64_t cols, RandomSource& source, const Mode& mode);

}  // namespace lacuna
