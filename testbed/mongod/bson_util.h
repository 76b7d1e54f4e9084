// BSON value semantics of the server: comparison in MongoDB's type order,
// hash keys that agree with that comparison, shell-style rendering for
// messages, and small readers for command arguments.
#pragma once

#include <bson/bson.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace testbed::mongod {

// MongoDB's canonical rank of a type: values of different ranks never compare
// equal, and all numeric types share one rank (as do string and symbol).
int CanonicalTypeRank(bson_type_t type);

// Orders two values the way the server orders them in sorts and range
// queries: first by canonical rank, then by value (1, 1L and 1.0 are equal).
int CompareValues(const bson_value_t& a, const bson_value_t& b);
// The same over two whole documents (or arrays), element by element.
int CompareDocuments(const uint8_t* a, uint32_t a_len, const uint8_t* b, uint32_t b_len);

// Appends bytes that are equal for two values exactly when CompareValues
// finds them equal; the key of the _id and unique indexes.
void AppendIndexKey(const bson_value_t& value, std::string* out);
std::string IndexKey(const bson_value_t& value);

// The value as the server writes it inside messages: "x", 12, 1.5,
// ObjectId('...'), { a: 1 }, [ 1, 2 ], new Date(0), Timestamp(1, 2).
std::string ShellString(const bson_value_t& value);
// A document in the same style: { _id: "x" }.
std::string ShellString(const bson_t* doc);

// The value at a dotted path through embedded documents (arrays are not
// entered); false when any step is missing. The value points into `doc`.
bool LookupPath(const bson_t* doc, std::string_view path, bson_value_t* out);

bool IsNumber(bson_type_t type);
// A shallow copy of the element's value (it points into the document).
bson_value_t ValueOf(const bson_iter_t* iter);
// The numeric value of an int32, int64, double or decimal128 element.
bool ReadInt64(const bson_iter_t* iter, int64_t* out);
bool ReadDouble(const bson_iter_t* iter, double* out);
// Truth as commands read their flags: booleans, and numbers other than 0.
bool ReadTruth(const bson_iter_t* iter);

// The steps of a dotted path: "a.b" gives a, b (empty steps are kept).
std::vector<std::string> SplitPath(std::string_view path);

// A read-only bson_t over an embedded document or array value.
bool ViewDocument(const bson_value_t& value, bson_t* out);
// The element's value as a document view; false when it is not one.
bool ViewIterDocument(const bson_iter_t* iter, bson_t* out);
// A view of doc's `field` when it holds a document (an array); false when it
// is missing or holds anything else.
bool ViewDocumentField(const bson_t* doc, const char* field, bson_t* out);
bool ViewArrayField(const bson_t* doc, const char* field, bson_t* out);

// The string of a UTF-8 element; empty view (and false) otherwise.
bool ReadString(const bson_iter_t* iter, std::string_view* out);

}  // namespace testbed::mongod
