/*
 * Turns the newline-delimited body of a bulk request into writes, and the outcomes of writes back
 * into JSON text. ParseBulkBody walks the body line by line: it reads an action line through a
 * quick token scan or, where that gives up, through a parsed tree, checks the metadata, and hands
 * the source line that follows to PrepareSource. Both readings fill the same member list, so the
 * metadata checks are written once. A bad action line ends the request, while a bad source is
 * noted on its own write. The bulk and single-document answers share the append helpers, which
 * choose members by the node's version.
 */
#include "testbed/elasticsearch/bulk.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "testbed/elasticsearch/json_util.h"

namespace testbed::elasticsearch {
namespace {

// An empty line counts as blank too, since the search then finds nothing. The newline is not in
// the set because the bulk lines passed in were cut at it.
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
  // A null reads as empty text. MetaMember::is_null keeps the difference for the one place that
  // needs it, the _id check.
  if (value.is_null()) {
    out->clear();
    return true;
  }
  return false;
}

// Takes an integer, or a string that holds one, so 5 and "5" both give 5. Floats, booleans and
// null give false, which ParseBulkBody reports as "is not a number".
bool ParseVersionNumber(const Json& value, int64_t* out) {
  if (value.is_number_integer()) {
    *out = value.get<int64_t>();
    return true;
  }
  if (value.is_string()) return ParseInt64(value.get_ref<const std::string&>(), out);
  return false;
}

// One member of an action line's metadata, as either reading gives it.
// The views point into the line, or into text the tree's reading keeps.
struct MetaMember {
  std::string_view key;
  const Json* container = nullptr;  // an object or array value (only the tree has them)
  // Kept apart from the text because a null _id means that no id was given, while an empty string
  // is a validation problem.
  bool is_null = false;
  std::string_view text;  // SimpleValue's
  bool has_number = false;  // ParseVersionNumber's reading, when it has one
  int64_t number = 0;
};

// `*storage` holds the text for as long as the member is read.
MetaMember MemberOf(std::string_view key, const Json& value, std::string* storage) {
  MetaMember m;
  m.key = key;
  // Containers return early with no text. ParseBulkBody passes over the two names it allows to
  // hold one and uses the pointer to name the value's type in its error for the others.
  if (value.is_object() || value.is_array()) {
    m.container = &value;
    return m;
  }
  SimpleValue(value, storage);
  m.text = *storage;
  m.is_null = value.is_null();
  m.has_number = ParseVersionNumber(value, &m.number);
  return m;
}

// The common action line, {"<action>":{<scalars>}}, read from the scan.
// False for anything else, including every malformed line: the caller
// then reads the line with the parser, whose tree orders the members by
// name and keeps the last of a repeated one; so does this reading.
bool ReadActionLine(std::string_view line, JsonTape* tape, std::string* name, std::vector<MetaMember>* members) {
  // The scan gives a flat list of tokens in document order; a container's `end` is the index just
  // past its last descendant.
  if (!tape->Scan(line)) return false;
  const std::span<const JsonToken> t = tape->tokens();
  // Wants an object whose first member is an object that ends where the outer one ends, so there
  // is no second action. For {"index":{"_id":"1"}} there are three tokens and both ends are 3. An
  // empty outer object has end 1 and is refused before t[1] is touched.
  if (t[0].kind != JsonToken::Kind::kObject || t[0].end < 2 || t[1].kind != JsonToken::Kind::kObject ||
      t[1].end != t[0].end) {
    return false;
  }
  // Stepping by one visits just the direct members, because a nested container leaves through the
  // default case below. Empty metadata, {"index":{}}, has end 2 and skips the loop.
  for (uint32_t i = 2; i < t[1].end; ++i) {
    const JsonToken& token = t[i];
    std::string_view raw = line.substr(token.offset, token.size);
    MetaMember m;
    m.key = JsonTape::Key(line, token);
    switch (token.kind) {
      case JsonToken::Kind::kString:
        // The raw slice still holds the backslashes, and a view cannot hold the decoded text, so
        // such a line goes to the tree.
        if (token.escaped) return false;
        m.text = raw;
        // A quoted number counts as a version here as well, to agree with ParseVersionNumber.
        m.has_number = ParseInt64(m.text, &m.number);
        break;
      case JsonToken::Kind::kInteger:
        // The tree writes -0 back as 0.
        if (raw == "-0") return false;
        m.text = raw;
        m.has_number = true;
        m.number = token.integer;
        break;
      case JsonToken::Kind::kUnsigned:
        m.text = raw;
        m.has_number = true;
        m.number = static_cast<int64_t>(token.unsigned_value);
        break;
      case JsonToken::Kind::kTrue: m.text = "true"; break;
      case JsonToken::Kind::kFalse: m.text = "false"; break;
      // The text stays empty, as SimpleValue leaves it for a null.
      case JsonToken::Kind::kNull: m.is_null = true; break;
      default: return false;  // floats print as the tree prints them; containers are the tree's
    }
    members->push_back(std::move(m));
  }
  // A handful of members: an insertion sort, stable and without the
  // buffer std::stable_sort allocates.
  for (size_t i = 1; i < members->size(); ++i) {
    // Swaps only while the key is strictly smaller, so members of the same name keep their order
    // in the line. The removal of duplicates below depends on that.
    for (size_t k = i; k > 0 && (*members)[k].key < (*members)[k - 1].key; --k) {
      std::swap((*members)[k], (*members)[k - 1]);
    }
  }
  auto last_of_each = [](const MetaMember& a, const MetaMember& b) { return a.key == b.key; };
  // unique keeps the first of equal neighbours; reversed, the first is the last.
  auto rend = std::unique(members->rbegin(), members->rend(), last_of_each);
  // unique packed the survivors towards the back, so the leftovers sit at the front. With sorted
  // keys a, b(1), b(2), the reversed run b(2), b(1), a shrinks to b(2), a; these end up in the
  // last two places, rend.base() points at the second element, and erasing the first leaves a,
  // b(2).
  members->erase(members->begin(), rend.base());
  *name = JsonTape::Key(line, t[1]);
  return true;
}

// The spelling used in the validation message about an illegal version value.
const char* VersionTypeName(VersionType t) {
  switch (t) {
    case VersionType::kExternal: return "EXTERNAL";
    case VersionType::kExternalGte: return "EXTERNAL_GTE";
    case VersionType::kForce: return "FORCE";
    default: return "INTERNAL";
  }
}

// A write reports two copies of the shard with one successful, the same ratio EsApi::Refresh
// reports. A noop touched no shard and reports zeros.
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
  bool found = o.result == WriteOutcome::Result::kDeleted;
  // The place of "found" depends on the version: 5.x puts it first, while before 5.0 it comes
  // last, after the status. The text is built in order, so these checks cannot be merged.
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
  // "created" belongs to index and create answers before 6.0. Before 5.0 it appears in the
  // single-document answer but not in bulk items, which is what with_status tells apart; 5.x
  // writes it in both.
  if (!is_delete && w.kind != DocumentWrite::Kind::kUpdate && !version.SixOrLater() &&
      !(with_status && version.BeforeFive())) {
    out->append(o.result == WriteOutcome::Result::kCreated ? ",\"created\":true" : ",\"created\":false");
  }
  // A bulk item needs its own status because the HTTP status covers the whole request.
  // DocumentWriteBody passes false, as there the HTTP status says it.
  if (with_status) {
    out->append(",\"status\":");
    out->append(std::to_string(o.status));
  }
  if (is_delete && version.BeforeFive()) out->append(found ? ",\"found\":true" : ",\"found\":false");
}

}  // namespace

// external_gt is another spelling of external, and force is unknown from 6.0 on. *out is left
// untouched when the name is refused.
bool ParseVersionType(std::string_view text, const EsVersion& version, VersionType* out) {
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

void PrepareSource(std::string source, const MappingRules& rules, DocumentWrite* write,
                   std::vector<JsonToken>* pool) {
  // An index or create that scans and has a plain shape keeps only its tape: write->document stays
  // unparsed and the rules are not consulted. Updates skip the scan and go to the tree.
  if (write->kind != DocumentWrite::Kind::kUpdate &&
      (pool ? write->tape.ScanInto(pool, source) : write->tape.Scan(source)) && ShapeIsPlain(write->tape, source)) {
    // Tokens refer to the text by offset and size, not by pointer, so they still fit after the
    // string has moved.
    write->source = std::move(source);
    return;
  }
  // A scan may have succeeded and only the shape been refused. The tape is emptied so that it does
  // not stand beside the tree as a second reading.
  write->tape.Clear();
  std::string error;
  // In practice a bulk matter: WriteOne refuses a blank body before it calls here.
  if (IsBlank(source)) {
    write->error = MapperParsing("failed to parse, document is empty");
  } else if (!ParseJson(source, &write->document, &error)) {
    EsError e = MapperParsing("failed to parse");
    // The first character that is not blank picks the cause. A source of {"a": reports the
    // parser's own message, while a source of hello is reported as no known content format at all.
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
    write->error = CheckDocumentShape(write->document, rules);
  }
  // The text is kept even when an error was set. It is moved last because the checks above still
  // read it.
  write->source = std::move(source);
}

MaybeError ParseBulkBody(const std::string& body, const BulkDefaults& defaults, const MappingRules& rules,
                         std::vector<JsonToken>* tokens, std::vector<BulkAction>* actions) {
  actions->clear();
  tokens->clear();
  // As JsonTape::Scan reckons for one document: about a token per 30 bytes.
  tokens->reserve(body.size() / 30 + 8);
  // Two lines an action, but for deletes. memchr, as std::count goes a
  // byte at a time.
  size_t lines = 0;
  // Each round starts one past the newline just found. At the end of the body the remaining length
  // is 0, memchr gives null and the loop stops.
  for (const char* p = body.data(); (p = static_cast<const char*>(std::memchr(p, '\n', body.data() + body.size() - p)));
       ++p) {
    ++lines;
  }
  // Only a first guess: a body of deletes has one line an action and lets the vector grow.
  actions->reserve(lines / 2 + 1);
  const EsVersion& version = rules.version;
  std::vector<std::string> problems;
  size_t pos = 0;
  size_t line_no = 0;
  // Every line handed out is counted, blank lines and sources too, so line_no is the 1-based line
  // of the body that the messages name. On -1 neither pos nor line_no moves, which lets the caller
  // look at the unfinished rest.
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
  // Reused from line to line; when a line needs the parser, `members`
  // point into `tree`.
  JsonTape tape;
  Json tree;
  std::vector<std::string> tree_texts;
  std::vector<MetaMember> members;
  members.reserve(8);  // an action line's usual handful
  for (;;) {
    std::string_view line;
    int got = next_line(&line);
    if (got == 0) break;
    // From 6.0 a rest made of blanks alone is still accepted; anything else after the last newline
    // fails the request.
    if (got < 0) {
      // Before 6.0 the node silently ignores an unterminated last line.
      if (version.SixOrLater() && !IsBlank(std::string_view(body).substr(pos))) return unterminated;
      break;
    }
    // Blank lines are skipped only where an action is expected. A blank line after an index,
    // create or update is taken as its source and gives that item the empty-document error.
    if (IsBlank(line)) continue;
    BulkAction item;
    members.clear();
    // The scan may have pushed some members before it gave up, so the list is cleared again before
    // the tree fills it.
    if (!ReadActionLine(line, &tape, &item.name, &members)) {
      // The tree, for its errors and for metadata the scan does not read.
      members.clear();
      std::string error;
      if (!ParseJson(line, &tree, &error)) return JsonParse(error);
      const Json& action = tree;
      if (!action.is_object()) {
        return IllegalArgument("Malformed action/metadata line " + Line(line_no) +
                               ", expected START_OBJECT or END_OBJECT but found [" + TokenName(action) + "]");
      }
      if (action.empty()) {
        return IllegalArgument("Malformed action/metadata line " + Line(line_no) +
                               ", expected FIELD_NAME but found [END_OBJECT]");
      }
      // The checks run in this order because begin() below needs exactly one member.
      if (action.size() > 1) {
        return IllegalArgument("Malformed action/metadata line " + Line(line_no) +
                               ", expected END_OBJECT but found [FIELD_NAME]");
      }
      item.name = action.begin().key();
      const Json& meta = action.begin().value();
      if (!meta.is_object()) {
        return IllegalArgument("Malformed action/metadata line " + Line(line_no) +
                               ", expected START_OBJECT but found [" + TokenName(meta) + "]");
      }
      // Sized first: the members' views into it must not move.
      tree_texts.resize(meta.size());
      size_t n = 0;
      for (auto it = meta.begin(); it != meta.end(); ++it)
        members.push_back(MemberOf(it.key(), it.value(), &tree_texts[n++]));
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
    // The defaults go in first so that the metadata can override them. A null or empty _index
    // overrides as well, and then counts as missing.
    w.index = defaults.index;
    w.type = defaults.type;
    item.pipeline = defaults.pipeline;
    bool has_id = false;
    for (MetaMember& m : members) {
      const std::string_view key = m.key;
      if (m.container) {
        if (key == "_source" || key == "fields") continue;
        return IllegalArgument("Malformed action/metadata line " + Line(line_no) +
                               ", expected a simple value for field [" + std::string(key) + "] but found [" +
                               TokenName(*m.container) + "]");
      }
      if (key == "_index") {
        w.index = m.text;
      } else if (key == "_type" && !version.Typeless()) {
        // Without types this branch is not taken and _type ends in the unknown-parameter error
        // below.
        w.type = m.text;
        item.typed = true;
      } else if (key == "_id") {
        w.id = m.text;
        has_id = !m.is_null;
      } else if (key == "_version" || key == "version") {
        if (!m.has_number) {
          return IllegalArgument("Malformed action/metadata line " + Line(line_no) + ", version [" +
                                 std::string(m.text) + "] is not a number");
        }
        w.version = m.number;
      } else if (key == "_version_type" || key == "version_type") {
        if (!ParseVersionType(m.text, version, &w.version_type))
          return IllegalArgument("No version type match [" + std::string(m.text) + "]");
      } else if (key == "pipeline" && !version.BeforeFive()) {
        item.pipeline = m.text;
      } else if (key == "_routing" || key == "routing" || key == "_parent" || key == "parent" ||
                 key == "_retry_on_conflict" || key == "retry_on_conflict" ||
                 (!version.SixOrLater() &&
                  (key == "_timestamp" || key == "timestamp" || key == "_ttl" || key == "ttl"))) {
        // Accepted; routing and parents make no difference on one node.
      } else {
        return IllegalArgument("Action/metadata line " + Line(line_no) + " contains an unknown parameter [" +
                               std::string(key) + "]");
      }
    }
    // Problems are collected rather than returned, so one answer lists those of all actions.
    // Reading goes on, which also keeps action and source lines in step.
    if (w.index.empty()) problems.push_back("index is missing");
    if (w.type.empty()) problems.push_back("type is missing");
    // A delete or update needs an id however it came to be empty. An index or create may go
    // without one, or give null, but an explicit "" is refused.
    if ((w.kind == DocumentWrite::Kind::kDelete || w.kind == DocumentWrite::Kind::kUpdate) && w.id.empty()) {
      problems.push_back("id is missing");
    } else if (has_id && w.id.empty()) {
      problems.push_back("if _id is specified it must not be empty");
    }
    if (version.SixOrLater() && w.id.size() > 512) {
      problems.push_back("id is too long, must be no longer than 512 bytes but was: " + std::to_string(w.id.size()));
    }
    // For example, _version -1 with _version_type external gives "illegal version value [-1] for
    // version type [EXTERNAL]".
    if (w.version_type != VersionType::kInternal && w.version < 0) {
      problems.push_back("illegal version value [" + std::to_string(w.version) + "] for version type [" +
                         VersionTypeName(w.version_type) + "]");
    }
    // A delete has no source line; the line after it is read as the next action.
    if (w.kind != DocumentWrite::Kind::kDelete) {
      std::string_view source;
      int got_source = next_line(&source);
      if (got_source <= 0) {
        // The action has no source line: the node drops it (6.x: an error
        // when the body lacks its last newline).
        if (got_source < 0 && version.SixOrLater()) return unterminated;
        break;
      }
      // A bad document leaves its error in w and the loop goes on, so the other items are still
      // carried out.
      PrepareSource(std::string(source), rules, &w, tokens);
    }
    actions->push_back(std::move(item));
  }
  // Also reached when the only action was dropped for want of its source line.
  if (actions->empty()) problems.push_back("no requests added");
  if (!problems.empty()) return ValidationFailed(problems);
  return std::nullopt;
}

void AppendBulkItem(const EsVersion& version, const BulkAction& action, const WriteOutcome& outcome, std::string* out) {
  out->append("{\"");
  // Written without escaping: ParseBulkBody lets through only the four known action names.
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

std::string DocumentWriteBody(const EsVersion& version, const DocumentWrite& write, const WriteOutcome& outcome) {
  // An error has a body of its own; the members of a success are not mixed into it.
  if (outcome.error) return outcome.error->Body();
  std::string out = "{";
  AppendWriteMembers(version, write, outcome, false, &out);
  out.push_back('}');
  return out;
}

}  // namespace testbed::elasticsearch
