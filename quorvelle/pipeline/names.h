// The three names of every document written to or deleted from
// Elasticsearch: the index and the mapping type, from the operation's
// namespace, and the document id, from the operation's _id.
//
// Default rule, for namespace "<db>.<collection>":
//   index = NormalizeIndexName(whole namespace)   Shop.Orders -> shop.orders
//   type  = NormalizeTypeName(collection)         Orders -> Orders, _meta -> meta
// A [[mapping]] entry of the configuration file whose namespace equals the
// operation's namespace byte for byte (case included) replaces the default
// as a whole (config/index_types.h).
#pragma once

#include <string>
#include <string_view>

#include "quorvelle/config/index_types.h"
#include "quorvelle/config/options.h"
#include "tailer/op.h"

namespace quorvelle {

// The default rule: Namespace unchanged, Index NormalizeIndexName(namespace),
// Type NormalizeTypeName(op.GetCollection()).
indexTypeMapping DefaultIndexTypeMapping(const tailer::Op& op);

// The configured entry for the operation's namespace, else the default.
indexTypeMapping IndexTypeMapping(const tailer::Op& op);

// The document id: the _id's text (tailer/id_text.h, other kinds as relaxed
// Extended JSON) with one leading "_" removed. Texts by kind: a string itself;
// 32/64-bit integers in decimal; a double as its shortest round-trip decimal,
// plain when the decimal exponent is in [-4, 5] (2.5, 123456, 0.0001) and
// else as mantissa "e" sign and at least two exponent digits (1.234567e+06,
// 1e-05), NaN, +Inf, -Inf; a boolean true/false; any other kind its relaxed
// MongoDB Extended JSON text (null, {"$date" : "..."}, { "a" : 1 }, [ 1, 2 ]).
// An operation without _id has the empty id.
std::string OpIdToString(const tailer::Op& op);

// Whether Elasticsearch takes `name` as an index name: 1 to 255 bytes, no
// ASCII capital, none of \ / * ? " < > | , # or a blank, not beginning
// with "_", "-" or "+", and not "." or "..". An index of any other name
// cannot exist; and in a request path such a name would be read as a list,
// a wildcard, an exclusion or a special name, whatever the escaping.
bool IsValidIndexName(std::string_view name);

}  // namespace quorvelle
