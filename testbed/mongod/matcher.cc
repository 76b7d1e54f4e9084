/*
 * Compiles a filter document into a tree of nodes and evaluates that tree against documents.
 * Compile copies the filter, CompileDocument and CompileLogical recurse through it, and
 * CompileField turns each field condition into leaf nodes whose operands point into the copy.
 * While compiling, it also derives hints from the top-level conditions: index keys for _id and a
 * lower bound for ts, which let a caller narrow the candidates before matching. Eval walks the
 * tree, and its field predicates reach values through VisitPath.
 */
#include "testbed/mongod/matcher.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "testbed/mongod/bson_util.h"

namespace testbed::mongod {

enum class MatchOp { kAnd, kOr, kNor, kEq, kNe, kGt, kGte, kLt, kLte, kIn, kNin, kExists };

// One struct serves all operators, and `op` tells which members mean something. Operands and list
// values are shallow views, so a node must not outlive the filter copy it was compiled from.
struct Matcher::Node {
  MatchOp op = MatchOp::kAnd;
  std::vector<std::unique_ptr<Node>> children;  // kAnd, kOr, kNor
  std::vector<std::string> path;                // field predicates
  bson_value_t operand{};                       // points into the matcher's filter copy
  struct Value {
    bson_value_t v;
  };
  std::vector<Value> list;  // kIn, kNin
  // The list split for EvalIn: the index keys of the values whose key decides
  // equality, sorted (cheaper to build than a hash set, and a matcher is
  // built for every request), and the rest, compared one by one.
  std::vector<std::string> list_keys;
  std::vector<Value> list_others;
  // Lets $in match a document that lacks the field, as equality with null does.
  bool null_listed = false;
  bool exists = true;  // kExists
};

namespace {

using Node = Matcher::Node;

bool IsArrayIndex(const std::string& part) {
  if (part.empty()) return false;
  for (char c : part)
    if (c < '0' || c > '9') return false;
  return true;
}

// Calls `visit` with every value the path reaches: arrays met on the way
// are entered element by element, and an array at the end is offered both
// whole and element by element. Returns true when `visit` returned true.
template <class Visit>
bool VisitPath(const uint8_t* data, uint32_t len, const std::vector<std::string>& path, size_t step,
               const Visit& visit) {
  // For path a.b and {a: [{b: 1}, {b: 2}]}, step 0 finds the array, each element is entered at
  // step 1, and `visit` sees 1 and then 2. It stops at the first value `visit` accepts.
  bson_iter_t it;
  if (!bson_iter_init_from_data(&it, data, len)) return false;
  const std::string& part = path[step];
  if (!bson_iter_find_w_len(&it, part.data(), static_cast<int>(part.size()))) return false;
  const bson_value_t value = *bson_iter_value(&it);
  bool last = step + 1 == path.size();
  if (last) {
    // The whole array is offered first, so {a: [1, 2]} satisfies both a filter for [1, 2] and one
    // for 1. Only one level is opened: an array inside the array is offered whole.
    if (visit(value)) return true;
    if (value.value_type == BSON_TYPE_ARRAY) {
      bson_iter_t el;
      if (bson_iter_init_from_data(&el, value.value.v_doc.data, value.value.v_doc.data_len)) {
        while (bson_iter_next(&el))
          if (visit(*bson_iter_value(&el))) return true;
      }
    }
    return false;
  }
  if (value.value_type == BSON_TYPE_DOCUMENT)
    return VisitPath(value.value.v_doc.data, value.value.v_doc.data_len, path, step + 1, visit);
  if (value.value_type == BSON_TYPE_ARRAY) {
    // "a.0.b" addresses an element; "a.b" looks into every element.
    if (IsArrayIndex(path[step + 1]))
      if (VisitPath(value.value.v_doc.data, value.value.v_doc.data_len, path, step + 1, visit)) return true;
    bson_iter_t el;
    if (!bson_iter_init_from_data(&el, value.value.v_doc.data, value.value.v_doc.data_len)) return false;
    while (bson_iter_next(&el)) {
      // Arrays directly inside arrays are not searched, so a.b does not reach into {a: [[{b:
      // 1}]]}.
      if (bson_iter_type(&el) != BSON_TYPE_DOCUMENT) continue;
      const bson_value_t* sub = bson_iter_value(&el);
      if (VisitPath(sub->value.v_doc.data, sub->value.v_doc.data_len, path, step + 1, visit)) return true;
    }
  }
  return false;
}

bool Equal(const bson_value_t& a, const bson_value_t& b) { return CompareValues(a, b) == 0; }

// Types for which IndexKey equality is exactly Equal, and which never equal
// a value of a type outside this set (each canonical rank is in whole or not
// at all). Left out: undefined (its key is null's), documents and arrays (an
// undefined may hide inside), regexes (to the server a pattern, not a value),
// code with scope (Equal ignores the scope), and the rarely seen rest.
bool KeyDecidesEquality(bson_type_t type) {
  switch (type) {
    case BSON_TYPE_MINKEY:
    case BSON_TYPE_NULL:
    case BSON_TYPE_DOUBLE:
    case BSON_TYPE_INT32:
    case BSON_TYPE_INT64:
    case BSON_TYPE_DECIMAL128:
    case BSON_TYPE_UTF8:
    case BSON_TYPE_SYMBOL:
    case BSON_TYPE_BINARY:
    case BSON_TYPE_OID:
    case BSON_TYPE_BOOL:
    case BSON_TYPE_DATE_TIME:
    case BSON_TYPE_TIMESTAMP:
    case BSON_TYPE_MAXKEY: return true;
    default: return false;
  }
}

bool RangeHolds(MatchOp op, const bson_value_t& value, const bson_value_t& operand) {
  // Ranges compare only within one canonical type: {$gt: 5} rejects a string instead of falling
  // back on the order between types.
  if (CanonicalTypeRank(value.value_type) != CanonicalTypeRank(operand.value_type)) return false;
  int c = CompareValues(value, operand);
  switch (op) {
    case MatchOp::kGt: return c > 0;
    case MatchOp::kGte: return c >= 0;
    case MatchOp::kLt: return c < 0;
    case MatchOp::kLte: return c <= 0;
    default: return false;
  }
}

bool IsNullish(const bson_value_t& v) { return v.value_type == BSON_TYPE_NULL; }

bool EvalEq(const Node& n, const bson_t* doc) {
  bool hit =
      VisitPath(bson_get_data(doc), doc->len, n.path, 0, [&](const bson_value_t& v) { return Equal(v, n.operand); });
  if (hit) return true;
  // Null also equals a missing field. A second walk that accepts any value tells whether the path
  // reaches something: {a: null} matches {} but not {a: 1}.
  if (IsNullish(n.operand)) {
    bool present = VisitPath(bson_get_data(doc), doc->len, n.path, 0, [](const bson_value_t&) { return true; });
    return !present;
  }
  return false;
}

// A value of a KeyDecidesEquality type can only equal a listed value of such
// a type, and the others only the others, so a binary search of the keys or
// a scan of the others decides each value.
bool EvalIn(const Node& n, const bson_t* doc) {
  bool present = false;
  std::string key;
  bool hit = VisitPath(bson_get_data(doc), doc->len, n.path, 0, [&](const bson_value_t& v) {
    // Set before any comparison, so it records that the path reached a value even when nothing
    // matches; the null rule below depends on that.
    present = true;
    if (KeyDecidesEquality(v.value_type)) {
      if (n.list_keys.empty()) return false;
      key.clear();
      AppendIndexKey(v, &key);
      return std::binary_search(n.list_keys.begin(), n.list_keys.end(), key);
    }
    for (const auto& candidate : n.list_others)
      if (Equal(v, candidate.v)) return true;
    return false;
  });
  return hit || (n.null_listed && !present);
}

// An empty kAnd is true, which is how an empty filter matches every document.
bool Eval(const Node& n, const bson_t* doc) {
  switch (n.op) {
    case MatchOp::kAnd:
      for (const auto& c : n.children)
        if (!Eval(*c, doc)) return false;
      return true;
    case MatchOp::kOr:
      for (const auto& c : n.children)
        if (Eval(*c, doc)) return true;
      return false;
    case MatchOp::kNor:
      for (const auto& c : n.children)
        if (Eval(*c, doc)) return false;
      return true;
    case MatchOp::kEq: return EvalEq(n, doc);
    // Negates the result for the whole path, not for single values: {a: {$ne: 1}} rejects {a: [1,
    // 2]} because one element equals 1. $nin works the same way.
    case MatchOp::kNe: return !EvalEq(n, doc);
    case MatchOp::kIn: return EvalIn(n, doc);
    case MatchOp::kNin: return !EvalIn(n, doc);
    case MatchOp::kExists: {
      bool present = VisitPath(bson_get_data(doc), doc->len, n.path, 0, [](const bson_value_t&) { return true; });
      return present == n.exists;
    }
    case MatchOp::kGt:
    case MatchOp::kGte:
    case MatchOp::kLt:
    case MatchOp::kLte:
      // One value in range is enough, and each operator is evaluated on its own. {$gt: 1, $lt: 5}
      // therefore accepts [0, 9]: 9 satisfies the first and 0 the second.
      return VisitPath(bson_get_data(doc), doc->len, n.path, 0,
                       [&](const bson_value_t& v) { return RangeHolds(n.op, v, n.operand); });
  }
  return false;
}

// Declared early because CompileLogical and CompileDocument call each other.
Status CompileDocument(const bson_t* filter, Node* and_node, int depth);

std::unique_ptr<Node> FieldNode(MatchOp op, const std::vector<std::string>& path, const bson_value_t& operand) {
  auto node = std::make_unique<Node>();
  node->op = op;
  node->path = path;
  node->operand = operand;
  return node;
}

// A value under a field name: either a document of operators ({$gt: 1}) or
// a value to compare for equality.
Status CompileField(std::string_view field, bson_iter_t* it, Node* and_node) {
  std::vector<std::string> path = SplitPath(field);
  bson_value_t value = *bson_iter_value(it);
  bson_t sub;
  bool operators = false;
  if (value.value_type == BSON_TYPE_DOCUMENT && ViewDocument(value, &sub)) {
    bson_iter_t first;
    // The first key alone decides. {$gt: 1} is read as operators, while {} and {b: 1} are values
    // to compare for equality.
    if (bson_iter_init(&first, &sub) && bson_iter_next(&first) && bson_iter_key(&first)[0] == '$') operators = true;
  }
  if (!operators) {
    and_node->children.push_back(FieldNode(MatchOp::kEq, path, value));
    return Status::Ok();
  }
  bson_iter_t op_it;
  bson_iter_init(&op_it, &sub);
  // Each operator becomes its own child of the enclosing AND, so {$gte: 1, $lt: 5} adds two nodes
  // with the same path.
  while (bson_iter_next(&op_it)) {
    std::string_view name = bson_iter_key(&op_it);
    bson_value_t operand = *bson_iter_value(&op_it);
    MatchOp op;
    if (name == "$eq")
      op = MatchOp::kEq;
    else if (name == "$ne")
      op = MatchOp::kNe;
    else if (name == "$gt")
      op = MatchOp::kGt;
    else if (name == "$gte")
      op = MatchOp::kGte;
    else if (name == "$lt")
      op = MatchOp::kLt;
    else if (name == "$lte")
      op = MatchOp::kLte;
    else if (name == "$in")
      op = MatchOp::kIn;
    else if (name == "$nin")
      op = MatchOp::kNin;
    else if (name == "$exists")
      op = MatchOp::kExists;
    else if (name[0] != '$')
      return Status(kBadValue, "unknown operator: " + std::string(name));
    else
      return Status(kBadValue, "unknown operator: " + std::string(name));
    auto node = FieldNode(op, path, operand);
    if (op == MatchOp::kIn || op == MatchOp::kNin) {
      if (operand.value_type != BSON_TYPE_ARRAY) return Status(kBadValue, "$in needs an array");
      bson_iter_t el;
      if (bson_iter_init_from_data(&el, operand.value.v_doc.data, operand.value.v_doc.data_len)) {
        while (bson_iter_next(&el)) node->list.push_back(Node::Value{*bson_iter_value(&el)});
      }
      node->list_keys.reserve(node->list.size());
      for (const auto& candidate : node->list) {
        node->null_listed |= IsNullish(candidate.v);
        if (KeyDecidesEquality(candidate.v.value_type))
          node->list_keys.push_back(IndexKey(candidate.v));
        else
          node->list_others.push_back(candidate);
      }
      // EvalIn's binary search needs this order. Equal keys stand for equal values here, so [1,
      // 1.0] shrinks to one key.
      std::sort(node->list_keys.begin(), node->list_keys.end());
      node->list_keys.erase(std::unique(node->list_keys.begin(), node->list_keys.end()), node->list_keys.end());
    } else if (op == MatchOp::kExists) {
      node->exists = ReadTruth(&op_it);
    }
    and_node->children.push_back(std::move(node));
  }
  return Status::Ok();
}

// Adds a single node with one AND child per clause. Conditions inside it stay hidden from
// Compile's hints, which look only at the root's direct children: {$and: [{_id: 1}]} yields no id
// keys.
Status CompileLogical(MatchOp op, bson_iter_t* it, Node* and_node, int depth) {
  bson_t list;
  if (!BSON_ITER_HOLDS_ARRAY(it) || !ViewIterDocument(it, &list) || bson_count_keys(&list) == 0)
    return Status(kBadValue, "$and/$or/$nor must be a nonempty array");
  auto node = std::make_unique<Node>();
  node->op = op;
  bson_iter_t el;
  bson_iter_init(&el, &list);
  while (bson_iter_next(&el)) {
    bson_t clause;
    if (!BSON_ITER_HOLDS_DOCUMENT(&el) || !ViewIterDocument(&el, &clause))
      return Status(kBadValue, "$or/$and/$nor entries need to be full objects");
    auto child = std::make_unique<Node>();
    Status s = CompileDocument(&clause, child.get(), depth + 1);
    if (!s.ok()) return s;
    node->children.push_back(std::move(child));
  }
  and_node->children.push_back(std::move(node));
  return Status::Ok();
}

Status CompileDocument(const bson_t* filter, Node* and_node, int depth) {
  // Every $and, $or or $nor level adds one to the depth. The limit bounds the recursion here and,
  // since the tree has the same shape, in Eval.
  if (depth > 100) return Status(kBadValue, "filter nested too deeply");
  and_node->op = MatchOp::kAnd;
  bson_iter_t it;
  if (!bson_iter_init(&it, filter)) return Status(kBadValue, "filter is not a valid document");
  while (bson_iter_next(&it)) {
    std::string_view key = bson_iter_key(&it);
    Status s;
    // $comment adds no node, so a filter holding only a comment matches everything.
    if (key == "$and")
      s = CompileLogical(MatchOp::kAnd, &it, and_node, depth);
    else if (key == "$or")
      s = CompileLogical(MatchOp::kOr, &it, and_node, depth);
    else if (key == "$nor")
      s = CompileLogical(MatchOp::kNor, &it, and_node, depth);
    else if (key == "$comment")
      continue;
    else if (!key.empty() && key[0] == '$')
      s = Status(kBadValue, "unknown top level operator: " + std::string(key));
    else
      s = CompileField(key, &it, and_node);
    if (!s.ok()) return s;
  }
  return Status::Ok();
}

// With seconds in the high half and the increment in the low half, integer order is timestamp
// order: (1, 0) gives 4294967296, just above (0, 4294967295).
uint64_t TimestampBits(const bson_value_t& v) {
  return (uint64_t(v.value.v_timestamp.timestamp) << 32) | v.value.v_timestamp.increment;
}

}  // namespace

Matcher::~Matcher() = default;

// The filter is copied before compiling because the nodes point into it. *out is assigned only on
// success.
Status Matcher::Compile(const bson_t* filter, std::unique_ptr<Matcher>* out) {
  std::unique_ptr<Matcher> m(new Matcher());
  if (filter) m->filter_ = common::BsonDoc::Copy(filter);
  m->root_ = std::make_unique<Node>();
  Status s = CompileDocument(m->filter_.get(), m->root_.get(), 0);
  if (!s.ok()) return s;
  for (const auto& child : m->root_->children) {
    // Only the first usable _id condition supplies keys. That is sufficient because root children
    // are ANDed: a further condition can only remove candidates.
    if (child->path.size() == 1 && child->path[0] == "_id" && !m->has_id_keys_) {
      if (child->op == MatchOp::kEq && child->operand.value_type != BSON_TYPE_REGEX) {
        m->has_id_keys_ = true;
        m->id_keys_.push_back(IndexKey(child->operand));
        m->id_key_decides_ = KeyDecidesEquality(child->operand.value_type);
      } else if (child->op == MatchOp::kIn) {
        m->has_id_keys_ = true;
        m->id_keys_ = child->list_keys;
        // These values need their keys for finding candidates, but an equal key does not prove
        // equality for them, so the next line demands the full filter when there are any.
        for (const auto& v : child->list_others) m->id_keys_.push_back(IndexKey(v.v));
        m->id_key_decides_ = child->list_others.empty();
      }
      // With a second condition beside _id, a key hit no longer settles the match.
      m->id_key_decides_ &= m->root_->children.size() == 1;
    }
    if (child->path.size() == 1 && child->path[0] == "ts" && child->operand.value_type == BSON_TYPE_TIMESTAMP &&
        (child->op == MatchOp::kGt || child->op == MatchOp::kGte || child->op == MatchOp::kEq)) {
      uint64_t bound = TimestampBits(child->operand);
      // The greatest bound wins: $gt (5, 0) with $gte (7, 0) starts at (7, 0), inclusive. On a tie
      // the first one stays, and at worst that admits a record which Matches then rejects.
      // Equality counts as an inclusive lower bound.
      if (!m->has_ts_bound_ || bound > m->ts_bound_) {
        m->has_ts_bound_ = true;
        m->ts_bound_ = bound;
        m->ts_inclusive_ = child->op != MatchOp::kGt;
      }
    }
  }
  *out = std::move(m);
  return Status::Ok();
}

bool Matcher::Matches(const bson_t* doc) const { return Eval(*root_, doc); }

bool Matcher::MatchesIdHit(const bson_t* doc, const bson_value_t& id) const {
  // Checks the stored type as well: undefined shares null's index key, so a lookup for null can
  // find a document with an undefined _id, which has to go through the full filter.
  if (id_key_decides_ && KeyDecidesEquality(id.value_type)) return true;
  return Matches(doc);
}

bool Matcher::matches_everything() const { return root_->children.empty(); }

// Both outputs are left untouched when there is no bound, so test the result before reading them.
bool Matcher::ts_lower_bound(uint64_t* ts, bool* inclusive) const {
  if (!has_ts_bound_) return false;
  *ts = ts_bound_;
  *inclusive = ts_inclusive_;
  return true;
}

}  // namespace testbed::mongod
