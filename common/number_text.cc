/*
 * Writes a double in exponent form first and reads the exponent back from that text to choose
 * between exponent and plain spelling.
 */
#include "common/number_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace common {

std::string ShortestDoubleText(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buffer[64];
  char* end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific).ptr;
  std::string scientific(buffer, end);
  // 1500 is written as 1.5e+03, so this reads 3 and the plain "1500" is returned.
  const int exponent = std::atoi(scientific.c_str() + scientific.find('e') + 1);
  if (exponent < -4 || exponent >= 6) return scientific;
  end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed).ptr;
  return std::string(buffer, end);
}

}  // namespace common
