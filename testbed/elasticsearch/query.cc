/*
 * Parses a JSON query into a tree of Query objects and tests one document at a time against it,
 * with a plain yes or no and no scoring. Parse chooses the kind from the query's single key and
 * fills only the members that kind uses; the clauses of a bool become child queries through
 * recursion. Matches walks the same tree and, for field queries, collects the field's values from
 * the source on every call, then compares them whole or word by word. There is no index or mapping
 * behind it, so the JSON types of the values decide how they compare.
 */
#include "testbed/elasticsearch/query.h"

#include <set>

#include "testbed/elasticsearch/ingest.h"

namespace testbed::elasticsearch {
namespace {

EsError Parsing(std::string reason) { return MakeError(400, "parsing_exception", std::move(reason)); }

// Every value at `path` ("a.b"), arrays flattened; keys with dots count too.
void Collect(const Json& at, const std::string& path, size_t from, std::vector<const Json*>* out) {
  // The path position does not move through an array, so a.b on {"a":[{"b":1},{"b":2}]} gives 1
  // and 2. An empty array gives nothing. The pointers collected refer into the source and last
  // only as long as it does.
  if (at.is_array()) {
    for (const Json& element : at) Collect(element, path, from, out);
    return;
  }
  // The whole path is used up, so this value is a result, even when it is an object.
  if (from >= path.size()) {
    out->push_back(&at);
    return;
  }
  if (!at.is_object()) return;
  // Tries each longer prefix of the remaining path as one key: for a.b.c these are "a", "a.b" and
  // "a.b.c". That finds both {"a":{"b":{"c":1}}} and {"a.b":{"c":1}}, and gives both values if a
  // document holds both forms.
  for (size_t end = path.find('.', from);; end = path.find('.', end + 1)) {
    std::string key = path.substr(from, end == std::string::npos ? std::string::npos : end - from);
    auto it = at.find(key);
    if (it != at.end()) Collect(*it, path, end == std::string::npos ? path.size() : end + 1, out);
    if (end == std::string::npos) break;
  }
}

// Splits text into lower-case words: "Foo-Bar 2" gives foo, bar and 2. Bytes from 0x80 up count as
// letters, so UTF-8 characters outside ASCII are not cut apart. The loop variable is unsigned
// because isalnum and tolower are undefined for negative values.
std::vector<std::string> Tokens(const std::string& text) {
  std::vector<std::string> out;
  std::string current;
  for (unsigned char c : text) {
    if (isalnum(c) || c >= 0x80) {
      current.push_back(static_cast<char>(tolower(c)));
    } else if (!current.empty()) {
      out.push_back(current);
      current.clear();
    }
  }
  if (!current.empty()) out.push_back(current);
  return out;
}

std::string ValueText(const Json& v) { return v.is_string() ? v.get<std::string>() : Dump(v); }

// Numbers compare as doubles, so 1 equals 1.0. A number and a string compare by the number's JSON
// text: 5 equals "5" but not "5.0". Callers pass the stored value first, which matters for
// booleans: a stored true equals a wanted "true".
bool SameValue(const Json& a, const Json& b) {
  if (a.is_number() && b.is_number()) return a.get<double>() == b.get<double>();
  if (a.is_number() && b.is_string()) return Dump(a) == b.get<std::string>();
  if (a.is_string() && b.is_number()) return a.get<std::string>() == Dump(b);
  if (a.is_boolean() && b.is_string()) return (a.get<bool>() ? "true" : "false") == b.get<std::string>();
  return a == b;
}

// The values of a field, with attachment fields decoded to their text.
std::vector<Json> FieldValues(const Json& source, const std::string& field,
                              const std::vector<std::string>& attachment_paths) {
  std::vector<Json> out;
  // An attachment field yields its extracted text and never the raw base64. Values that are not
  // strings or do not decode are left out, so such a field can end up with no values at all.
  for (const std::string& a : attachment_paths) {
    if (field == a || field == a + ".content") {
      std::vector<const Json*> raw;
      Collect(source, a, 0, &raw);
      for (const Json* v : raw) {
        std::string text;
        char bad;
        if (v->is_string() && DecodeBase64(v->get<std::string>(), &text, &bad)) {
          out.push_back(InspectAttachment(text).content);
        }
      }
      return out;
    }
  }
  std::vector<const Json*> raw;
  Collect(source, field, 0, &raw);
  for (const Json* v : raw) out.push_back(*v);
  return out;
}

// {"field": value} or {"field": {"<key>": value, ...}}.
MaybeError FieldAndValue(const char* name, const Json& body, const char* key, std::string* field, Json* value) {
  // Exactly one field is accepted; a body that is not an object is reported as having 0.
  if (!body.is_object() || body.size() != 1) {
    return Parsing("[" + std::string(name) + "] query doesn't support multiple fields, found [" +
                   std::to_string(body.is_object() ? body.size() : 0) + "]");
  }
  *field = body.begin().key();
  const Json& v = body.begin().value();
  if (v.is_object()) {
    // In the long form only `key` is read, and other settings beside it are ignored.
    auto it = v.find(key);
    if (it == v.end()) return Parsing("[" + std::string(name) + "] query does not support [" + *field + "]");
    *value = *it;
  } else {
    *value = v;
  }
  return std::nullopt;
}

}  // namespace

Query Query::MatchAll() { return Query(); }

// Resets *out first, then fills it as it goes. After an error it may be half filled and must not
// be used.
MaybeError Query::Parse(const Json& query, Query* out) {
  *out = Query();
  if (!query.is_object() || query.size() != 1) {
    return Parsing(query.is_object() && query.empty() ? "query malformed, empty clause found"
                                                      : "[_na] query malformed, must start with start_object");
  }
  const std::string& name = query.begin().key();
  const Json& body = query.begin().value();
  if (name == "match_all") {
    out->kind_ = Kind::kMatchAll;
  } else if (name == "match_none") {
    out->kind_ = Kind::kMatchNone;
  } else if (name == "term" || name == "match" || name == "match_phrase") {
    Json value;
    MaybeError e = FieldAndValue(name.c_str(), body, name == "term" ? "value" : "query", &out->field_, &value);
    if (e) return e;
    // match_phrase becomes a plain match here: one shared word is enough, and word order plays no
    // part.
    out->kind_ = name == "term" ? Kind::kTerm : Kind::kMatch;
    out->values_.push_back(value);
  } else if (name == "terms") {
    if (!body.is_object() || body.empty()) return Parsing("[terms] query requires a field");
    // The field is the key that holds an array, so settings such as "boost" beside it are passed
    // over. An empty array still names the field and gives a query that matches nothing.
    for (auto it = body.begin(); it != body.end(); ++it) {
      if (it.value().is_array()) {
        out->field_ = it.key();
        for (const Json& v : it.value()) out->values_.push_back(v);
      }
    }
    if (out->field_.empty()) return Parsing("[terms] query does not support [" + body.begin().key() + "]");
    out->kind_ = Kind::kTerm;
  } else if (name == "ids") {
    if (!body.is_object() || !body.contains("values") || !body["values"].is_array()) {
      return Parsing("[ids] query, no ids values provided");
    }
    // Ids are compared as text, so a numeric 7 finds the document with id "7".
    for (const Json& v : body["values"]) out->ids_.push_back(ValueText(v));
    out->kind_ = Kind::kIds;
  } else if (name == "exists") {
    if (!body.is_object() || !body.contains("field") || !body["field"].is_string()) {
      return Parsing("[exists] must be provided with a [field]");
    }
    out->field_ = body["field"].get<std::string>();
    out->kind_ = Kind::kExists;
  } else if (name == "bool") {
    if (!body.is_object()) return Parsing("[bool] query malformed, no start_object after query name");
    out->kind_ = Kind::kBool;
    for (auto it = body.begin(); it != body.end(); ++it) {
      std::vector<Query>* list = nullptr;
      // must and filter share a list because they differ only in scoring, which is not done here.
      if (it.key() == "must" || it.key() == "filter") list = &out->must_;
      if (it.key() == "should") list = &out->should_;
      if (it.key() == "must_not") list = &out->must_not_;
      if (it.key() == "minimum_should_match") {
        if (it.value().is_number_integer()) out->minimum_should_match_ = it.value().get<int>();
        continue;
      }
      if (it.key() == "boost" || it.key() == "_name" || it.key() == "disable_coord") continue;
      if (!list) return Parsing("[bool] query does not support [" + it.key() + "]");
      // A clause list may be an array or one bare object; both become a list, so one loop parses
      // them.
      std::vector<Json> clauses;
      if (it.value().is_array()) {
        for (const Json& c : it.value()) clauses.push_back(c);
      } else {
        clauses.push_back(it.value());
      }
      for (const Json& c : clauses) {
        Query q;
        MaybeError e = Parse(c, &q);
        if (e) return e;
        list->push_back(std::move(q));
      }
    }
    // Without must or filter, at least one should clause has to match. With either present the
    // minimum stays 0 unless set, and the should clauses then exclude nothing. must_not does not
    // count as a required clause.
    if (out->minimum_should_match_ == 0 && out->must_.empty() && !out->should_.empty()) out->minimum_should_match_ = 1;
  } else {
    EsError e = Parsing("no [query] registered for [" + name + "]");
    // The position is fixed, since the parsed JSON no longer knows where a key stood.
    e.extra["line"] = 1;
    e.extra["col"] = 1;
    return e;
  }
  return std::nullopt;
}

bool Query::Matches(const std::string& id, const Json& source, const std::vector<std::string>& attachment_paths) const {
  switch (kind_) {
    case Kind::kMatchAll: return true;
    case Kind::kMatchNone: return false;
    case Kind::kIds:
      for (const auto& i : ids_) {
        if (i == id) return true;
      }
      return false;
    case Kind::kExists: {
      // null, a missing field and an empty array do not count as existing; [null, 1] does, through
      // its second value.
      for (const Json& v : FieldValues(source, field_, attachment_paths)) {
        if (!v.is_null()) return true;
      }
      return false;
    }
    case Kind::kTerm: {
      // Serves term and terms alike: any stored value equal to any wanted one is enough.
      for (const Json& v : FieldValues(source, field_, attachment_paths)) {
        for (const Json& want : values_) {
          if (SameValue(v, want)) return true;
        }
      }
      return false;
    }
    case Kind::kMatch: {
      // Parse stores exactly one value for this kind, so values_[0] exists. One common word is
      // enough: "quick fox" matches "lazy fox". A query text without any word, such as "--",
      // matches no string.
      std::vector<std::string> wanted = Tokens(ValueText(values_[0]));
      std::set<std::string> wanted_set(wanted.begin(), wanted.end());
      for (const Json& v : FieldValues(source, field_, attachment_paths)) {
        // Numbers and booleans are compared whole instead of as words, so a stored 1.5 is not
        // found by "5".
        if (v.is_number() || v.is_boolean()) {
          if (SameValue(v, values_[0])) return true;
          continue;
        }
        if (!v.is_string()) continue;
        for (const std::string& t : Tokens(v.get<std::string>())) {
          if (wanted_set.count(t)) return true;
        }
      }
      return false;
    }
    case Kind::kBool: {
      for (const Query& q : must_) {
        if (!q.Matches(id, source, attachment_paths)) return false;
      }
      for (const Query& q : must_not_) {
        if (q.Matches(id, source, attachment_paths)) return false;
      }
      int matched = 0;
      for (const Query& q : should_) matched += q.Matches(id, source, attachment_paths) ? 1 : 0;
      // An empty bool matches every document, as 0 matches meet a minimum of 0.
      return matched >= minimum_should_match_;
    }
  }
  return false;
}

}  // namespace testbed::elasticsearch
