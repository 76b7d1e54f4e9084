// The text of a document's _id, shared by the document ids written to
// Elasticsearch and the key the consistent-hash worker filter hashes, so that
// both read every scalar _id the same way.
//
// Contract:
//  - ObjectId: its 12 bytes as 24 lowercase hexadecimal digits.
//  - string: the string itself; 32- and 64-bit integers: decimal with "-"
//    for negatives; booleans: "true"/"false"; doubles: the shortest decimal
//    that reads back as the same double, plain when the decimal exponent is
//    in [-4, 5], else mantissa "e" sign and at least two exponent digits
//    (1234567 -> "1.234567e+06"); NaN, "+Inf", "-Inf".
//  - Every other kind as `other_kinds` says: libbson's relaxed Extended JSON
//    of the value (null, {"$date" : "..."}, { "a" : 1 }, [ 1, 2 ]), or its
//    canonical Extended JSON with the keys of every nested document sorted,
//    a text that does not depend on the order a document's fields were
//    written in.
#pragma once

#include <bson/bson.h>

#include <string>

namespace tailer {

enum class OtherKindsAs { kRelaxedJson, kCanonicalSortedJson };

std::string IdText(const bson_value_t* id, OtherKindsAs other_kinds);

}  // namespace tailer
