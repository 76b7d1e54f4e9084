/*
 * Keeps ingest pipelines by id and runs their processors over JSON documents, and works out what
 * kind of file a decoded attachment is. A definition is checked processor by processor before it
 * is stored, so running a pipeline can rely on the required settings being there. A run takes a
 * copy of the processor list under the mutex and then changes the document in place, one processor
 * after another, until the first error. The attachment processor reads a base64 field, decodes it,
 * inspects the bytes and writes an object with the findings back into the document. The mutex
 * guards the pipeline map; the set of known processor types is filled in the constructor and only
 * read afterwards.
 */
#include "testbed/elasticsearch/ingest.h"

#include <cstdio>

#include "common/base64.h"
#include "testbed/elasticsearch/json_util.h"
#include "testbed/elasticsearch/names.h"

namespace testbed::elasticsearch {
namespace {

// Builds the error for a bad processor definition: a parse exception whose "header" names the
// processor type and, when `property` is not empty, the setting at fault.
EsError ProcessorError(const std::string& type, const std::string& reason, const std::string& property = "") {
  EsError e = ParseException(reason);
  // nlohmann turns a list of string-keyed pairs into an object, so this is {"processor_type":
  // type} and the next line can add a key to it.
  e.extra["header"] = {{"processor_type", type}};
  if (!property.empty()) e.extra["header"]["property_name"] = property;
  return e;
}

// The counterpart of ProcessorError for failures while a document is processed: an illegal
// argument instead of a parse exception, with the same kind of header.
EsError RunFailure(const std::string& type, const std::string& reason) {
  EsError e = IllegalArgument(reason);
  e.extra["header"] = {{"processor_type", type}};
  return e;
}

// Follows a dotted path through nested objects; arrays are not entered, so "a.b" over
// {"a":[{"b":1}]} gives null. A field that holds JSON null is found, which callers must tell apart
// from a null pointer. The result points into *doc and must not be used after fields are added or
// removed there.
OrderedJson* FindField(OrderedJson* doc, const std::string& path) {
  OrderedJson* at = doc;
  for (const std::string& part : SplitDots(path)) {
    if (!at->is_object()) return nullptr;
    auto it = at->find(part);
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  return at;
}

// Creates objects on the way; false when a non-object is in the way.
bool SetField(OrderedJson* doc, const std::string& path, OrderedJson value) {
  std::vector<std::string> parts = SplitDots(path);
  OrderedJson* at = doc;
  // Stops one part short: the parts before the last are parents to descend through, and the last
  // is the key to assign.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (!at->is_object()) return false;
    OrderedJson& next = (*at)[parts[i]];
    // Covers both a key that operator[] has just created and one that was null before: {"a":null}
    // with path "a.b" becomes {"a":{"b":...}}. Below a new object nothing can be in the way, so a
    // false result leaves the document as it was.
    if (next.is_null()) next = OrderedJson::object();
    at = &next;
  }
  if (!at->is_object()) return false;
  (*at)[parts.back()] = std::move(value);
  return true;
}

// Erases the last part of the path and keeps its parents, even when they end up empty. The
// contains() checks come before operator[] so that a failed removal does not create the keys it
// looks for.
bool RemoveField(OrderedJson* doc, const std::string& path) {
  std::vector<std::string> parts = SplitDots(path);
  OrderedJson* at = doc;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (!at->is_object() || !at->contains(parts[i])) return false;
    at = &(*at)[parts[i]];
  }
  if (!at->is_object() || !at->contains(parts.back())) return false;
  at->erase(parts.back());
  return true;
}

// A setting of another kind than string counts as absent and gives the fallback.
std::string StringConfig(const Json& config, const char* key, const std::string& fallback) {
  auto it = config.find(key);
  if (it == config.end() || !it->is_string()) return fallback;
  return it->get<std::string>();
}

// Accepts true and false as JSON booleans or as strings. A string other than "true" means false,
// while a number or another kind gives the fallback.
bool BoolConfig(const Json& config, const char* key, bool fallback) {
  auto it = config.find(key);
  if (it == config.end()) return fallback;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_string()) return it->get<std::string>() == "true";
  return fallback;
}

// compare() clips the range to the length of `s`, so an input shorter than the prefix just
// compares unequal.
bool StartsWith(const std::string& s, std::string_view prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

}  // namespace

// On failure *out is emptied and *bad_char gets the character at the offset where the decoder
// stopped. On success *bad_char is left alone.
bool DecodeBase64(std::string_view text, std::string* out, char* bad_char) {
  size_t stop = 0;
  common::Result<std::string> bytes = common::Base64Decode(text, {.padding = common::Base64Padding::kLoose}, &stop);
  if (!bytes.ok()) {
    out->clear();
    *bad_char = text[stop];
    return false;
  }
  *out = std::move(bytes).value();
  return true;
}

// Tries the leading signature bytes of the binary formats first and falls back to text detection.
// Content and language are filled only for text; for the other types they stay empty.
AttachmentInfo InspectAttachment(const std::string& bytes) {
  AttachmentInfo info;
  if (StartsWith(bytes, "%PDF-")) {
    info.content_type = "application/pdf";
  } else if (StartsWith(bytes, "\x89PNG")) {
    info.content_type = "image/png";
  } else if (StartsWith(bytes, "\xFF\xD8\xFF")) {
    info.content_type = "image/jpeg";
  } else if (StartsWith(bytes, "GIF8")) {
    info.content_type = "image/gif";
  } else if (StartsWith(bytes, "PK\x03\x04")) {
    info.content_type = "application/zip";
  } else if (StartsWith(bytes, "{\\rtf")) {
    info.content_type = "application/rtf";
  } else if (bytes.empty()) {
    // Has to come before the text test, which an empty input would pass as plain ASCII.
    info.content_type = "application/octet-stream";
  } else if (bytes.find('\0') == std::string::npos && IsValidUtf8(bytes)) {
    // Pure ASCII is reported as ISO-8859-1, and one byte of 0x80 or more switches the charset to
    // UTF-8.
    bool ascii = true;
    for (unsigned char c : bytes) ascii = ascii && c < 0x80;
    // Only the first 512 bytes are searched for an HTML marker. The lowercasing works on this
    // copy, so the extracted text keeps its case.
    std::string head = bytes.substr(0, 512);
    for (auto& c : head) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    bool html = head.find("<html") != std::string::npos || head.find("<!doctype html") != std::string::npos;
    info.content_type =
        std::string(html ? "text/html" : "text/plain") + "; charset=" + (ascii ? "ISO-8859-1" : "UTF-8");
    if (html) {
      // Text outside the tags.
      bool in_tag = false;
      // Drops everything from "<" to the next ">": "<p>Hi</p>" leaves "Hi". Entities such as
      // "&amp;" are copied as they stand.
      for (char c : bytes) {
        if (c == '<')
          in_tag = true;
        else if (c == '>')
          in_tag = false;
        else if (!in_tag)
          info.content.push_back(c);
      }
    } else {
      info.content = bytes;
    }
    info.language = "en";
  } else {
    info.content_type = "application/octet-stream";
  }
  return info;
}

PipelineStore::PipelineStore(const Options& options) {
  // Before 5.0 the set stays empty, so ParseProcessor turns down any processor as an unknown type.
  if (options.version.BeforeFive()) return;
  processor_types_ = {
      "append", "convert", "date",     "date_index_name", "dot_expander", "fail",   "foreach", "grok", "gsub",
      "join",   "json",    "kv",       "lowercase",       "remove",       "rename", "script",  "set",  "sort",
      "split",  "trim",    "uppercase"};
  // Attachment is known either through the plugin or because the version brings it along; without
  // one of them a pipeline using it is refused by Put.
  if (options.plugins.count("ingest-attachment") || options.version.BuiltInAttachment()) {
    processor_types_.insert("attachment");
  }
}

// Checks one {"type": {settings}} entry and splits it into type and config. Callers use *out only
// when no error comes back, since it is already filled when the required settings are checked.
MaybeError PipelineStore::ParseProcessor(const Json& entry, Processor* out) const {
  if (!entry.is_object() || entry.size() != 1)
    return ParseException("[processors] each processor must be an object with one type");
  auto it = entry.begin();
  if (!processor_types_.count(it.key())) {
    return ProcessorError(it.key(), "No processor type exists with name [" + it.key() + "]");
  }
  if (!it.value().is_object()) return ProcessorError(it.key(), "[" + it.key() + "] processor config must be an object");
  out->type = it.key();
  out->config = it.value();
  static const std::set<std::string> kNeedField = {"attachment", "convert", "date",  "gsub",   "join",   "lowercase",
                                                   "uppercase",  "trim",    "split", "remove", "rename", "set",
                                                   "append",     "sort",    "json",  "kv"};
  // These checks only ask whether a setting is present, not what kind of value it has.
  // RunProcessor relies on them, for example when it reads "value" of a set processor without
  // looking for it first.
  if (kNeedField.count(out->type) && !out->config.contains("field")) {
    return ProcessorError(out->type, "[field] required property is missing", "field");
  }
  if (out->type == "rename" && !out->config.contains("target_field")) {
    return ProcessorError(out->type, "[target_field] required property is missing", "target_field");
  }
  if ((out->type == "set" || out->type == "append") && !out->config.contains("value")) {
    return ProcessorError(out->type, "[value] required property is missing", "value");
  }
  if (out->type == "fail" && !out->config.contains("message")) {
    return ProcessorError(out->type, "[message] required property is missing", "message");
  }
  return std::nullopt;
}

// Builds the whole pipeline in a local object and stores it as the last step, so a definition with
// an error leaves an earlier pipeline of the same id in place.
MaybeError PipelineStore::Put(const std::string& id, const Json& definition) {
  if (!definition.is_object()) return ParseException("pipeline definition must be an object");
  auto processors = definition.find("processors");
  if (processors == definition.end()) return ParseException("[processors] required property is missing");
  if (!processors->is_array())
    return ParseException("[processors] property isn't a list, but of type [" + TokenName(*processors) + "]");
  Pipeline pipeline;
  for (const Json& entry : *processors) {
    Processor p;
    MaybeError e = ParseProcessor(entry, &p);
    if (e) return e;
    pipeline.processors.push_back(std::move(p));
  }
  auto on_failure = definition.find("on_failure");
  if (on_failure != definition.end() && on_failure->is_array()) {
    for (const Json& entry : *on_failure) {
      Processor p;
      MaybeError e = ParseProcessor(entry, &p);
      if (e) return e;
    }
  }
  // Json and OrderedJson are different types, so the definition is converted through its text.
  // Json has sorted the keys by then, and that is the order Get shows.
  pipeline.definition = OrderedJson::parse(Dump(definition), nullptr, false);
  // Taken only for the assignment; parsing needs no lock because it touches no shared map.
  std::lock_guard<std::mutex> lock(mu_);
  pipelines_[id] = std::move(pipeline);
  return std::nullopt;
}

// *out is reset to an empty object first, so it holds no older entries even when the result is
// false.
bool PipelineStore::Get(const std::string& pattern, OrderedJson* out) {
  std::lock_guard<std::mutex> lock(mu_);
  *out = OrderedJson::object();
  std::vector<std::string> parts = SplitCommas(pattern);
  for (const auto& [id, pipeline] : pipelines_) {
    // With no parts to compare, every pipeline matches. Otherwise one matching part is enough.
    bool match = parts.empty();
    for (const auto& p : parts) match = match || WildcardMatch(p, id);
    if (match) (*out)[id] = pipeline.definition;
  }
  return !out->empty();
}

// Takes one exact id; unlike Get it expands no wildcards.
MaybeError PipelineStore::Delete(const std::string& id) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!pipelines_.erase(id)) {
    return MakeError(404, "resource_not_found_exception", "pipeline [" + id + "] is missing");
  }
  return std::nullopt;
}

void PipelineStore::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  pipelines_.clear();
}

// Processors run in stored order on the same document. When one fails, the changes of those before
// it stay in *document, so the caller should drop the document on error.
MaybeError PipelineStore::Run(const std::string& id, OrderedJson* document) const {
  std::vector<Processor> processors;
  {
    // The list is copied so that the lock is not held while processors run. A Put or Delete in the
    // meantime affects later runs, not this one.
    std::lock_guard<std::mutex> lock(mu_);
    auto it = pipelines_.find(id);
    if (it == pipelines_.end()) return IllegalArgument("pipeline with id [" + id + "] does not exist");
    processors = it->second.processors;
  }
  for (const Processor& p : processors) {
    MaybeError e = RunProcessor(p, document);
    if (e) return e;
  }
  return std::nullopt;
}

// Static, so a processor sees only its own config and the document, not the store.
MaybeError PipelineStore::RunProcessor(const Processor& p, OrderedJson* doc) {
  const std::string field = StringConfig(p.config, "field", "");
  bool ignore_missing = BoolConfig(p.config, "ignore_missing", false);
  // The common answer for an absent field: success without a change when ignore_missing is set,
  // otherwise an error naming the field.
  auto missing = [&]() -> MaybeError {
    if (ignore_missing) return std::nullopt;
    return RunFailure(p.type, "field [" + field + "] not present as part of path [" + field + "]");
  };
  if (p.type == "attachment") {
    OrderedJson* value = FindField(doc, field);
    if (!value || value->is_null()) return missing();
    if (!value->is_string()) {
      // TokenName takes a Json, so the ordered value is converted through its text first.
      return RunFailure(p.type, "field [" + field + "] of type [" +
                                    TokenName(Json::parse(Dump(*value), nullptr, false)) +
                                    "] cannot be cast to [java.lang.String]");
    }
    std::string bytes;
    char bad = 0;
    if (!DecodeBase64(value->get<std::string>(), &bytes, &bad)) {
      char hex[8];
      // The cast to unsigned char keeps a byte such as 0xE9 from being sign-extended to ffffffe9,
      // which would not fit in the buffer with its terminator. A "!" is reported as 21.
      snprintf(hex, sizeof hex, "%x", static_cast<unsigned char>(bad));
      return RunFailure(p.type, std::string("Illegal base64 character ") + hex);
    }
    AttachmentInfo info = InspectAttachment(bytes);
    long indexed_chars = 100000;
    auto ic = p.config.find("indexed_chars");
    if (ic != p.config.end() && ic->is_number_integer()) indexed_chars = ic->get<long>();
    std::string content = info.content;
    // A negative limit switches the cut off. The sign is tested first because the cast would turn
    // -1 into a huge number.
    if (indexed_chars >= 0 && content.size() > static_cast<size_t>(indexed_chars)) content.resize(indexed_chars);
    // Taken after the cut but before trimming: "  hi\n" gives the content "hi" and a
    // content_length of 5.
    size_t content_length = content.size();
    // The extracted text is trimmed, as the node does.
    size_t b = content.find_first_not_of(" \t\r\n");
    size_t e = content.find_last_not_of(" \t\r\n");
    // All-blank text has no first non-blank character, and becomes empty instead of going through
    // substr with npos.
    content = b == std::string::npos ? "" : content.substr(b, e - b + 1);
    std::set<std::string> properties = {"content", "title",        "author",         "keywords",
                                        "date",    "content_type", "content_length", "language"};
    auto props = p.config.find("properties");
    if (props != p.config.end() && props->is_array()) {
      // A configured list replaces the default set rather than adding to it; an empty list
      // therefore yields an empty attachment object.
      properties.clear();
      for (const auto& prop : *props) {
        if (prop.is_string()) properties.insert(prop.get<std::string>());
      }
    }
    OrderedJson attachment = OrderedJson::object();
    if (properties.count("content") && !content.empty()) attachment["content"] = content;
    if (properties.count("language") && !info.language.empty()) attachment["language"] = info.language;
    if (properties.count("content_type")) attachment["content_type"] = info.content_type;
    if (properties.count("content_length") && !bytes.empty()) attachment["content_length"] = content_length;
    if (!SetField(doc, StringConfig(p.config, "target_field", "attachment"), std::move(attachment))) {
      return RunFailure(p.type, "cannot set [" + StringConfig(p.config, "target_field", "attachment") + "]");
    }
    return std::nullopt;
  }
  if (p.type == "set") {
    OrderedJson value = OrderedJson::parse(Dump(p.config["value"]), nullptr, false);
    // With override set to false an existing field wins, even one that holds null, because
    // FindField returns a pointer for it.
    if (!BoolConfig(p.config, "override", true) && FindField(doc, field)) return std::nullopt;
    if (!SetField(doc, field, value)) return RunFailure(p.type, "cannot set [" + field + "]");
    return std::nullopt;
  }
  if (p.type == "remove") {
    if (!RemoveField(doc, field)) return missing();
    return std::nullopt;
  }
  if (p.type == "rename") {
    OrderedJson* value = FindField(doc, field);
    if (!value) return missing();
    // The value has to be copied before RemoveField, which destroys what `value` points to.
    OrderedJson copy = *value;
    RemoveField(doc, field);
    SetField(doc, StringConfig(p.config, "target_field", ""), std::move(copy));
    return std::nullopt;
  }
  if (p.type == "lowercase" || p.type == "uppercase" || p.type == "trim") {
    OrderedJson* value = FindField(doc, field);
    if (!value) return missing();
    if (!value->is_string()) {
      return RunFailure(p.type, "field [" + field + "] of type [" + std::string(value->type_name()) +
                                    "] cannot be cast to [java.lang.String]");
    }
    // Works on a copy and writes it back at the end. Case conversion goes byte by byte through
    // tolower and toupper, whose argument must be in the unsigned char range.
    std::string s = value->get<std::string>();
    if (p.type == "trim") {
      size_t b = s.find_first_not_of(" \t\r\n");
      size_t e = s.find_last_not_of(" \t\r\n");
      s = b == std::string::npos ? "" : s.substr(b, e - b + 1);
    } else {
      for (auto& c : s)
        c = static_cast<char>(p.type == "lowercase" ? tolower(static_cast<unsigned char>(c))
                                                    : toupper(static_cast<unsigned char>(c)));
    }
    *value = s;
    return std::nullopt;
  }
  if (p.type == "fail") {
    // Ends the run with the configured message as a 500, since Run stops at the first error it
    // gets.
    EsError e = MakeError(500, "exception", StringConfig(p.config, "message", "fail"));
    e.extra["header"] = {{"processor_type", "fail"}};
    return e;
  }
  // The other built-in processors are accepted and do nothing here.
  return std::nullopt;
}

}  // namespace testbed::elasticsearch
