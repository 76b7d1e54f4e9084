// The text an operation's _id is hashed as.
//
// Contract:
//  - ObjectId: its 12 bytes as 24 lowercase hexadecimal digits.
//  - string: the string itself; 32- and 64-bit integers: decimal with "-"
//    for negatives; booleans: "true"/"false"; doubles: the shortest decimal
//    that reads back as the same double, plain when the decimal exponent is
//    in [-4, 5], else mantissa "e" sign and at least two exponent digits
//    (1234567 -> "1.234567e+06"); NaN, "+Inf", "-Inf".
//  - Every other kind: its canonical extended JSON with the keys of every
//    nested document sorted, so the text is the same on every worker and
//    does not depend on the order a document's fields were written in.
#pragma once

#include <bson/bson.h>

#include <string>

namespace tailer::consistent {

std::string IdKey(const bson_value_t* id);

}  // namespace tailer::consistent
