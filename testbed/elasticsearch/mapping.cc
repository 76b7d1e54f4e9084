/*
 * Parses, merges and prints type mappings, and checks documents against them, adding fields by
 * dynamic mapping where the mapping lets it. A mapping body becomes a TypeMapping in
 * ParseTypeMapping, which MergeTypeMapping folds into an existing one and TypeMappingToJson turns
 * back into JSON. A document should pass CheckDocumentShape before MapDocument, whose walks count
 * no nesting levels themselves. ShapeIsPlain and FitsMapping give quick answers from a JsonTape; a
 * false from them is no refusal, it leaves the decision to the tree versions. A failed parse,
 * merge or document walk leaves the caller's mapping as it was.
 */
#include "testbed/elasticsearch/mapping.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <set>

#include "common/base64.h"
#include "testbed/elasticsearch/names.h"

namespace testbed::elasticsearch {
namespace {

// Picks the set by release; each is built once, on first use. "attachment" is in none of them,
// since ParseField admits it through rules.mapper_attachments.
const std::set<std::string>& KnownTypes(const MappingRules& rules) {
  // clang-format off
  static const std::set<std::string> kTwo = {"string", "long",   "integer",   "short",     "byte",
                                             "double", "float",  "date",      "boolean",   "binary",
                                             "object", "nested", "ip",        "geo_point", "geo_shape",
                                             "token_count", "completion", "murmur3"};
  // "string" stays in this set because ParseField looks the type up first and rewrites it to text
  // or keyword afterwards. The set for 6.0 and later lacks it, so there the same mapping ends in
  // "No handler for type".
  static const std::set<std::string> kFive = {
      "string",   "text",        "keyword",    "long",       "integer",       "short",       "byte",
      "double",   "float",       "half_float", "scaled_float", "date",        "boolean",     "binary",
      "object",   "nested",      "ip",         "geo_point",  "geo_shape",     "token_count", "completion",
      "percolator", "integer_range", "float_range", "long_range", "double_range", "date_range"};
  static const std::set<std::string> kSix = {
      "text",       "keyword",     "long",       "integer",      "short",         "byte",        "double",
      "float",      "half_float",  "scaled_float", "date",       "boolean",       "binary",      "object",
      "nested",     "ip",          "geo_point",  "geo_shape",    "token_count",   "completion",  "percolator",
      "integer_range", "float_range", "long_range", "double_range", "date_range", "ip_range",  "join", "alias"};
  // clang-format on
  if (rules.version.BeforeFive()) return kTwo;
  if (rules.version.SixOrLater()) return kSix;
  return kFive;
}

// The type tests run for every field of every document: as views, a
// name of another length costs no byte compare.
using namespace std::string_view_literals;

bool IsIntegerType(std::string_view t) { return t == "long"sv || t == "integer"sv || t == "short"sv || t == "byte"sv; }
bool IsNumericType(std::string_view t) {
  return IsIntegerType(t) || t == "double"sv || t == "float"sv || t == "half_float"sv || t == "scaled_float"sv;
}

// The outer reason names the field by its full path, and the specific complaint travels in
// caused_by, so each check below supplies just the cause.
EsError FailedToParse(const std::string& path, const std::string& cause_type, const std::string& cause_reason) {
  EsError e = MapperParsing("failed to parse [" + path + "]");
  e.caused_by = OrderedJson::object();
  e.caused_by["type"] = cause_type;
  e.caused_by["reason"] = cause_reason;
  return e;
}

// Strings go into error texts without JSON quotes: the string 300x gives 300x, where Dump would
// give it quoted.
std::string ScalarText(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return Dump(value);
}

// Succeeds when strtod consumes the whole text, trailing spaces aside: "12 " gives 12, while
// "12abc" stops after two of five characters and fails. *out is written on success alone.
bool ParseNumberText(const std::string& text, double* out) {
  if (text.empty()) return false;
  // strtod sets errno on a range error but does not clear it, so a stale ERANGE would otherwise
  // refuse a good number.
  errno = 0;
  char* end = nullptr;
  double d = strtod(text.c_str(), &end);
  size_t used = static_cast<size_t>(end - text.c_str());
  while (used < text.size() && (text[used] == ' ')) ++used;
  // strtod also reads words such as "nan" and "inf", which no JSON number can express; they are
  // refused here with the out-of-range values.
  if (used != text.size() || errno == ERANGE || std::isnan(d) || std::isinf(d)) return false;
  *out = d;
  return true;
}

// Compares d, the value as a double, with the limits of the field's type. A fraction alone is no
// error: 2.5 fits a byte, but 127.5 is above 127 and is refused. The caller has already
// established an integer type, so the last branch stands for long.
MaybeError CheckIntegerRange(const FieldMapping& field, const std::string& path, const Json& value, double d) {
  const std::string& t = field.type;
  double lo, hi;
  const char* name;
  if (t == "integer") {
    lo = -2147483648.0, hi = 2147483647.0, name = "an integer";
  } else if (t == "short") {
    lo = -32768.0, hi = 32767.0, name = "a short";
  } else if (t == "byte") {
    lo = -128.0, hi = 127.0, name = "a byte";
  } else {
    lo = -9223372036854775808.0, hi = 9223372036854775807.0, name = "a long";
  }
  // As a double the upper limit of long rounds up to 9223372036854775808, so that very number
  // would pass the d > hi test below. Comparing the unsigned integer itself catches it.
  if (value.is_number_unsigned() && t == "long" && value.get<uint64_t>() > 9223372036854775807ULL) {
    return FailedToParse(path, "json_parse_exception",
                         "Numeric value (" + Dump(value) +
                             ") out of range of long (-9223372036854775808 - "
                             "9223372036854775807)");
  }
  if (d < lo || d > hi) {
    return FailedToParse(path, "illegal_argument_exception",
                         "Value [" + ScalarText(value) + "] is out of range for " + name);
  }
  return std::nullopt;
}

// The text of a binary field: line breaks are skipped and padding is optional.
bool IsBase64(const std::string& text) {
  return common::Base64Decode(text, {.padding = common::Base64Padding::kOptional, .skip_line_breaks = true}).ok();
}

// The field types whose values CheckValue looks at; the others take any
// value.
bool ReadsValue(const FieldMapping& field) {
  // Has to stay in step with CheckValue: that function and TapeWalker::Value both accept a value
  // unseen when this returns false, so a type newly checked there has no effect until it is listed
  // here.
  std::string_view t = field.type;
  return IsNumericType(t) || t == "boolean"sv || t == "date"sv || t == "attachment"sv || t == "binary"sv;
}

// What a date field takes as a string: epoch milliseconds or
// strict_date_optional_time.
bool IsDateText(std::string_view s) {
  // A loop of its own: find_first_not_of calls memchr for every byte.
  bool epoch = !s.empty() && s != "-";
  for (size_t i = 0; epoch && i < s.size(); ++i) epoch = s[i] == '-' || (s[i] >= '0' && s[i] <= '9');
  return epoch || IsStrictDateOptionalTime(s, true);
}

// Judges one scalar against a field that already exists; an empty result means accepted.
// DocumentWalker::WalkValue has dealt with nulls, arrays and objects before it calls this.
// TapeWalker relies on the same verdicts, so a rule changed here must also hold in PassesInPlace.
MaybeError CheckValue(const FieldMapping& field, const Json& value, const std::string& path,
                      const MappingRules& rules) {
  if (!ReadsValue(field)) return std::nullopt;
  const std::string& t = field.type;
  if (IsNumericType(t)) {
    if (value.is_boolean()) {
      return FailedToParse(path, "json_parse_exception",
                           "Current token (" + TokenName(value) + ") not numeric, can not use numeric value accessors");
    }
    double d;
    if (value.is_number()) {
      d = value.get<double>();
    } else if (value.is_string()) {
      const std::string& s = value.get_ref<const std::string&>();
      // An empty string counts as no value for a numeric field, as it does for a boolean one
      // below. A date field refuses it, because IsDateText finds neither digits nor a year.
      if (s.empty()) return std::nullopt;
      if (!ParseNumberText(s, &d))
        return FailedToParse(path, "number_format_exception", "For input string: \"" + s + "\"");
    } else {
      return std::nullopt;
    }
    if (IsIntegerType(t)) return CheckIntegerRange(field, path, value, d);
    return std::nullopt;
  }
  if (t == "boolean") {
    if (value.is_boolean()) return std::nullopt;
    // From 6.0 on, what passes besides a JSON boolean is "true", "false" and the empty string;
    // numbers such as 1 reach the error at the end of this block.
    if (!rules.version.SixOrLater()) return std::nullopt;  // lenient before 6.0
    if (value.is_string()) {
      const std::string& s = value.get_ref<const std::string&>();
      if (s == "true" || s == "false" || s.empty()) return std::nullopt;
      return FailedToParse(path, "illegal_argument_exception",
                           "Failed to parse value [" + s + "] as only [true] or [false] are allowed.");
    }
    return FailedToParse(path, "illegal_argument_exception",
                         "Failed to parse value [" + ScalarText(value) + "] as only [true] or [false] are allowed.");
  }
  if (t == "date") {
    // Any number is taken as epoch milliseconds, with no range check.
    if (value.is_number()) return std::nullopt;
    if (value.is_string()) {
      const std::string& s = value.get_ref<const std::string&>();
      if (IsDateText(s)) return std::nullopt;
      // The release changes the wording of the error here, not which dates are accepted.
      if (rules.version.SixOrLater()) {
        return FailedToParse(
            path, "illegal_argument_exception",
            "failed to parse date field [" + s + "] with format [strict_date_optional_time||epoch_millis]");
      }
      return FailedToParse(path, "illegal_argument_exception", "Invalid format: \"" + s + "\"");
    }
    return FailedToParse(path, "illegal_argument_exception", "Invalid format: \"" + ScalarText(value) + "\"");
  }
  if (t == "attachment" || t == "binary") {
    // Strings are decoded as a test and the bytes dropped; a number or boolean passes without a
    // look.
    if (value.is_string() && !IsBase64(value.get_ref<const std::string&>())) {
      return FailedToParse(path, "illegal_argument_exception", "Illegal base64 character in field [" + path + "]");
    }
    return std::nullopt;
  }
  return std::nullopt;
}

// Fields that dynamic mapping adds for a value seen for the first time.
FieldMapping InferField(const Json& value, const MappingRules& rules, bool date_detection) {
  // The order of the tests matters: is_number() is also true for floats, so is_number_float() has
  // to come first for 3.5 to become a floating type and 3 a long.
  FieldMapping f;
  if (value.is_object()) {
    f.type = "object";
  } else if (value.is_boolean()) {
    f.type = "boolean";
  } else if (value.is_number_float()) {
    f.type = rules.version.BeforeFive() ? "double" : "float";
  } else if (value.is_number()) {
    f.type = "long";
  } else if (value.is_string() && date_detection &&
             IsStrictDateOptionalTime(value.get_ref<const std::string&>(), false)) {
    // Detection passes false for allow_short, so a new field holding "2015-01-05" becomes a date,
    // while "2015" or "2015-01" stays a string. A field already mapped as date does take those
    // short forms.
    f.type = "date";
    f.params["format"] = "strict_date_optional_time||epoch_millis";
  } else if (rules.version.BeforeFive()) {
    f.type = "string";
  } else {
    f.type = "text";
    // The text field gets a keyword subfield under its "fields" parameter. It lives in params, not
    // in properties, so the document walk does not treat it as a child.
    f.params["fields"] = {{"keyword", {{"type", "keyword"}, {"ignore_above", 256}}}};
  }
  return f;
}

// Gives the setting in force inside an object: its own if it has one, else the one inherited from
// its parent. Booleans become text so that the walkers compare strings alone; false and "false"
// act the same. The walkers single out "strict" and "false", and any other text lets fields be
// added.
std::string DynamicSetting(const OrderedJson& params, const std::string& inherited) {
  auto it = params.find("dynamic");
  if (it == params.end()) return inherited;
  if (it->is_boolean()) return it->get<bool>() ? "true" : "false";
  if (it->is_string()) return it->get<std::string>();
  return inherited;
}

// Walks a document through a mapping. Without `mutate` the mapping is only
// read and the walk stops at the first field that dynamic mapping would
// add; the caller then walks again over a copy with `mutate`.
class DocumentWalker {
 public:
  DocumentWalker(const MappingRules& rules, bool mutate, bool date_detection, std::string type_name)
      : rules_(rules), mutate_(mutate), date_detection_(date_detection), type_name_(std::move(type_name)) {}
  // The two flags belong to different modes: needs_update() can become true without `mutate`,
  // changed() with it.
  bool needs_update() const { return needs_update_; }
  bool changed() const { return changed_; }

  // `prefix` is empty or ends in a dot, so prefix + key is the full path for error texts. `owner`
  // names the enclosing object for the strict error; at the top it is the type name.
  MaybeError WalkObject(const Json& object, FieldMap* props, const std::string& prefix,
                        const std::string& dynamic, const std::string& owner) {
    for (auto it = object.begin(); it != object.end(); ++it) {
      const std::string& key = it.key();
      MaybeError e;
      // From 5.0 on a dot in a name means a path of objects. Earlier releases keep the name whole
      // here, and CheckShape refuses it for them.
      if (!rules_.version.BeforeFive() && key.find('.') != std::string::npos) {
        e = WalkDotted(key, it.value(), props, prefix, dynamic, owner);
      } else {
        e = WalkValue(key, prefix + key, it.value(), props, dynamic, owner);
      }
      // An empty result with needs_update_ set means the walk was cut short, not that the document
      // fits, so it must unwind every level at once.
      if (e || needs_update_) return e;
    }
    return std::nullopt;
  }

 private:
  // Follows all but the last part through object fields, then hands the last to WalkValue. For
  // "a.b.c" it finds or adds a and b as objects and ends with key c, path a.b.c. `dynamic` and
  // `owner` are copies because they change at each step down.
  MaybeError WalkDotted(const std::string& key, const Json& value, FieldMap* props,
                        const std::string& prefix, std::string dynamic, std::string owner) {
    std::vector<std::string> parts = SplitDots(key);
    std::string path = prefix;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
      path += parts[i];
      auto found = props->find(parts[i]);
      if (found == props->end()) {
        if (dynamic == "strict") return StrictError(parts[i], owner);
        // With dynamic off, an unknown parent means the whole value is left unmapped; nothing
        // under it is checked.
        if (dynamic == "false") return std::nullopt;
        if (!mutate_) {
          needs_update_ = true;
          return std::nullopt;
        }
        FieldMapping object;
        object.type = "object";
        found = props->emplace(parts[i], std::move(object)).first;
        changed_ = true;
      } else if (!found->second.IsObject()) {
        return MapperParsing("Could not dynamically add mapping for field [" + key + "]. Existing mapping for [" +
                             path + "] must be of type object but found [" + found->second.type + "].");
      }
      // Each object on the path may override the setting, so it is worked out again before the
      // next part is looked up.
      dynamic = DynamicSetting(found->second.params, dynamic);
      owner = path;
      props = &found->second.properties;
      path += ".";
    }
    return WalkValue(parts.back(), path + parts.back(), value, props, dynamic, owner);
  }

  EsError StrictError(const std::string& key, const std::string& owner) {
    return MakeError(
        400, "strict_dynamic_mapping_exception",
        "mapping set to strict, dynamic introduction of [" + key + "] within [" + owner + "] is not allowed");
  }

  // Nulls and arrays are handled before the field is looked up, so neither null nor [] adds a
  // field. Elements of an array share the key and path of the array, and the first non-null one
  // sets the type: in a new field [1, "abc"], 1 makes it long and "abc" then fails as a number.
  MaybeError WalkValue(const std::string& key, const std::string& path, const Json& value,
                       FieldMap* props, const std::string& dynamic,
                       const std::string& owner) {
    if (value.is_null()) return std::nullopt;
    if (value.is_array()) {
      for (const Json& element : value) {
        MaybeError e = WalkValue(key, path, element, props, dynamic, owner);
        if (e || needs_update_) return e;
      }
      return std::nullopt;
    }
    auto found = props->find(key);
    if (found == props->end()) {
      if (dynamic == "strict") return StrictError(key, owner);
      if (dynamic == "false") return std::nullopt;
      if (!mutate_) {
        needs_update_ = true;
        return std::nullopt;
      }
      // A field just added goes through the same checks as an old one. That is also how its
      // children get mapped: for {"a": {"b": 1}}, a is added as an empty object and the WalkObject
      // call below then adds b as long.
      found = props->emplace(key, InferField(value, rules_, date_detection_)).first;
      changed_ = true;
    }
    FieldMapping& field = found->second;
    if (field.IsObject()) {
      if (!value.is_object()) {
        return MapperParsing("object mapping for [" + path + "] tried to parse field [" + key +
                             "] as object, but found a concrete value");
      }
      return WalkObject(value, &field.properties, path + ".", DynamicSetting(field.params, dynamic), path);
    }
    if (value.is_object()) {
      // An attachment may be given as an object, which is accepted whole without looking at its
      // members.
      if (field.type == "attachment") return std::nullopt;
      return FailedToParse(path, "illegal_state_exception", "Can't get text on a START_OBJECT");
    }
    return CheckValue(field, value, path, rules_);
  }

  // Held by reference, so the rules must outlive the walker.
  const MappingRules& rules_;
  bool mutate_;
  bool date_detection_;
  std::string type_name_;
  // Set in place of adding a field when the mapping may not be changed. Each loop tests it beside
  // the error, which lets it stop the recursion without one.
  bool needs_update_ = false;
  bool changed_ = false;
};

// FitsMapping's walk, DocumentWalker's without `mutate` over a tape. Dotted
// names, unknown fields and every value CheckValue refuses end it with
// false.
class TapeWalker {
 public:
  TapeWalker(const JsonTape& tape, std::string_view text, const MappingRules& rules)
      : tokens_(tape.tokens()), text_(text), rules_(rules) {}

  // Steps from member to member without entering them: a scalar takes one token and a container
  // runs to its `end`. For {"a": {"b": 1}, "c": 2} the tokens are the root, a, b and c; a has end
  // 3, so the step after a lands on c.
  bool Object(uint32_t index, const FieldMap& props, const std::string& dynamic) {
    for (uint32_t i = index + 1; i < tokens_[index].end; i = Next(i)) {
      // Dotted (and blank) names are the tree's to expand or refuse.
      if (!tokens_[i].plain_key) return false;
      auto found = props.find(JsonTape::Key(text_, tokens_[i]));
      if (!Value(i, found == props.end() ? nullptr : &found->second, dynamic)) return false;
    }
    return true;
  }

 private:
  // One value, or each element of an array, against the field its key
  // names (null: no field of that name).
  bool Value(uint32_t index, const FieldMapping* field, const std::string& dynamic) {
    const JsonToken& token = tokens_[index];
    // Null fits whatever the mapping says, even with no such field, as in
    // DocumentWalker::WalkValue.
    if (token.kind == JsonToken::Kind::kNull) return true;
    if (token.kind == JsonToken::Kind::kArray) {
      for (uint32_t i = index + 1; i < token.end; i = Next(i)) {
        if (!Value(i, field, dynamic)) return false;
      }
      return true;
    }
    // With dynamic off an unknown field is ignored together with all it contains. In other cases
    // the answer is false, and the tree walk then either adds the field or raises the strict
    // error.
    if (!field) return dynamic == "false";
    if (field->IsObject()) {
      // The same DynamicSetting step as in the tree walk; without it a nested "dynamic" would be
      // missed and the two walks could disagree.
      return token.kind == JsonToken::Kind::kObject &&
             Object(index, field->properties, DynamicSetting(field->params, dynamic));
    }
    if (token.kind == JsonToken::Kind::kObject) return field->type == "attachment";
    if (!ReadsValue(*field)) return true;
    if (std::optional<bool> passes = PassesInPlace(*field, token)) return *passes;
    // CheckValue wants a path for its error text, but the error is discarded here, so an empty one
    // shared by all calls does.
    static const std::string kNoPath;
    return !CheckValue(*field, JsonTape::Scalar(text_, token), kNoPath, rules_);
  }

  // CheckValue's answer for the values most documents carry, read from the
  // token with no tree value made; nothing when the token is not one of them.
  std::optional<bool> PassesInPlace(const FieldMapping& field, const JsonToken& token) const {
    const std::string_view t = field.type;
    switch (token.kind) {
      case JsonToken::Kind::kString:
        // An escaped string differs from its bytes in the text, so it goes the long way through
        // JsonTape::Scalar.
        if (!token.escaped && t == "date"sv) return IsDateText(text_.substr(token.offset, token.size));
        return std::nullopt;
      case JsonToken::Kind::kTrue:
      case JsonToken::Kind::kFalse:
        if (t == "boolean"sv) return true;
        return std::nullopt;
      case JsonToken::Kind::kFloat:
        // The scan took only finite numbers, which every floating field takes.
        if (IsNumericType(t) && !IsIntegerType(t)) return true;
        return std::nullopt;
      case JsonToken::Kind::kInteger:
      case JsonToken::Kind::kUnsigned:
        if (IsNumericType(t) && !IsIntegerType(t)) return true;
        // A long takes every integer of 64 bits with a sign.
        if (t == "long"sv)
          return token.kind == JsonToken::Kind::kInteger || token.unsigned_value <= uint64_t{INT64_MAX};
        // Narrower integer types fall through to CheckValue for their range test, as does a
        // numeric field given a float when its type is an integer one.
        return std::nullopt;
      default: return std::nullopt;
    }
  }

  // JsonTape::Next over the span taken once.
  uint32_t Next(uint32_t index) const { return tokens_[index].IsContainer() ? tokens_[index].end : index + 1; }

  // A view of the tape's tokens, like text_ of the source: both must outlive the walker, and token
  // offsets make sense only with the text the tape was made from.
  const std::span<const JsonToken> tokens_;
  std::string_view text_;
  const MappingRules& rules_;
};

// Declared ahead because ParseField and ParseProperties call each other.
MaybeError ParseProperties(const Json& properties, const MappingRules& rules, const std::string& prefix,
                           FieldMap* out);

// Mappings are walked recursively; the node's own limit is 20 levels.
constexpr size_t kMaxMappingDepth = 100;

// Builds the field in a local and moves it to *out at the end, so a failure leaves *out alone.
// Apart from "type" and "properties", every key is kept in params as given, unchecked, and comes
// back out in FieldToJson.
MaybeError ParseField(const std::string& name, const std::string& path, const Json& body, const MappingRules& rules,
                      FieldMapping* out) {
  if (!body.is_object()) {
    return MapperParsing("Expected map for property [fields] on field [" + name + "] but got a " +
                         (body.is_string() ? "class java.lang.String" : "class " + TokenName(body)));
  }
  FieldMapping f;
  auto type = body.find("type");
  if (type != body.end()) {
    if (!type->is_string()) return MapperParsing("No type specified for field [" + name + "]");
    f.type = type->get<std::string>();
  } else {
    // A body without a type is an object; FieldToJson relies on this when it leaves the type out.
    f.type = "object";
  }
  bool known = KnownTypes(rules).count(f.type) > 0 || (f.type == "attachment" && rules.mapper_attachments);
  if (!known) return MapperParsing("No handler for type [" + f.type + "] declared on field [" + name + "]");
  for (auto it = body.begin(); it != body.end(); ++it) {
    if (it.key() == "type" || it.key() == "properties") continue;
    f.params[it.key()] = it.value();
  }
  if (f.type == "string" && !rules.version.BeforeFive()) {
    // 5.x upgrades string fields to text or keyword.
    auto index = f.params.find("index");
    // Read before the block below erases or rewrites "index". "not_analyzed" gives a keyword
    // without an index parameter, "no" gives a keyword with index false, and "analyzed" or no
    // setting gives text.
    bool exact = index != f.params.end() && index->is_string() &&
                 (index->get<std::string>() == "not_analyzed" || index->get<std::string>() == "no");
    if (index != f.params.end() && index->is_string()) {
      if (index->get<std::string>() == "not_analyzed" || index->get<std::string>() == "analyzed") {
        f.params.erase("index");
      } else if (index->get<std::string>() == "no") {
        f.params["index"] = false;
      }
    }
    f.type = exact ? "keyword" : "text";
  }
  auto properties = body.find("properties");
  if (properties != body.end()) {
    // Depth is the number of dots in the path, so the test costs nothing extra per level. It comes
    // before the recursive call, which would otherwise follow a hostile depth of nesting down the
    // stack.
    if (static_cast<size_t>(std::count(path.begin(), path.end(), '.')) > kMaxMappingDepth) {
      return IllegalArgument("Limit of mapping depth [" + std::to_string(kMaxMappingDepth) + "] has been exceeded");
    }
    if (!f.IsObject()) {
      return MapperParsing("Mapping definition for [" + name +
                           "] has unsupported parameters:  [properties : " + Dump(*properties) + "]");
    }
    MaybeError e = ParseProperties(*properties, rules, path + ".", &f.properties);
    if (e) return e;
  }
  *out = std::move(f);
  return std::nullopt;
}

// May leave *out partly filled on an error; ParseField and ParseTypeMapping both pass a member of
// a local object that they then drop.
MaybeError ParseProperties(const Json& properties, const MappingRules& rules, const std::string& prefix,
                           FieldMap* out) {
  if (!properties.is_object()) {
    return MapperParsing("Expected map for property [properties] but got " + TokenName(properties));
  }
  for (auto it = properties.begin(); it != properties.end(); ++it) {
    const std::string& name = it.key();
    if (name.empty()) return MapperParsing("name cannot be empty string");
    if (name.find('.') != std::string::npos) {
      if (rules.version.BeforeFive()) return MapperParsing("Field name [" + name + "] cannot contain '.'");
      // Later releases read a dotted name as a path of objects.
      std::vector<std::string> parts = SplitDots(name);
      // "a.b": {"type": "long"} walks `level` from the top into a, and stores b in a's properties.
      // Objects along the way are reused when the body has already defined them, so "a.b" and
      // "a.c" share one a.
      FieldMap* level = out;
      for (size_t i = 0; i + 1 < parts.size(); ++i) {
        if (parts[i].empty()) return MapperParsing("name cannot be empty string");
        FieldMapping& object = (*level)[parts[i]];
        // An empty type marks an entry that operator[] has just created, since parsed fields have
        // a type by then.
        if (object.type.empty()) object.type = "object";
        if (!object.IsObject()) return MapperParsing("Field [" + name + "] is defined both as an object and a field");
        level = &object.properties;
      }
      FieldMapping leaf;
      MaybeError e = ParseField(parts.back(), prefix + name, it.value(), rules, &leaf);
      if (e) return e;
      (*level)[parts.back()] = std::move(leaf);
      continue;
    }
    FieldMapping field;
    MaybeError e = ParseField(name, prefix + name, it.value(), rules, &field);
    if (e) return e;
    (*out)[name] = std::move(field);
  }
  return std::nullopt;
}

// Adds unknown fields whole, lays the update's parameters over the current ones and recurses into
// objects; what the update does not mention stays. It edits `into` as it goes and can stop
// halfway, so MergeTypeMapping gives it a copy.
MaybeError MergeProperties(const FieldMap& update, const std::string& prefix,
                           FieldMap* into) {
  for (const auto& [name, field] : update) {
    auto found = into->find(name);
    if (found == into->end()) {
      (*into)[name] = field;
      continue;
    }
    FieldMapping& current = found->second;
    std::string path = prefix + name;
    if (current.IsObject() != field.IsObject()) {
      if (current.IsObject())
        return IllegalArgument("Can't merge a non object mapping [" + path + "] with an object mapping [" + path + "]");
      return IllegalArgument("Can't merge a non object mapping [" + path + "] with an object mapping [" + path + "]");
    }
    // The type of an existing field is fixed: long cannot become keyword, nor integer become long.
    if (current.type != field.type) {
      return IllegalArgument("mapper [" + path + "] of different type, current_type [" + current.type +
                             "], merged_type [" + field.type + "]");
    }
    for (auto it = field.params.begin(); it != field.params.end(); ++it) current.params[it.key()] = it.value();
    if (current.IsObject()) {
      MaybeError e = MergeProperties(field.properties, path + ".", &current.properties);
      if (e) return e;
    }
  }
  return std::nullopt;
}

// Leaves out the type "object" and empty properties. ParseField reads a missing type as object, so
// the result parses back to the same kind of field.
OrderedJson FieldToJson(const FieldMapping& field) {
  OrderedJson out = OrderedJson::object();
  if (field.type != "object") out["type"] = field.type;
  for (auto it = field.params.begin(); it != field.params.end(); ++it) out[it.key()] = it.value();
  if (field.IsObject() && !field.properties.empty()) {
    OrderedJson props = OrderedJson::object();
    for (const auto& [name, child] : field.properties) props[name] = FieldToJson(child);
    out["properties"] = std::move(props);
  }
  return out;
}

// Goes depth first and gives full dotted paths, such as files.doc for an attachment doc inside the
// object files.
void CollectAttachments(const FieldMap& props, const std::string& prefix,
                        std::vector<std::string>* out) {
  for (const auto& [name, field] : props) {
    if (field.type == "attachment") out->push_back(prefix + name);
    if (field.IsObject()) CollectAttachments(field.properties, prefix + name + ".", out);
  }
}

// Reads exactly `count` digits at `pos`. The length test comes first, so callers may pass a
// position at the end of the text and get false. `value` is set on success alone.
bool Digits(std::string_view s, size_t pos, size_t count, int* value) {
  if (pos + count > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < count; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *value = v;
  return true;
}

// Far deeper than any mapping allows; it keeps the recursion off the end of
// the stack.
constexpr int kMaxNesting = 200;

EsError TooDeep() {
  EsError e = MapperParsing("failed to parse");
  e.caused_by = {{"type", "illegal_argument_exception"},
                 {"reason", "document is nested deeper than " + std::to_string(kMaxNesting) + " levels"}};
  return e;
}

// Declared ahead because CheckNested and CheckShape call each other.
MaybeError CheckShape(const Json& object, const MappingRules& rules, bool top, int depth);

// Objects inside a value, through arrays of any depth.
MaybeError CheckNested(const Json& value, const MappingRules& rules, int depth) {
  // Arrays count as levels too. In {"a": [{"b": 1}]} the array is at depth 1, the object in it at
  // 2 and the number at 3.
  if (depth > kMaxNesting) return TooDeep();
  if (value.is_object()) return CheckShape(value, rules, false, depth);
  if (value.is_array()) {
    for (const Json& element : value) {
      MaybeError e = CheckNested(element, rules, depth + 1);
      if (e) return e;
    }
  }
  return std::nullopt;
}

MaybeError CheckShape(const Json& object, const MappingRules& rules, bool top, int depth) {
  if (depth > kMaxNesting) return TooDeep();
  // Reserved at the top level alone: "_id" inside a nested object is an ordinary name.
  static const std::set<std::string> kMetadata = {
      "_id",  "_type",        "_index", "_source",    "_routing", "_parent", "_uid",          "_version",
      "_all", "_field_names", "_size",  "_timestamp", "_ttl",     "_seq_no", "_primary_term", "_ignored"};
  for (auto it = object.begin(); it != object.end(); ++it) {
    const std::string& key = it.key();
    if (top && kMetadata.count(key)) {
      return MapperParsing("Field [" + key +
                           "] is a metadata field and cannot be added inside a document. Use the index API request "
                           "parameters.");
    }
    if (rules.version.BeforeFive()) {
      if (key.find('.') != std::string::npos) return MapperParsing("Field name [" + key + "] cannot contain '.'");
    } else {
      // This test has to precede the next one, which calls front() and back() and so needs a name
      // that is not empty.
      if (key.empty() || key.find_first_not_of(' ') == std::string::npos) {
        EsError e = MapperParsing("failed to parse");
        e.caused_by = {{"type", "illegal_argument_exception"},
                       {"reason", key.empty() ? "field name cannot be an empty string"
                                              : "object field cannot contain only whitespace: ['" + key + "']"}};
        return e;
      }
      // Names are split at dots in these releases, so ".a", "a." and "a..b" would yield a part
      // with no name.
      if (key.front() == '.' || key.back() == '.' || key.find("..") != std::string::npos) {
        EsError e = MapperParsing("failed to parse");
        e.caused_by = {
            {"type", "illegal_argument_exception"},
            {"reason", "object field starting or ending with a [.] makes object resolution ambiguous: [" + key + "]"}};
        return e;
      }
    }
    MaybeError e = CheckNested(it.value(), rules, depth + 1);
    if (e) return e;
  }
  return std::nullopt;
}

}  // namespace

// Moves `pos` over one component at a time, with a chance to end after each. The year is required,
// a date that stops at the year or month needs allow_short, and a full date passes either way.
// Accepted with both settings: 2015-01-05, 2015-01-05T10Z and 2015-01-05T10:30:00.123+05:30.
bool IsStrictDateOptionalTime(std::string_view s, bool allow_short) {
  int year, month = 1, day = 1;
  if (!Digits(s, 0, 4, &year)) return false;
  size_t pos = 4;
  if (pos == s.size()) return allow_short;
  if (s[pos] != '-' || !Digits(s, pos + 1, 2, &month) || month < 1 || month > 12) return false;
  pos += 3;
  if (pos == s.size()) return allow_short;
  if (s[pos] != '-' || !Digits(s, pos + 1, 2, &day) || day < 1 || day > 31) return false;
  pos += 3;
  if (pos == s.size()) return true;
  if (s[pos] != 'T') return false;
  ++pos;
  int hour, minute, second;
  // A T must be followed by an hour, so "2015-01-05T" fails; minutes, seconds and fraction are
  // optional in turn.
  if (!Digits(s, pos, 2, &hour) || hour > 23) return false;
  pos += 2;
  if (pos < s.size() && s[pos] == ':') {
    if (!Digits(s, pos + 1, 2, &minute) || minute > 59) return false;
    pos += 3;
    if (pos < s.size() && s[pos] == ':') {
      if (!Digits(s, pos + 1, 2, &second) || second > 60) return false;
      pos += 3;
      if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
        size_t start = ++pos;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
        // A separator needs one to nine digits after it.
        if (pos == start || pos - start > 9) return false;
      }
    }
  }
  if (pos == s.size()) return true;
  if (s[pos] == 'Z') return pos + 1 == s.size();
  if (s[pos] != '+' && s[pos] != '-') return false;
  int zh, zm;
  if (!Digits(s, pos + 1, 2, &zh) || zh > 18) return false;
  pos += 3;
  if (pos == s.size()) return true;
  // The colon in an offset is optional, so +05:30 and +0530 both pass, as +05 did above. The final
  // length test refuses any text left over.
  if (s[pos] == ':') ++pos;
  return Digits(s, pos, 2, &zm) && zm < 60 && pos + 2 == s.size();
}

// Fills a local TypeMapping and moves it to *out once everything has passed, so an error leaves
// *out unchanged.
MaybeError ParseTypeMapping(const Json& body, const MappingRules& rules, TypeMapping* out) {
  if (!body.is_object()) return MapperParsing("Root mapping definition has unsupported parameters: " + Dump(body));
  static const std::set<std::string> kRootKeys = {"properties",
                                                  "dynamic",
                                                  "_source",
                                                  "_all",
                                                  "_routing",
                                                  "_parent",
                                                  "_meta",
                                                  "date_detection",
                                                  "dynamic_date_formats",
                                                  "numeric_detection",
                                                  "dynamic_templates",
                                                  "_field_names",
                                                  "_size",
                                                  "_timestamp",
                                                  "_ttl",
                                                  "include_in_all",
                                                  "enabled",
                                                  "_default_"};
  // Gathered over the whole body before anything is parsed, so one error lists all the unknown
  // keys.
  std::string unsupported;
  for (auto it = body.begin(); it != body.end(); ++it) {
    if (!kRootKeys.count(it.key())) {
      unsupported += (unsupported.empty() ? "[" : ", [") + it.key() + " : " + Dump(it.value()) + "]";
    }
  }
  if (!unsupported.empty()) return MapperParsing("Root mapping definition has unsupported parameters:  " + unsupported);
  TypeMapping m;
  for (auto it = body.begin(); it != body.end(); ++it) {
    if (it.key() == "properties") {
      MaybeError e = ParseProperties(it.value(), rules, "", &m.properties);
      if (e) return e;
    } else {
      m.params[it.key()] = it.value();
    }
  }
  // Checked for the root here, where an odd value can still be reported; DynamicSetting takes
  // whatever text it finds.
  auto dynamic = m.params.find("dynamic");
  if (dynamic != m.params.end()) {
    bool ok = dynamic->is_boolean() ||
              (dynamic->is_string() && (*dynamic == "true" || *dynamic == "false" || *dynamic == "strict"));
    if (!ok) return MapperParsing("Could not convert [dynamic] to boolean");
  }
  *out = std::move(m);
  return std::nullopt;
}

MaybeError MergeTypeMapping(const TypeMapping& update, TypeMapping* mapping) {
  // Merging into a copy makes the update all or nothing: a conflict in the last field leaves no
  // trace of the earlier ones.
  TypeMapping merged = *mapping;
  MaybeError e = MergeProperties(update.properties, "", &merged.properties);
  if (e) return e;
  for (auto it = update.params.begin(); it != update.params.end(); ++it) merged.params[it.key()] = it.value();
  *mapping = std::move(merged);
  return std::nullopt;
}

OrderedJson TypeMappingToJson(const TypeMapping& mapping) {
  OrderedJson out = OrderedJson::object();
  for (auto it = mapping.params.begin(); it != mapping.params.end(); ++it) out[it.key()] = it.value();
  if (!mapping.properties.empty()) {
    OrderedJson props = OrderedJson::object();
    for (const auto& [name, field] : mapping.properties) props[name] = FieldToJson(field);
    out["properties"] = std::move(props);
  }
  return out;
}

MaybeError CheckDocumentShape(const Json& document, const MappingRules& rules) {
  if (!document.is_object()) {
    EsError e = MapperParsing("failed to parse");
    e.caused_by = {{"type", "not_x_content_exception"},
                   {"reason",
                    "Compressor detection can only be called on some xcontent bytes or compressed xcontent "
                    "bytes"}};
    return e;
  }
  // The document itself is level 0, and this is the one call with `top` set, which turns on the
  // test for metadata names.
  return CheckShape(document, rules, true, 0);
}

// Walks twice at most. The first walk reads the mapping in place and settles documents that add no
// field, without a copy. Otherwise the second walk adds fields to a copy, which replaces *mapping
// only if the whole document passes, so a bad value after a new field leaves the mapping as it
// was.
MaybeError MapDocument(const Json& document, const MappingRules& rules, const std::string& type_name,
                       TypeMapping* mapping, bool* changed) {
  *changed = false;
  // With no setting on the root, new fields are added.
  std::string dynamic = DynamicSetting(mapping->params, "true");
  bool date_detection = true;
  auto dd = mapping->params.find("date_detection");
  if (dd != mapping->params.end() && dd->is_boolean()) date_detection = dd->get<bool>();
  {
    DocumentWalker reader(rules, false, date_detection, type_name);
    MaybeError e = reader.WalkObject(document, &mapping->properties, "", dynamic, type_name);
    if (e) return e;
    if (!reader.needs_update()) return std::nullopt;
  }
  TypeMapping copy = *mapping;
  DocumentWalker writer(rules, true, date_detection, type_name);
  MaybeError e = writer.WalkObject(document, &copy.properties, "", dynamic, type_name);
  if (e) return e;
  if (writer.changed()) {
    *mapping = std::move(copy);
    *changed = true;
  }
  return std::nullopt;
}

// Looks at names alone, not at values or the mapping. All tokens are scanned for plain names,
// since that rule holds at every level, while the underscore test steps through the root's
// members.
bool ShapeIsPlain(const JsonTape& tape, std::string_view text) {
  const std::span<const JsonToken> tokens = tape.tokens();
  if (tokens.empty() || tokens[0].kind != JsonToken::Kind::kObject) return false;
  // Stricter than CheckShape, which keeps the list of metadata names: any
  // top-level name starting with "_" goes to it.
  for (uint32_t i = 1; i < tokens[0].end; i = tape.Next(i)) {
    if (JsonTape::Key(text, tokens[i]).starts_with('_')) return false;
  }
  for (const JsonToken& token : tokens) {
    if (token.HasKey() && !token.plain_key) return false;
  }
  return true;
}

// True means that every value fits the mapping as it stands, with nothing to add, so the mapping
// can stay const. The root starts from the same default for dynamic as MapDocument, which the two
// need in order to agree.
bool FitsMapping(const JsonTape& tape, std::string_view text, const MappingRules& rules, const TypeMapping& mapping) {
  if (tape.empty() || tape.tokens()[0].kind != JsonToken::Kind::kObject) return false;
  return TapeWalker(tape, text, rules).Object(0, mapping.properties, DynamicSetting(mapping.params, "true"));
}

std::vector<std::string> AttachmentFieldPaths(const TypeMapping& mapping) {
  std::vector<std::string> out;
  CollectAttachments(mapping.properties, "", &out);
  return out;
}

}  // namespace testbed::elasticsearch
