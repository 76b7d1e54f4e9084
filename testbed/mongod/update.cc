/*
 * Applies update documents to BSON and computes the diff between two versions of a document. For
 * modifiers, ApplyUpdate checks the update, loads the original into a tree of Nodes, lets
 * ApplyModifier edit that tree one operator at a time, writes it back with Store and then compares
 * the _id. A replacement skips the tree and is copied with its _id moved to the front. UpsertSeed
 * builds a starting document from a query with the same tree. BuildDiff works apart from it, on
 * the raw BSON of two finished documents, and recurses into nested values.
 */
#include "testbed/mongod/update.h"

#include <sys/time.h>

#include <string>
#include <string_view>
#include <vector>

#include "testbed/mongod/bson_util.h"

namespace testbed::mongod {

namespace {

// A document being edited: fields in order, embedded documents and arrays
// as nested nodes, every other value as a leaf.
struct Node {
  // For a child of an array the key carries no meaning: Store numbers the elements afresh, so new
  // ones are added with an empty key.
  std::string key;
  bson_type_t type = BSON_TYPE_DOCUMENT;  // DOCUMENT, ARRAY or the leaf's type
  // Filled only for values that are not containers; for documents and arrays the content is in
  // children.
  common::BsonValue leaf;
  std::vector<Node> children;
  bool fresh = false;  // created by this update as a path step, no value yet

  bool is_container() const { return type == BSON_TYPE_DOCUMENT || type == BSON_TYPE_ARRAY; }
  Node* Find(std::string_view name) {
    for (auto& c : children)
      if (c.key == name) return &c;
    return nullptr;
  }
};

// Appends the fields found in data to the node, recursing into containers. The caller sets the
// node's own type; data that cannot be iterated simply leaves the node without children.
void Load(const uint8_t* data, uint32_t len, Node* node) {
  bson_iter_t it;
  if (!bson_iter_init_from_data(&it, data, len)) return;
  while (bson_iter_next(&it)) {
    Node child;
    child.key.assign(bson_iter_key(&it), bson_iter_key_len(&it));
    child.type = bson_iter_type(&it);
    const bson_value_t* v = bson_iter_value(&it);
    if (child.is_container()) {
      Load(v->value.v_doc.data, v->value.v_doc.data_len, &child);
    } else {
      child.leaf = common::BsonValue(v);
    }
    node->children.push_back(std::move(child));
  }
}

// Writes the children of the node, not the node itself, so the root becomes the top-level
// document. Recursion follows libbson's rule that between begin and end only the child may be
// appended to.
void Store(const Node& node, bson_t* out) {
  uint32_t index = 0;
  for (const auto& c : node.children) {
    char buf[16];
    const char* key = c.key.c_str();
    int key_len = static_cast<int>(c.key.size());
    if (node.type == BSON_TYPE_ARRAY) {
      // Element keys come from the position: bson_uint32_to_string points key at the digits,
      // either in buf or in a static table. Keys loaded earlier are ignored, so the output is
      // numbered 0, 1, 2 without gaps.
      key_len = static_cast<int>(bson_uint32_to_string(index++, &key, buf, sizeof buf));
    }
    if (c.type == BSON_TYPE_DOCUMENT) {
      bson_t child;
      bson_append_document_begin(out, key, key_len, &child);
      Store(c, &child);
      bson_append_document_end(out, &child);
    } else if (c.type == BSON_TYPE_ARRAY) {
      bson_t child;
      bson_append_array_begin(out, key, key_len, &child);
      Store(c, &child);
      bson_append_array_end(out, &child);
    } else {
      bson_append_value(out, key, key_len, c.leaf.get());
    }
  }
}

// Builds a node from any value; despite the name, a document or array is loaded as a subtree that
// later path steps can enter.
Node LeafFrom(std::string key, const bson_value_t* v) {
  Node n;
  n.key = std::move(key);
  n.type = v->value_type;
  if (n.is_container()) {
    Load(v->value.v_doc.data, v->value.v_doc.data_len, &n);
  } else {
    n.leaf = common::BsonValue(v);
  }
  return n;
}

bool ParseIndex(const std::string& part, size_t* index) {
  // At most nine digits are taken, so the largest index is 999999999 and the sum below cannot
  // overflow. "12" gives 1 * 10 + 2 = 12, while "-1" and "1a" are refused.
  if (part.empty() || part.size() > 9) return false;
  size_t n = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<size_t>(c - '0');
  }
  *index = n;
  return true;
}

// Finds the child named `part` of a document or array node; with `create`,
// adds it (documents get a new field, arrays are padded with nulls).
Status Step(Node* node, const std::string& part, bool create, Node** out, const std::string& path) {
  *out = nullptr;
  if (node->type == BSON_TYPE_ARRAY) {
    size_t index;
    if (!ParseIndex(part, &index))
      return Status(28, "Cannot create field '" + part + "' in element {" + node->key + ": [...]}");
    // Step reports an absent child as Ok with *out null, so callers must test both. With create,
    // index 3 on a two-element array adds nulls at 2 and 3 and returns the last. The pointer goes
    // into the children vector and is valid only until that vector grows or shrinks.
    if (index < node->children.size()) {
      *out = &node->children[index];
      return Status::Ok();
    }
    if (!create) return Status::Ok();
    bson_value_t null_value{};
    null_value.value_type = BSON_TYPE_NULL;
    while (node->children.size() <= index) node->children.push_back(LeafFrom("", &null_value));
    *out = &node->children[index];
    return Status::Ok();
  }
  // A scalar cannot be entered, with or without create: for {a: 5}, the path "a.b" fails here at
  // the step "b".
  if (node->type != BSON_TYPE_DOCUMENT)
    return Status(28, "Cannot create field '" + part + "' in element {" + node->key + ": " +
                          ShellString(*node->leaf.get()) + "} while updating the path '" + path + "'");
  Node* found = node->Find(part);
  // A node met again has already been used by an earlier path of the same update, so it no longer
  // counts as an empty placeholder. After $set has made "a.b", a $push to "a" must see a document
  // and fail, not turn it into an array and lose b.
  if (found) found->fresh = false;
  if (!found && create) {
    Node n;
    n.key = part;
    // The placeholder is a document so that a following path step can enter it at once. If it is
    // the last step, the caller gives it its value: Replace overwrites it and Push turns it into
    // an array.
    n.type = BSON_TYPE_DOCUMENT;
    n.fresh = true;
    node->children.push_back(std::move(n));
    found = &node->children.back();
  }
  *out = found;
  return Status::Ok();
}

// The node at `path`, created on the way when `create` is set; null when
// missing and not created.
Status Resolve(Node* root, const std::string& path, bool create, Node** out) {
  // Walks one Step per path part. With create, parts made before a later step fails stay in the
  // tree, so after an error the tree is fit only to be thrown away.
  std::vector<std::string> parts = SplitPath(path);
  Node* node = root;
  for (size_t i = 0; i < parts.size(); ++i) {
    Node* next;
    Status s = Step(node, parts[i], create, &next, path);
    if (!s.ok() || !next) {
      *out = nullptr;
      return s;
    }
    node = next;
  }
  *out = node;
  return Status::Ok();
}

void Replace(Node* target, const bson_value_t* v) {
  // The key is saved first because the assignment overwrites the whole node, key included. The new
  // node also has fresh unset, which marks the field as having a value.
  std::string key = std::move(target->key);
  *target = LeafFrom(std::move(key), v);
}

Status SetPath(Node* root, const std::string& path, const bson_value_t* v) {
  Node* target;
  Status s = Resolve(root, path, true, &target);
  if (!s.ok()) return s;
  Replace(target, v);
  return Status::Ok();
}

// Removing something that is not there is no error: a missing parent, a scalar in the way or an
// index past the end all leave the tree as it was.
void UnsetPath(Node* root, const std::string& path) {
  std::vector<std::string> parts = SplitPath(path);
  Node* node = root;
  // Stops one part short of the end, since removal needs the parent. For "a.b.c" the loop ends at
  // b and c is then looked up among b's children.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    Node* next = nullptr;
    if (!Step(node, parts[i], false, &next, path).ok() || !next) return;
    node = next;
  }
  const std::string& last = parts.back();
  if (node->type == BSON_TYPE_DOCUMENT) {
    for (auto it = node->children.begin(); it != node->children.end(); ++it) {
      if (it->key == last) {
        node->children.erase(it);
        // Leaves at once because erase has invalidated the iterator.
        return;
      }
    }
  } else if (node->type == BSON_TYPE_ARRAY) {
    // $unset on an array element leaves a null in its place.
    size_t index;
    if (ParseIndex(last, &index) && index < node->children.size()) {
      bson_value_t null_value{};
      null_value.value_type = BSON_TYPE_NULL;
      Replace(&node->children[index], &null_value);
    }
  }
}

Status Increment(Node* root, const std::string& path, const bson_value_t* by, const bson_t* original) {
  if (!IsNumber(by->value_type))
    return Status(kTypeMismatch,
                  "Cannot increment with non-numeric argument: {" + path + ": " + ShellString(*by) + "}");
  Node* target;
  Status s = Resolve(root, path, true, &target);
  if (!s.ok()) return s;
  // A field that did not exist takes the increment as its value and keeps its numeric type, so
  // $inc by 5 on a missing field stores 5.
  if (target->fresh) {
    Replace(target, by);
    return Status::Ok();
  }
  const bson_value_t* cur = target->leaf.get();
  // The container test comes first, as a container's leaf holds no value of its own and its type
  // must not be consulted.
  if (target->is_container() || !IsNumber(cur->value_type)) {
    bson_value_t id{};
    std::string id_text = "{}";
    if (LookupPath(original, "_id", &id)) id_text = "{_id: " + ShellString(id) + "}";
    return Status(kTypeMismatch, "Cannot apply $inc to a value of non-numeric type. " + id_text + " has the field '" +
                                     target->key + "' of non-numeric type " +
                                     std::string(target->is_container() ? "object" : "string"));
  }
  bson_value_t result{};
  auto as_double = [](const bson_value_t* v) {
    return v->value_type == BSON_TYPE_INT32   ? double(v->value.v_int32)
           : v->value_type == BSON_TYPE_INT64 ? double(v->value.v_int64)
                                              : v->value.v_double;
  };
  // One double operand makes the result a double: int32 2 plus double 0.5 gives 2.5. Without any,
  // the sum is done in 64-bit integers.
  if (cur->value_type == BSON_TYPE_DOUBLE || by->value_type == BSON_TYPE_DOUBLE ||
      cur->value_type == BSON_TYPE_DECIMAL128 || by->value_type == BSON_TYPE_DECIMAL128) {
    result.value_type = BSON_TYPE_DOUBLE;
    result.value.v_double = as_double(cur) + as_double(by);
  } else {
    int64_t a = cur->value_type == BSON_TYPE_INT32 ? cur->value.v_int32 : cur->value.v_int64;
    int64_t b = by->value_type == BSON_TYPE_INT32 ? by->value.v_int32 : by->value.v_int64;
    int64_t sum;
    // The builtin reports overflow without performing undefined signed arithmetic; a sum outside
    // int64 is an error, not a wrapped value.
    if (__builtin_add_overflow(a, b, &sum))
      return Status(kBadValue, "Failed to apply $inc operations to current value (" + ShellString(*cur) +
                                   ") for document {_id: ...}");
    // The result stays int32 only if both operands are int32 and the sum fits. 2147483647 + 1
    // gives 2147483648, which is stored as int64, and int64 1 + int32 1 is int64 as well.
    bool both_int32 = cur->value_type == BSON_TYPE_INT32 && by->value_type == BSON_TYPE_INT32;
    if (both_int32 && sum >= INT32_MIN && sum <= INT32_MAX) {
      result.value_type = BSON_TYPE_INT32;
      result.value.v_int32 = static_cast<int32_t>(sum);
    } else {
      result.value_type = BSON_TYPE_INT64;
      result.value.v_int64 = sum;
    }
  }
  Replace(target, &result);
  return Status::Ok();
}

Status Push(Node* root, const std::string& path, const bson_value_t* v) {
  Node* target;
  Status s = Resolve(root, path, true, &target);
  if (!s.ok()) return s;
  // A field just created by Resolve is still an empty document placeholder, so it is turned into
  // an array here. With an empty $each list the field therefore ends up as an empty array.
  if (target->fresh) {
    target->type = BSON_TYPE_ARRAY;
    target->fresh = false;
  }
  if (target->type != BSON_TYPE_ARRAY)
    return Status(kBadValue, "The field '" + path + "' must be an array but is of type " +
                                 (target->type == BSON_TYPE_DOCUMENT ? "object" : "non-array"));
  bson_t each;
  // Only a document argument can hold $each, whose elements are pushed one by one: pushing {$each:
  // [1, 2]} adds two elements. Any other value, a plain array included, is pushed as one element.
  if (v->value_type == BSON_TYPE_DOCUMENT && ViewDocument(*v, &each)) {
    bson_iter_t it;
    if (bson_iter_init_find(&it, &each, "$each")) {
      bson_t list;
      if (!ViewIterDocument(&it, &list) || !BSON_ITER_HOLDS_ARRAY(&it))
        return Status(kBadValue, "The argument to $each in $push must be an array");
      bson_iter_t el;
      bson_iter_init(&el, &list);
      while (bson_iter_next(&el)) target->children.push_back(LeafFrom("", bson_iter_value(&el)));
      return Status::Ok();
    }
  }
  target->children.push_back(LeafFrom("", v));
  return Status::Ok();
}

int64_t NowMillis() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  // Widened before the multiplication, so seconds times 1000 is computed in 64 bits. The result is
  // milliseconds since the Unix epoch, the unit of a BSON date.
  return int64_t(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

// Applies one operator to each path in its argument, in order, so later paths see the effect of
// earlier ones. It stops at the first error and leaves the tree half edited; ApplyUpdate then
// returns without storing it.
Status ApplyModifier(std::string_view op, bson_iter_t* fields, bool inserting, const bson_t* original, Node* root) {
  while (bson_iter_next(fields)) {
    std::string path(bson_iter_key(fields), bson_iter_key_len(fields));
    const bson_value_t* v = bson_iter_value(fields);
    if (path.empty()) return Status(56, "An empty update path is not valid.");
    Status s;
    if (op == "$set") {
      s = SetPath(root, path, v);
    } else if (op == "$setOnInsert") {
      // For an existing document the status stays as constructed and the field is passed over.
      if (inserting) s = SetPath(root, path, v);
    } else if (op == "$unset") {
      UnsetPath(root, path);
    } else if (op == "$inc") {
      s = Increment(root, path, v, original);
    } else if (op == "$push") {
      s = Push(root, path, v);
    } else if (op == "$currentDate") {
      bson_value_t now{};
      now.value_type = BSON_TYPE_DATE_TIME;
      now.value.v_datetime = NowMillis();
      s = SetPath(root, path, &now);
    } else if (op == "$rename") {
      if (v->value_type != BSON_TYPE_UTF8)
        return Status(kBadValue, "The 'to' field for $rename must be a string: " + path + ": " + ShellString(*v));
      Node* from;
      s = Resolve(root, path, false, &from);
      // A missing source makes $rename do nothing, and the target is then neither created nor
      // overwritten.
      if (s.ok() && from) {
        // The subtree is copied before the source is removed, because from points into the vector
        // that UnsetPath changes. The target is resolved only afterwards, so its pointer is taken
        // from the tree in its new shape.
        Node moved = *from;
        UnsetPath(root, path);
        Node* to;
        s = Resolve(root, std::string(v->value.v_utf8.str, v->value.v_utf8.len), true, &to);
        if (s.ok()) {
          // The moved node still has the source's last name. It takes the target's, so renaming
          // "a.x" to "b.y" stores the value under y.
          moved.key = to->key;
          *to = std::move(moved);
        }
      }
    }
    if (!s.ok()) return s;
  }
  return Status::Ok();
}

bool KnownModifier(std::string_view op) {
  return op == "$set" || op == "$unset" || op == "$inc" || op == "$setOnInsert" || op == "$push" ||
         op == "$currentDate" || op == "$rename";
}

// Stricter than comparing by value, since a diff must also record a change of type: int32 1 and
// int64 1 differ. Containers are compared byte by byte, so field order counts.
bool SameValue(const bson_value_t& a, const bson_value_t& b) {
  if (a.value_type != b.value_type) return false;
  if (a.value_type == BSON_TYPE_DOCUMENT || a.value_type == BSON_TYPE_ARRAY) {
    return a.value.v_doc.data_len == b.value.v_doc.data_len &&
           memcmp(a.value.v_doc.data, b.value.v_doc.data, a.value.v_doc.data_len) == 0;
  }
  // Comparing the bits makes a NaN equal to an identical NaN and keeps 0.0 and -0.0 apart, unlike
  // the == operator.
  if (a.value_type == BSON_TYPE_DOUBLE) return memcmp(&a.value.v_double, &b.value.v_double, sizeof(double)) == 0;
  return CompareValues(a, b) == 0;
}

void AppendArrayDiff(const bson_value_t& before, const bson_value_t& after, bson_t* diff);

void AppendDocumentDiff(const uint8_t* b_data, uint32_t b_len, const uint8_t* a_data, uint32_t a_len, bson_t* diff) {
  bson_t before, after;
  if (!bson_init_static(&before, b_data, b_len) || !bson_init_static(&after, a_data, a_len)) return;
  // The four groups are collected separately because the fields arrive in document order while the
  // diff lists them by kind. Going from {a: 1, b: 2} to {a: 3, c: 4} gives {d: {b: false}, u: {a:
  // 3}, i: {c: 4}}.
  bson_t deletes = BSON_INITIALIZER, updates = BSON_INITIALIZER, inserts = BSON_INITIALIZER, subs = BSON_INITIALIZER;
  bson_iter_t bi, ai;
  bson_iter_init(&bi, &before);
  while (bson_iter_next(&bi)) {
    if (!bson_iter_init_find_w_len(&ai, &after, bson_iter_key(&bi), static_cast<int>(bson_iter_key_len(&bi)))) {
      // Only the name matters in this group; false is a filler value.
      bson_append_bool(&deletes, bson_iter_key(&bi), static_cast<int>(bson_iter_key_len(&bi)), false);
    }
  }
  bson_iter_init(&ai, &after);
  while (bson_iter_next(&ai)) {
    const char* key = bson_iter_key(&ai);
    int key_len = static_cast<int>(bson_iter_key_len(&ai));
    if (!bson_iter_init_find_w_len(&bi, &before, key, key_len)) {
      bson_append_iter(&inserts, key, key_len, &ai);
      continue;
    }
    // These are shallow copies whose pointers still lead into the two documents' buffers, so both
    // must stay alive while the diff is built.
    const bson_value_t bv = *bson_iter_value(&bi);
    const bson_value_t av = *bson_iter_value(&ai);
    if (SameValue(bv, av)) continue;
    // The prefix marks a nested diff: a change inside field addr is stored under "saddr". It is
    // used only when both sides are documents or both are arrays; any other change stores the
    // whole new value in the update group.
    std::string sub_key = "s" + std::string(key, static_cast<size_t>(key_len));
    if (bv.value_type == BSON_TYPE_DOCUMENT && av.value_type == BSON_TYPE_DOCUMENT) {
      bson_t child;
      bson_append_document_begin(&subs, sub_key.c_str(), static_cast<int>(sub_key.size()), &child);
      AppendDocumentDiff(bv.value.v_doc.data, bv.value.v_doc.data_len, av.value.v_doc.data, av.value.v_doc.data_len,
                         &child);
      bson_append_document_end(&subs, &child);
    } else if (bv.value_type == BSON_TYPE_ARRAY && av.value_type == BSON_TYPE_ARRAY) {
      bson_t child;
      bson_append_document_begin(&subs, sub_key.c_str(), static_cast<int>(sub_key.size()), &child);
      AppendArrayDiff(bv, av, &child);
      bson_append_document_end(&subs, &child);
    } else {
      bson_append_iter(&updates, key, key_len, &ai);
    }
  }
  if (!bson_empty(&deletes)) bson_append_document(diff, "d", 1, &deletes);
  if (!bson_empty(&updates)) bson_append_document(diff, "u", 1, &updates);
  if (!bson_empty(&inserts)) bson_append_document(diff, "i", 1, &inserts);
  // The nested diffs are appended straight into diff, beside d, u and i, not under a key of their
  // own.
  bson_concat(diff, &subs);
  bson_destroy(&deletes);
  bson_destroy(&updates);
  bson_destroy(&inserts);
  bson_destroy(&subs);
}

void AppendArrayDiff(const bson_value_t& before, const bson_value_t& after, bson_t* diff) {
  struct Element {
    bson_value_t v;
  };
  std::vector<Element> b, a;
  bson_iter_t it;
  if (bson_iter_init_from_data(&it, before.value.v_doc.data, before.value.v_doc.data_len))
    while (bson_iter_next(&it)) b.push_back(Element{*bson_iter_value(&it)});
  if (bson_iter_init_from_data(&it, after.value.v_doc.data, after.value.v_doc.data_len))
    while (bson_iter_next(&it)) a.push_back(Element{*bson_iter_value(&it)});
  // Tells an array diff from a document diff. From [1, 2, 3] to [1, 5] the result is {a: true, l:
  // 2, u1: 5}: l gives the new length when the array shrinks, and elements are compared by
  // position.
  bson_append_bool(diff, "a", 1, true);
  if (a.size() < b.size()) bson_append_int32(diff, "l", 1, static_cast<int32_t>(a.size()));
  for (size_t i = 0; i < a.size(); ++i) {
    const bson_value_t& now = a[i].v;
    if (i < b.size() && SameValue(b[i].v, now)) continue;
    std::string index = std::to_string(i);
    if (i < b.size() && b[i].v.value_type == BSON_TYPE_DOCUMENT && now.value_type == BSON_TYPE_DOCUMENT) {
      std::string key = "s" + index;
      bson_t child;
      bson_append_document_begin(diff, key.c_str(), static_cast<int>(key.size()), &child);
      AppendDocumentDiff(b[i].v.value.v_doc.data, b[i].v.value.v_doc.data_len, now.value.v_doc.data,
                         now.value.v_doc.data_len, &child);
      bson_append_document_end(diff, &child);
    } else {
      // Covers changed scalars, changes of type, elements past the old end and arrays nested
      // directly in arrays, which are stored whole.
      std::string key = "u" + index;
      bson_append_value(diff, key.c_str(), static_cast<int>(key.size()), &now);
    }
  }
}

}  // namespace

bool IsReplacement(const bson_t* update) {
  bson_iter_t it;
  // An empty update counts as a replacement, which leaves a document with nothing but its _id.
  // Otherwise the first key alone decides, and ValidateUpdate rejects mixtures.
  if (!bson_iter_init(&it, update) || !bson_iter_next(&it)) return true;
  return bson_iter_key(&it)[0] != '$';
}

Status ValidateUpdate(const bson_t* update) {
  bson_iter_t it;
  if (!bson_iter_init(&it, update)) return Status(kFailedToParse, "update is not a valid document");
  // IsReplacement uses an iterator of its own, so the loops below still start at the first field.
  // {a: 1, $set: {}} fails in the first loop for its $set, and {$set: {}, a: 1} in the second
  // because a is no known modifier.
  if (IsReplacement(update)) {
    while (bson_iter_next(&it)) {
      if (bson_iter_key(&it)[0] == '$')
        return Status(kFailedToParse, "The dollar ($) prefixed field '" + std::string(bson_iter_key(&it)) + "' in '" +
                                          bson_iter_key(&it) +
                                          "' is not allowed in the context of an "
                                          "update's replacement document. Consider using an aggregation pipeline "
                                          "with $replaceWith.");
    }
    return Status::Ok();
  }
  while (bson_iter_next(&it)) {
    std::string_view op = bson_iter_key(&it);
    if (!KnownModifier(op))
      return Status(kFailedToParse, "Unknown modifier: " + std::string(op) +
                                        ". Expected a valid update modifier or pipeline-style update specified as "
                                        "an array");
    if (!BSON_ITER_HOLDS_DOCUMENT(&it))
      return Status(kFailedToParse, "Modifiers operate on fields but we found type " +
                                        std::string(BSON_ITER_HOLDS_ARRAY(&it) ? "array" : "a non-object") +
                                        " instead. For example: {$mod: {<field>: ...}} not {" + std::string(op) +
                                        ": ...}");
  }
  return Status::Ok();
}

Status ApplyUpdate(const bson_t* original, const bson_t* update, bool inserting, common::BsonDoc* result) {
  Status s = ValidateUpdate(update);
  if (!s.ok()) return s;
  bson_value_t old_id{};
  // old_id is used again after the edit, for the comparison and for a replacement that names no
  // _id. An original without an _id, as an upsert seed may be, is free to receive one.
  bool had_id = LookupPath(original, "_id", &old_id);
  if (IsReplacement(update)) {
    bson_value_t new_id{};
    if (LookupPath(update, "_id", &new_id) && had_id && CompareValues(new_id, old_id) != 0) {
      return Status(kImmutableField,
                    "After applying the update, the (immutable) field '_id' was found to have "
                    "been altered to _id: " +
                        ShellString(new_id));
    }
    *result = WithIdFirst(update, had_id ? &old_id : nullptr);
    return Status::Ok();
  }
  Node root;
  Load(bson_get_data(original), original->len, &root);
  bson_iter_t it;
  bson_iter_init(&it, update);
  while (bson_iter_next(&it)) {
    bson_iter_t fields;
    if (!bson_iter_recurse(&it, &fields)) return Status(kFailedToParse, "modifier is not a document");
    s = ApplyModifier(bson_iter_key(&it), &fields, inserting, original, &root);
    if (!s.ok()) return s;
  }
  common::BsonDoc out;
  Store(root, out.get());
  bson_value_t new_id{};
  bool has_id = LookupPath(out.get(), "_id", &new_id);
  // Checked on the finished document, so it catches a change by any route: $set, $unset or
  // $rename, including paths below _id.
  if (had_id && (!has_id || CompareValues(new_id, old_id) != 0)) {
    return Status(kImmutableField, "Performing an update on the path '_id' would modify the immutable field '_id'");
  }
  *result = std::move(out);
  return Status::Ok();
}

// Turns query conditions into fields: {"a.b": 1, c: {$gt: 5}, d: {$eq: 7}} gives {a: {b: 1}, d:
// 7}. Top-level operators are skipped, and dotted names become nested documents.
common::BsonDoc UpsertSeed(const bson_t* query) {
  Node root;
  bson_iter_t it;
  if (bson_iter_init(&it, query)) {
    while (bson_iter_next(&it)) {
      std::string key(bson_iter_key(&it), bson_iter_key_len(&it));
      if (key.empty() || key[0] == '$') continue;
      const bson_value_t* v = bson_iter_value(&it);
      bson_t sub;
      if (v->value_type == BSON_TYPE_DOCUMENT && ViewDocument(*v, &sub)) {
        bson_iter_t first;
        // A document whose first key starts with $ is a condition and not a value to store; it
        // contributes a field only when that first operator is $eq.
        if (bson_iter_init(&first, &sub) && bson_iter_next(&first) && bson_iter_key(&first)[0] == '$') {
          if (strcmp(bson_iter_key(&first), "$eq") == 0) SetPath(&root, key, bson_iter_value(&first));
          continue;
        }
      }
      SetPath(&root, key, v);
    }
  }
  common::BsonDoc out;
  Store(root, out.get());
  return out;
}

bool BuildDiff(const bson_t* before, const bson_t* after, bson_t* diff) {
  // The byte comparison settles the common case of an unchanged document without building
  // anything.
  if (before->len == after->len && memcmp(bson_get_data(before), bson_get_data(after), before->len) == 0) return false;
  AppendDocumentDiff(bson_get_data(before), before->len, bson_get_data(after), after->len, diff);
  // The answer is read from diff itself, so the caller must pass it in empty.
  return !bson_empty(diff);
}

common::BsonDoc WithIdFirst(const bson_t* doc, const bson_value_t* id) {
  common::BsonDoc out;
  bson_iter_t it;
  bson_value_t own{};
  // The document's own _id wins over id, which is only a fallback. The loop below skips _id, so it
  // is not written twice.
  bool has_own = LookupPath(doc, "_id", &own);
  if (has_own) {
    bson_append_value(out.get(), "_id", 3, &own);
  } else if (id) {
    bson_append_value(out.get(), "_id", 3, id);
  }
  if (bson_iter_init(&it, doc)) {
    while (bson_iter_next(&it)) {
      if (strcmp(bson_iter_key(&it), "_id") == 0) continue;
      bson_append_iter(out.get(), bson_iter_key(&it), static_cast<int>(bson_iter_key_len(&it)), &it);
    }
  }
  return out;
}

}  // namespace testbed::mongod
