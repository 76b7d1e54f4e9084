// The parts of a find that shape its results: the projection (which fields
// come back) and the sort order.
#pragma once

#include <bson/bson.h>

#include <memory>
#include <string>
#include <vector>

#include "testbed/mongod/errors.h"

namespace testbed::mongod {

// An inclusion ({a: 1, "b.c": 1}, _id kept unless {_id: 0}) or exclusion
// ({a: 0}) projection over top-level and dotted fields.
class Projection {
 public:
  // A null or empty definition leaves documents whole (`*out` stays null).
  static Status Compile(const bson_t* definition, std::unique_ptr<Projection>* out);
  ~Projection();

  // Appends the projected form of `doc` to `parent` under `key`.
  void Append(bson_t* parent, const char* key, uint32_t key_len, const bson_t* doc) const;

  struct Field;

 private:
  Projection() = default;
  bool inclusion_ = true;
  bool exclude_id_ = false;  // {_id: 0} beside included fields
  std::unique_ptr<Field> root_;
};

// A sort order: {$natural: 1|-1} or one or more fields.
struct SortOrder {
  struct Key {
    std::string path;
    int direction = 1;
  };
  bool present = false;       // any sort given
  int natural_direction = 1;  // order of the scan when no field keys
  std::vector<Key> keys;      // field keys, in priority order

  static Status Compile(const bson_t* definition, SortOrder* out);
  // <0 when `a` sorts before `b`.
  int Compare(const bson_t* a, const bson_t* b) const;
};

// The `min` (inclusive) and `max` (exclusive) index bounds of a find, which
// the server takes only with a `hint`. Only the _id index is offered:
// `hint` {_id: 1} or "_id_", bounds {_id: value}. They compare in the
// server's order across types (CompareValues), which no `$gt` filter does,
// so a scan can go on after any _id whatever its type. Without bounds a
// hint is accepted and changes nothing.
struct IdBounds {
  bool has_min = false, has_max = false;
  bson_value_t min{}, max{};  // point into the request body

  // Reads `hint`, `min` and `max` of a find body. Errors as the server's:
  // bounds without a hint (51173), a hint of another index (2), bounds
  // that are not {_id: value} (51176).
  static Status Read(const bson_t* body, IdBounds* out);
  bool present() const { return has_min || has_max; }
  // Whether the document's _id lies within the bounds.
  bool Holds(const bson_t* doc) const;
};

}  // namespace testbed::mongod
