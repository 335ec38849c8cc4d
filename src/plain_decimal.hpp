// The plain decimal form of a double: the shortest digits that read back as the same value,
// never with an exponent ("0.0000001", "100000000000000000000", "-0", "NaN", "inf", "-inf").
#pragma once

#include <charconv>
#include <cmath>
#include <string>

namespace lacuna {

inline std::string plain_decimal(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  // Fixed notation of the smallest subnormal needs 330 characters.
  char buffer[400];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, x, std::chars_format::fixed);
  return std::string(buffer, result.ptr);
}

}  // namespace lacuna
