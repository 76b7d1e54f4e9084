/*
 * Turns a newline-delimited bulk body into a list of writes, and the outcomes of writes back into
 * JSON. The parser reads an action line, starts from the defaults of the URL, lets the line's
 * metadata override them, and passes the following line to PrepareSource, which the
 * single-document calls use as well. Errors travel two ways: a returned one answers the request,
 * while one stored in a write goes on with its item to the formatter. The node's version steers
 * both halves, deciding which metadata is known and which members an answer has.
 */
#include "testbed/elasticsearch/bulk.h"

#include <cstdlib>

#include "testbed/elasticsearch/json_util.h"

namespace testbed::elasticsearch {
namespace {

// The caller's line has already lost its newline, so a lone carriage return counts as blank, as
// does an empty view.
bool IsBlank(std::string_view line) { return line.find_first_not_of(" \t\r") == std::string_view::npos; }

std::string Line(size_t n) { return "[" + std::to_string(n) + "]"; }

// A metadata value as text: strings as they are, numbers written out.
bool SimpleValue(const Json& value, std::string* out) {
  if (value.is_string()) {
    *out = value.get<std::string>();
    return true;
  }
  if (value.is_number() || value.is_boolean()) {
    *out = Dump(value);
    return true;
  }
  // Null succeeds with empty text. An "_index" of null therefore wipes the default from the URL,
  // and the item is later reported with "index is missing".
  if (value.is_null()) {
    out->clear();
    return true;
  }
  return false;
}

// Takes an integer or its text, so 5 and "5" both give 5, while 5.0 is refused because the JSON
// library keeps it as a float.
bool ParseVersionNumber(const Json& value, int64_t* out) {
  if (value.is_number_integer()) {
    *out = value.get<int64_t>();
    return true;
  }
  if (value.is_string()) return ParseInt64(value.get_ref<const std::string&>(), out);
  return false;
}

const char* VersionTypeName(VersionType t) {
  switch (t) {
    case VersionType::kExternal: return "EXTERNAL";
    case VersionType::kExternalGte: return "EXTERNAL_GTE";
    case VersionType::kForce: return "FORCE";
    default: return "INTERNAL";
  }
}

// A noop writes to no shard. For other writes the figures are those of a single node: two copies
// wanted, the primary written, and the replica without a place but not counted as failed.
void AppendShards(std::string* out, bool noop) {
  out->append(noop ? "\"_shards\":{\"total\":0,\"successful\":0,\"failed\":0}"
                   : "\"_shards\":{\"total\":2,\"successful\":1,\"failed\":0}");
}

const char* ResultName(WriteOutcome::Result r) {
  switch (r) {
    case WriteOutcome::Result::kCreated: return "created";
    case WriteOutcome::Result::kUpdated: return "updated";
    case WriteOutcome::Result::kDeleted: return "deleted";
    case WriteOutcome::Result::kNotFound: return "not_found";
    case WriteOutcome::Result::kNoop: return "noop";
    default: return "failed";
  }
}

// "_index", "_type" (not without types) and "_id" (null when none was
// given or made).
void AppendNames(const EsVersion& version, const DocumentWrite& w, std::string* out) {
  out->append("\"_index\":");
  AppendQuoted(w.index, out);
  if (!version.Typeless()) {
    out->append(",\"_type\":");
    AppendQuoted(w.type, out);
  }
  out->append(",\"_id\":");
  if (w.id.empty()) {
    out->append("null");
  } else {
    AppendQuoted(w.id, out);
  }
}

// The members every success carries, without braces.
void AppendWriteMembers(const EsVersion& version, const DocumentWrite& w, const WriteOutcome& o, bool with_status,
                        std::string* out) {
  bool is_delete = w.kind == DocumentWrite::Kind::kDelete;
  // A delete of an absent document is a success with another result, so "found" has to be read
  // from the result and not from a missing error.
  bool found = o.result == WriteOutcome::Result::kDeleted;
  // The place of "found" depends on the version: 5.x writes it first, earlier versions last, and
  // from 6.0 it is left out.
  if (is_delete && version.major == 5) out->append(found ? "\"found\":true," : "\"found\":false,");
  AppendNames(version, w, out);
  out->append(",\"_version\":");
  out->append(std::to_string(o.version));
  if (!version.BeforeFive()) {
    out->append(",\"result\":\"");
    out->append(ResultName(o.result));
    out->push_back('"');
  }
  out->push_back(',');
  AppendShards(out, o.result == WriteOutcome::Result::kNoop);
  if (version.SixOrLater()) {
    out->append(",\"_seq_no\":");
    out->append(std::to_string(o.seq_no));
    out->append(",\"_primary_term\":1");
  }
  // "created" belongs to index and create before 6.0. Bulk items before 5.0 lack it: on 2.x a
  // single index call has "created" and the same write in a bulk has "status", while a 5.x bulk
  // item has both.
  if (!is_delete && w.kind != DocumentWrite::Kind::kUpdate && !version.SixOrLater() &&
      !(with_status && version.BeforeFive())) {
    out->append(o.result == WriteOutcome::Result::kCreated ? ",\"created\":true" : ",\"created\":false");
  }
  if (with_status) {
    out->append(",\"status\":");
    out->append(std::to_string(o.status));
  }
  if (is_delete && version.BeforeFive()) out->append(found ? ",\"found\":true" : ",\"found\":false");
}

}  // namespace

// The match is exact and case-sensitive, and on false `out` keeps its old value. "external_gt" is
// a second spelling of "external", and "force" is unknown from 6.0 on.
bool ParseVersionType(const std::string& text, const EsVersion& version, VersionType* out) {
  if (text == "internal") {
    *out = VersionType::kInternal;
  } else if (text == "external" || text == "external_gt") {
    *out = VersionType::kExternal;
  } else if (text == "external_gte") {
    *out = VersionType::kExternalGte;
  } else if (text == "force" && !version.SixOrLater()) {
    *out = VersionType::kForce;
  } else {
    return false;
  }
  return true;
}

void PrepareSource(std::string source, const MappingRules& rules, DocumentWrite* write) {
  std::string error;
  if (IsBlank(source)) {
    write->error = MapperParsing("failed to parse, document is empty");
  } else if (!ParseJson(source, &write->document, &error)) {
    EsError e = MapperParsing("failed to parse");
    // The first non-blank character picks the cause: text starting with a brace or bracket is
    // broken JSON, while something like `hello` is reported as no known content format at all.
    bool looks_like_json =
        source.find_first_not_of(" \t\r\n") != std::string::npos &&
        (source[source.find_first_not_of(" \t\r\n")] == '{' || source[source.find_first_not_of(" \t\r\n")] == '[');
    if (looks_like_json) {
      e.caused_by = {{"type", "json_parse_exception"}, {"reason", error}};
    } else {
      e.caused_by = {{"type", "not_x_content_exception"},
                     {"reason",
                      "Compressor detection can only be called on some xcontent bytes or compressed "
                      "xcontent bytes"}};
    }
    write->error = e;
  } else if (write->kind != DocumentWrite::Kind::kUpdate) {
    // Updates skip this check because their body wraps its content, for instance in "doc", and is
    // not itself the document to store.
    write->error = CheckDocumentShape(write->document, rules);
  }
  // Moved last, since the checks above still read the text. It is kept even when they failed.
  write->source = std::move(source);
}

// Malformed lines return at once and may leave `actions` half filled, so the caller must not use
// the list after an error. Validation problems are collected over all items instead and returned
// together at the end.
MaybeError ParseBulkBody(const std::string& body, const BulkDefaults& defaults, const MappingRules& rules,
                         std::vector<BulkAction>* actions) {
  actions->clear();
  const EsVersion& version = rules.version;
  std::vector<std::string> problems;
  size_t pos = 0;
  size_t line_no = 0;
  // Shares `pos` and `line_no` with the loop. The view points into `body` and copies nothing.
  // Blank lines are counted too, so error messages name the line as the sender sees it. On -1
  // `pos` stays put, which lets the caller look at the remaining tail.
  auto next_line = [&](std::string_view* line) -> int {
    // 1: a line; 0: the body ended; -1: the last line lacks its newline.
    if (pos >= body.size()) return 0;
    size_t nl = body.find('\n', pos);
    if (nl == std::string::npos) return -1;
    *line = std::string_view(body).substr(pos, nl - pos);
    pos = nl + 1;
    ++line_no;
    return 1;
  };
  const EsError unterminated = IllegalArgument("The bulk request must be terminated by a newline [\\n]");
  for (;;) {
    std::string_view line;
    int got = next_line(&line);
    if (got == 0) break;
    if (got < 0) {
      // Before 6.0 the node silently ignores an unterminated last line.
      if (version.SixOrLater() && !IsBlank(std::string_view(body).substr(pos))) return unterminated;
      break;
    }
    // Blank lines are skipped only where an action is due. After an index action a blank line is
    // taken as its source and fails that item as an empty document.
    if (IsBlank(line)) continue;
    Json action;
    std::string error;
    if (!ParseJson(line, &action, &error)) return JsonParse(error);
    if (!action.is_object()) {
      return IllegalArgument("Malformed action/metadata line " + Line(line_no) +
                             ", expected START_OBJECT or END_OBJECT but found [" + TokenName(action) + "]");
    }
    if (action.empty()) {
      return IllegalArgument("Malformed action/metadata line " + Line(line_no) +
                             ", expected FIELD_NAME but found [END_OBJECT]");
    }
    // Exactly one member may remain here, because the code below reads just the first.
    if (action.size() > 1) {
      return IllegalArgument("Malformed action/metadata line " + Line(line_no) +
                             ", expected END_OBJECT but found [FIELD_NAME]");
    }
    BulkAction item;
    item.name = action.begin().key();
    const Json& meta = action.begin().value();
    if (!meta.is_object()) {
      return IllegalArgument("Malformed action/metadata line " + Line(line_no) + ", expected START_OBJECT but found [" +
                             TokenName(meta) + "]");
    }
    DocumentWrite& w = item.write;
    if (item.name == "index") {
      w.kind = DocumentWrite::Kind::kIndex;
    } else if (item.name == "create") {
      w.kind = DocumentWrite::Kind::kCreate;
    } else if (item.name == "delete") {
      w.kind = DocumentWrite::Kind::kDelete;
    } else if (item.name == "update") {
      w.kind = DocumentWrite::Kind::kUpdate;
    } else {
      return IllegalArgument("Malformed action/metadata line " + Line(line_no) +
                             ", expected field [create], [delete], [index] or [update] but found [" + item.name + "]");
    }
    // Defaults go in before the metadata is read, so {"index":{"_id":"1"}} sent to /a/_bulk is
    // written to a, and an "_index" on the line wins over it.
    w.index = defaults.index;
    w.type = defaults.type;
    item.pipeline = defaults.pipeline;
    bool has_id = false;
    for (auto it = meta.begin(); it != meta.end(); ++it) {
      const std::string& key = it.key();
      const Json& value = it.value();
      std::string text;
      if (!value.is_object() && !value.is_array()) SimpleValue(value, &text);
      if (value.is_object() || value.is_array()) {
        // These two may hold an object or array and are passed over; under another key such a
        // value fails the request.
        if (key == "_source" || key == "fields") continue;
        return IllegalArgument("Malformed action/metadata line " + Line(line_no) +
                               ", expected a simple value for field [" + key + "] but found [" + TokenName(value) +
                               "]");
      }
      if (key == "_index") {
        w.index = text;
      } else if (key == "_type" && !version.Typeless()) {
        w.type = text;
        // EsApi::Bulk reads this flag to decide on its deprecation warning.
        item.typed = true;
      } else if (key == "_id") {
        w.id = text;
        // Tells an explicit empty id, which is refused below, from null or no id, which an index
        // or create may have.
        has_id = !value.is_null();
      } else if (key == "_version" || key == "version") {
        if (!ParseVersionNumber(value, &w.version)) {
          return IllegalArgument("Malformed action/metadata line " + Line(line_no) + ", version [" + text +
                                 "] is not a number");
        }
      } else if (key == "_version_type" || key == "version_type") {
        if (!ParseVersionType(text, version, &w.version_type))
          return IllegalArgument("No version type match [" + text + "]");
      } else if (key == "pipeline" && !version.BeforeFive()) {
        item.pipeline = text;
      } else if (key == "_routing" || key == "routing" || key == "_parent" || key == "parent" ||
                 key == "_retry_on_conflict" || key == "retry_on_conflict" ||
                 (!version.SixOrLater() &&
                  (key == "_timestamp" || key == "timestamp" || key == "_ttl" || key == "ttl"))) {
        // Accepted; routing and parents make no difference on one node.
      } else {
        return IllegalArgument("Action/metadata line " + Line(line_no) + " contains an unknown parameter [" + key +
                               "]");
      }
    }
    if (w.index.empty()) problems.push_back("index is missing");
    if (w.type.empty()) problems.push_back("type is missing");
    if ((w.kind == DocumentWrite::Kind::kDelete || w.kind == DocumentWrite::Kind::kUpdate) && w.id.empty()) {
      problems.push_back("id is missing");
    } else if (has_id && w.id.empty()) {
      problems.push_back("if _id is specified it must not be empty");
    }
    // The limit is in bytes, not characters: 512 passes and 513 does not, and a letter such as é
    // takes two in UTF-8.
    if (version.SixOrLater() && w.id.size() > 512) {
      problems.push_back("id is too long, must be no longer than 512 bytes but was: " + std::to_string(w.id.size()));
    }
    if (w.version_type != VersionType::kInternal && w.version < 0) {
      problems.push_back("illegal version value [" + std::to_string(w.version) + "] for version type [" +
                         VersionTypeName(w.version_type) + "]");
    }
    // A delete has no source line. For the others the line must be consumed even when the item
    // already has a problem, or it would be read as the next action.
    if (w.kind != DocumentWrite::Kind::kDelete) {
      std::string_view source;
      int got_source = next_line(&source);
      if (got_source <= 0) {
        // The action has no source line: the node drops it (6.x: an error
        // when the body lacks its last newline).
        if (got_source < 0 && version.SixOrLater()) return unterminated;
        break;
      }
      PrepareSource(std::string(source), rules, &w);
    }
    // An item whose document failed is added as well, which keeps the answer's items in the order
    // of the request.
    actions->push_back(std::move(item));
  }
  // Reached by a body of blank lines, and by a single index action whose source line is missing.
  if (actions->empty()) problems.push_back("no requests added");
  if (!problems.empty()) return ValidationFailed(problems);
  return std::nullopt;
}

// Only appends, so the caller sets the commas between items. A failed item still names its
// document, so the client can tell which write it was.
void AppendBulkItem(const EsVersion& version, const BulkAction& action, const WriteOutcome& outcome, std::string* out) {
  out->append("{\"");
  out->append(action.name);
  out->append("\":{");
  if (outcome.error) {
    AppendNames(version, action.write, out);
    out->append(",\"status\":");
    out->append(std::to_string(outcome.status));
    out->append(",\"error\":");
    out->append(Dump(outcome.error->ToJson()));
  } else {
    AppendWriteMembers(version, action.write, outcome, true, out);
  }
  out->append("}}");
}

// Leaves "status" out, since the HTTP status of a single write already says it.
std::string DocumentWriteBody(const EsVersion& version, const DocumentWrite& write, const WriteOutcome& outcome) {
  if (outcome.error) return outcome.error->Body();
  std::string out = "{";
  AppendWriteMembers(version, write, outcome, false, &out);
  out.push_back('}');
  return out;
}

}  // namespace testbed::elasticsearch
