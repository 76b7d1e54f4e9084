// Update documents: replacements and the modifiers $set, $unset, $inc,
// $setOnInsert, $push, $currentDate and $rename; and the MongoDB 6.0 oplog
// form of an update, the "$v: 2" diff between two versions of a document.
#pragma once

#include <bson/bson.h>

#include "common/bson.h"
#include "testbed/mongod/errors.h"

namespace testbed::mongod {

// True when `update` (the "u" of an update statement) is a replacement
// document rather than a set of modifiers.
bool IsReplacement(const bson_t* update);

// Checks the update's form before any document is touched.
Status ValidateUpdate(const bson_t* update);

// The new version of `original` after `update`. `inserting` is true for the
// document an upsert creates (it enables $setOnInsert). The _id never
// changes: an update that would change it fails with ImmutableField (66).
Status ApplyUpdate(const bson_t* original, const bson_t* update, bool inserting, common::BsonDoc* result);

// The document an upsert starts from: the equality fields of `query`.
common::BsonDoc UpsertSeed(const bson_t* query);

// The diff that turns `before` into `after` ({d: {...}, u: {...}, i: {...},
// s<field>: {...}} with array diffs {a: true, l, u<n>, s<n>}); appended to
// `diff`. False when the two documents are the same.
bool BuildDiff(const bson_t* before, const bson_t* after, bson_t* diff);

// A copy of `doc` with its _id first (new documents get `id` when they have
// none; pass null to leave a missing _id missing).
common::BsonDoc WithIdFirst(const bson_t* doc, const bson_value_t* id);

}  // namespace testbed::mongod
