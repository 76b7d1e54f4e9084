// The three names of every document written to or deleted from
// Elasticsearch: the index and the mapping type, from the operation's
// namespace, and the document id, from the operation's _id.
//
// Default rule, for namespace "<db>.<collection>":
//   index = NormalizeIndexName(whole namespace)   Shop.Orders -> shop.orders
//   type  = NormalizeTypeName(collection)         Orders -> Orders, _meta -> meta
// A [[mapping]] entry of the configuration file whose namespace equals the
// operation's namespace byte for byte (case included) replaces the default
// as a whole.
//
// mapIndexTypes is written only during start-up, before any other thread
// exists, and only read afterwards.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "quorvelle/config/options.h"
#include "tailer/op.h"

namespace quorvelle {

// The configured names by namespace as written in the file; absent unless
// the configuration file had a mapping list. Values hold normalised names.
extern std::optional<std::map<std::string, indexTypeMapping, std::less<>>> mapIndexTypes;

// Removes one leading "_" (a second one stays), then lower-cases every
// character by the Unicode simple lower-case mapping (the full table of
// Unicode 14.0; "İ" U+0130 becomes "i"). Nothing else changes: dots,
// hyphens, blanks and bytes that are not UTF-8 stay as they are.
std::string NormalizeIndexName(std::string_view name);

// Removes one leading "_"; the case is kept.
std::string NormalizeTypeName(std::string_view name);

// The default rule: Namespace unchanged, Index NormalizeIndexName(namespace),
// Type NormalizeTypeName(op.GetCollection()).
indexTypeMapping DefaultIndexTypeMapping(const tailer::Op& op);

// The configured entry for exactly `ns`, or null.
const indexTypeMapping* ConfiguredIndexTypeMapping(std::string_view ns);

// The configured entry for the operation's namespace, else the default.
indexTypeMapping IndexTypeMapping(const tailer::Op& op);

// Builds a new table from `mapping` in file order, the names normalised; a
// later entry for a namespace replaces an earlier one. Error, leaving the
// table as it was: "mappings must specify namespace, index, and type
// attributes" for an entry with any of the three empty.
std::optional<std::string> LoadIndexTypes(const std::vector<indexTypeMapping>& mapping);

// The document id: an ObjectId as 24 lower-case hex digits; otherwise the
// value's text with one leading "_" removed. Texts by kind: a string itself;
// 32/64-bit integers in decimal; a double as its shortest round-trip decimal,
// plain when the decimal exponent is in [-4, 5] (2.5, 123456, 0.0001) and
// else as mantissa "e" sign and at least two exponent digits (1.234567e+06,
// 1e-05), NaN, +Inf, -Inf; a boolean true/false; any other kind its relaxed
// MongoDB Extended JSON text (null, {"$date" : "..."}, { "a" : 1 }, [ 1, 2 ]).
// An operation without _id has the empty id.
std::string OpIdToString(const tailer::Op& op);

}  // namespace quorvelle
