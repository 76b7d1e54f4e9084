// The text of a double where a document id is made of it (the index id and
// the worker filter's key must agree): the shortest decimal that reads back
// as the same double, plain for decimal exponents from -4 to 5 and otherwise
// mantissa, "e", sign and at least two exponent digits (1.234567e+06, 1e-05);
// NaN, +Inf and -Inf by name.
#pragma once

#include <string>

namespace common {

std::string ShortestDoubleText(double value);

}  // namespace common
