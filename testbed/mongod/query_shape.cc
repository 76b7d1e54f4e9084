/*
 * Compiles the projection, sort and _id bounds of a request into small structures and applies them
 * to one document at a time. A projection becomes a tree keyed by path parts, which ApplyTo and
 * AppendProjectedValue descend in step with the document, calling each other for nested levels. A
 * sort becomes a list of paths compared in turn, while the _id bounds still point into the request
 * body, which must outlive them. Bad definitions are refused with a Status before any document is
 * handled.
 */
#include "testbed/mongod/query_shape.h"

#include <map>
#include <string_view>

#include "testbed/mongod/bson_util.h"

namespace testbed::mongod {

// One part of a dotted path. std::less<> lets ApplyTo look up a string_view key without building a
// std::string for each field.
struct Projection::Field {
  bool leaf = false;  // the whole field is included (or excluded)
  std::map<std::string, std::unique_ptr<Field>, std::less<>> children;
};

namespace {

using Field = Projection::Field;

// "b.c" finds or creates b, then c below it, and marks c as the leaf; paths with a common prefix
// share its nodes.
void AddPath(Field* root, std::string_view path) {
  Field* node = root;
  for (;;) {
    size_t dot = path.find('.');
    std::string part(path.substr(0, dot));
    auto& child = node->children[part];
    if (!child) child = std::make_unique<Field>();
    node = child.get();
    if (dot == std::string_view::npos) break;
    path = path.substr(dot + 1);
  }
  node->leaf = true;
  // A whole field covers everything below it, so {"a.b": 1, a: 1} discards b and takes all of a.
  // In the reverse order b is added under the leaf, but ApplyTo tests leaf first, with the same
  // result.
  node->children.clear();
}

void ApplyTo(const Field& definition, bool inclusion, bool top, const bson_t* doc, bson_t* out, bool drop_id = false);

// Handles a field the projection reaches into. With {"a.b": 1} a scalar a has no b to give and is
// left out; with {"a.b": 0} it has nothing to remove and is copied.
void AppendProjectedValue(const Field& definition, bool inclusion, bson_iter_t* it, bson_t* out) {
  const char* key = bson_iter_key(it);
  uint32_t key_len = bson_iter_key_len(it);
  if (BSON_ITER_HOLDS_DOCUMENT(it)) {
    bson_t sub, child;
    if (!ViewIterDocument(it, &sub)) return;
    // child writes into out's buffer, so out must not be appended to until the matching end call.
    bson_append_document_begin(out, key, static_cast<int>(key_len), &child);
    ApplyTo(definition, inclusion, false, &sub, &child);
    bson_append_document_end(out, &child);
  } else if (BSON_ITER_HOLDS_ARRAY(it)) {
    // A dotted projection reaches into every document of an array.
    bson_t arr, child;
    if (!ViewIterDocument(it, &arr)) return;
    bson_append_array_begin(out, key, static_cast<int>(key_len), &child);
    bson_iter_t el;
    // Counts elements written, not read, so the keys stay consecutive: including a.b turns [1, {b:
    // 2}] into [{b: 2}] under key 0.
    uint32_t index = 0;
    bson_iter_init(&el, &arr);
    while (bson_iter_next(&el)) {
      char buf[16];
      const char* idx;
      size_t idx_len = bson_uint32_to_string(index, &idx, buf, sizeof buf);
      if (BSON_ITER_HOLDS_DOCUMENT(&el)) {
        bson_t sub, elem;
        ViewIterDocument(&el, &sub);
        bson_append_document_begin(&child, idx, static_cast<int>(idx_len), &elem);
        ApplyTo(definition, inclusion, false, &sub, &elem);
        bson_append_document_end(&child, &elem);
        ++index;
      } else if (!inclusion) {
        bson_append_iter(&child, idx, static_cast<int>(idx_len), &el);
        ++index;
      }
    }
    bson_append_array_end(out, &child);
  } else if (!inclusion) {
    bson_append_iter(out, key, static_cast<int>(key_len), it);
  }
}

// Walks the document rather than the projection, so fields keep the document's order. Nested calls
// pass top as false and leave drop_id at false, which limits the special treatment of _id to the
// outermost level.
void ApplyTo(const Field& definition, bool inclusion, bool top, const bson_t* doc, bson_t* out, bool drop_id) {
  bson_iter_t it;
  if (!bson_iter_init(&it, doc)) return;
  while (bson_iter_next(&it)) {
    std::string_view key(bson_iter_key(&it), bson_iter_key_len(&it));
    if (drop_id && key == "_id") continue;
    auto found = definition.children.find(key);
    if (found == definition.children.end()) {
      // _id comes back in an inclusion projection unless it was excluded.
      bool keep = inclusion ? (top && key == "_id") : true;
      if (keep) bson_append_iter(out, key.data(), static_cast<int>(key.size()), &it);
      continue;
    }
    const Field& field = *found->second;
    if (field.leaf) {
      if (inclusion) bson_append_iter(out, key.data(), static_cast<int>(key.size()), &it);
      continue;
    }
    AppendProjectedValue(field, inclusion, &it, out);
  }
}

}  // namespace

Projection::~Projection() = default;

// out is filled at the very end, so it is null after an error just as for an empty definition; the
// status tells them apart.
Status Projection::Compile(const bson_t* definition, std::unique_ptr<Projection>* out) {
  out->reset();
  if (!definition || bson_empty(definition)) return Status::Ok();
  std::unique_ptr<Projection> p(new Projection());
  p->root_ = std::make_unique<Field>();
  int mode = -1;  // -1 undecided, 1 inclusion, 0 exclusion
  bool exclude_id = false;
  bson_iter_t it;
  if (!bson_iter_init(&it, definition)) return Status(kBadValue, "projection is not a valid document");
  while (bson_iter_next(&it)) {
    std::string_view key = bson_iter_key(&it);
    bson_type_t type = bson_iter_type(&it);
    if (type != BSON_TYPE_BOOL && !IsNumber(type))
      return Status(kBadValue, "projection operators and expressions are not supported: " + std::string(key));
    if (key.empty() || key[0] == '$') return Status(kBadValue, "FieldPath field names may not start with '$'.");
    bool include = ReadTruth(&it);
    // _id skips the test for mixed modes below, which is what lets {_id: 0, a: 1} through.
    if (key == "_id") {
      exclude_id = !include;
      if (include) AddPath(p->root_.get(), key);
      continue;
    }
    int this_mode = include ? 1 : 0;
    if (mode != -1 && mode != this_mode) {
      return Status(31254, include ? "Cannot do inclusion on field " + std::string(key) + " in exclusion projection"
                                   : "Cannot do exclusion on field " + std::string(key) + " in inclusion projection");
    }
    mode = this_mode;
    AddPath(p->root_.get(), key);
  }
  p->inclusion_ = mode != 0;
  if (mode == -1) {
    // Only _id was named: {_id: 0} excludes it, {_id: 1} keeps just it.
    p->inclusion_ = !exclude_id;
    if (exclude_id) AddPath(p->root_.get(), "_id");
  } else if (exclude_id) {
    // An inclusion tree lists what to keep, and ApplyTo keeps an unlisted outer _id, so dropping
    // it takes a flag. In an exclusion _id is simply one more leaf to remove.
    if (p->inclusion_) {
      p->exclude_id_ = true;
    } else {
      AddPath(p->root_.get(), "_id");
    }
  }
  *out = std::move(p);
  return Status::Ok();
}

void Projection::Append(bson_t* parent, const char* key, uint32_t key_len, const bson_t* doc) const {
  bson_t child;
  bson_append_document_begin(parent, key, static_cast<int>(key_len), &child);
  ApplyTo(*root_, inclusion_, true, doc, &child, exclude_id_);
  bson_append_document_end(parent, &child);
}

Status SortOrder::Compile(const bson_t* definition, SortOrder* out) {
  *out = SortOrder();
  if (!definition || bson_empty(definition)) return Status::Ok();
  out->present = true;
  bson_iter_t it;
  if (!bson_iter_init(&it, definition)) return Status(kBadValue, "sort is not a valid document");
  while (bson_iter_next(&it)) {
    std::string_view key = bson_iter_key(&it);
    int64_t dir = 0;
    if (!ReadInt64(&it, &dir) || (dir != 1 && dir != -1))
      return Status(15974, "Illegal key in $sort: " + std::string(key) + ": " + ShellString(ValueOf(&it)));
    if (key == "$natural") {
      if (!out->keys.empty()) return Status(kBadValue, "$natural sort cannot be combined with other keys");
      out->natural_direction = static_cast<int>(dir);
      continue;
    }
    out->keys.push_back(Key{std::string(key), static_cast<int>(dir)});
  }
  return Status::Ok();
}

// The first key that differs decides, and a missing field counts as null. With {a: 1, b: -1},
// comparing {a: 1, b: 2} to {a: 1, b: 5} ties on a, is negative on b and is flipped to positive,
// so the first document sorts later. A tie on all keys gives 0.
int SortOrder::Compare(const bson_t* a, const bson_t* b) const {
  bson_value_t null_value{};
  null_value.value_type = BSON_TYPE_NULL;
  for (const auto& key : keys) {
    bson_value_t va, vb;
    if (!LookupPath(a, key.path, &va)) va = null_value;
    if (!LookupPath(b, key.path, &vb)) vb = null_value;
    int c = CompareValues(va, vb);
    if (c) return c * key.direction;
  }
  return 0;
}

namespace {

// {_id: value}: the value, pointing into the document.
bool SingleIdKey(const bson_iter_t* field, bson_value_t* out) {
  bson_t doc;
  if (!BSON_ITER_HOLDS_DOCUMENT(field) || !ViewIterDocument(field, &doc)) return false;
  bson_iter_t it;
  // The value is copied before the iterator moves on, because bson_iter_value returns storage
  // inside the iterator. *out is therefore written even when a second field makes the result
  // false.
  if (!bson_iter_init(&it, &doc) || !bson_iter_next(&it) || std::string_view(bson_iter_key(&it)) != "_id") return false;
  *out = *bson_iter_value(&it);
  return !bson_iter_next(&it);
}

bool IsIdHint(const bson_iter_t* hint) {
  std::string_view name;
  if (ReadString(hint, &name)) return name == "_id_";
  bson_value_t direction;
  if (!SingleIdKey(hint, &direction)) return false;
  // A 1 of any of these numeric types names the index; -1 and true do not.
  switch (direction.value_type) {
    case BSON_TYPE_INT32: return direction.value.v_int32 == 1;
    case BSON_TYPE_INT64: return direction.value.v_int64 == 1;
    case BSON_TYPE_DOUBLE: return direction.value.v_double == 1;
    default: return false;
  }
}

}  // namespace

Status IdBounds::Read(const bson_t* body, IdBounds* out) {
  *out = IdBounds();
  bson_iter_t hint, min, max;
  const bool has_hint = bson_iter_init_find(&hint, body, "hint");
  out->has_min = bson_iter_init_find(&min, body, "min");
  out->has_max = bson_iter_init_find(&max, body, "max");
  if (!out->present()) return Status::Ok();
  // The order of the checks picks the error: malformed bounds without a hint report the missing
  // hint.
  if (!has_hint) return Status(51173, "When using min()/max() a hint of which index to use must be provided");
  if (!IsIdHint(&hint))
    return Status(kBadValue,
                  "error processing query: planner returned error :: caused by :: hint provided does not correspond to "
                  "an existing index");
  if ((out->has_min && !SingleIdKey(&min, &out->min)) || (out->has_max && !SingleIdKey(&max, &out->max)))
    return Status(51176, "min() and max() must match the index key pattern");
  return Status::Ok();
}

// With min 5 and max 9, an _id of 5 is inside and 9 is outside. A document without an _id passes
// when no bounds are set and fails otherwise.
bool IdBounds::Holds(const bson_t* doc) const {
  if (!present()) return true;
  bson_iter_t it;
  if (!bson_iter_init_find(&it, doc, "_id")) return false;
  const bson_value_t* id = bson_iter_value(&it);
  if (has_min && CompareValues(*id, min) < 0) return false;
  if (has_max && CompareValues(*id, max) >= 0) return false;
  return true;
}

}  // namespace testbed::mongod
