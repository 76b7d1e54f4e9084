/*
 * Builds Elasticsearch-style error objects and renders them as the JSON answer body. The named
 * constructors go through MakeError for status, type and reason, and some then add index details
 * to extra. Body wraps the output of ToJson in an envelope with a root_cause list and the status.
 * Insertion order is output order here, so the sequence of assignments is part of the result.
 */
#include "testbed/elasticsearch/es_error.h"

namespace testbed::elasticsearch {

OrderedJson EsError::ToJson() const {
  OrderedJson out = OrderedJson::object();
  out["type"] = type;
  out["reason"] = reason;
  // A key in extra that equals type or reason replaces that value but keeps its earlier place.
  for (auto it = extra.begin(); it != extra.end(); ++it) out[it.key()] = it.value();
  if (!caused_by.is_null()) out["caused_by"] = caused_by;
  return out;
}

std::string EsError::Body() const {
  // Without a root cause of its own, the error is its own root cause.
  OrderedJson self = OrderedJson::object();
  // This copy leaves out caused_by, so inside root_cause the error shows type, reason and extra,
  // while the outer object still carries the cause.
  self["type"] = type;
  self["reason"] = reason;
  for (auto it = extra.begin(); it != extra.end(); ++it) self[it.key()] = it.value();
  OrderedJson error = OrderedJson::object();
  error["root_cause"] = OrderedJson::array({root_cause.is_null() ? self : root_cause});
  OrderedJson whole = ToJson();
  // root_cause was inserted first, so it stays ahead of the members copied here.
  for (auto it = whole.begin(); it != whole.end(); ++it) error[it.key()] = it.value();
  OrderedJson body = OrderedJson::object();
  body["error"] = std::move(error);
  body["status"] = status;
  return Dump(body);
}

EsError MakeError(int status, std::string type, std::string reason) {
  EsError e;
  e.status = status;
  e.type = std::move(type);
  e.reason = std::move(reason);
  return e;
}

EsError IllegalArgument(std::string reason) { return MakeError(400, "illegal_argument_exception", std::move(reason)); }

EsError IndexNotFound(const std::string& index) {
  EsError e = MakeError(404, "index_not_found_exception", "no such index");
  e.extra["resource.type"] = "index_or_alias";
  e.extra["resource.id"] = index;
  e.extra["index_uuid"] = "_na_";
  e.extra["index"] = index;
  return e;
}

EsError IndexAlreadyExists(const std::string& index, const std::string& uuid, int major_version) {
  // The shape depends on the version: 6 and up uses the resource_ type, 5 the index_ type with the
  // same text, and below 5 the bare text without index_uuid.
  if (major_version >= 6) {
    EsError e =
        MakeError(400, "resource_already_exists_exception", "index [" + index + "/" + uuid + "] already exists");
    e.extra["index_uuid"] = uuid;
    e.extra["index"] = index;
    return e;
  }
  if (major_version < 5) {
    EsError e = MakeError(400, "index_already_exists_exception", "already exists");
    e.extra["index"] = index;
    return e;
  }
  EsError e = MakeError(400, "index_already_exists_exception", "index [" + index + "/" + uuid + "] already exists");
  e.extra["index_uuid"] = uuid;
  e.extra["index"] = index;
  return e;
}

EsError InvalidIndexName(const std::string& index, const std::string& why) {
  EsError e = MakeError(400, "invalid_index_name_exception", "Invalid index name [" + index + "], " + why);
  e.extra["index_uuid"] = "_na_";
  e.extra["index"] = index;
  return e;
}

EsError MapperParsing(std::string reason) { return MakeError(400, "mapper_parsing_exception", std::move(reason)); }
EsError ParseException(std::string reason) { return MakeError(400, "parse_exception", std::move(reason)); }
EsError JsonParse(std::string reason) { return MakeError(400, "json_parse_exception", std::move(reason)); }

EsError ValidationFailed(const std::vector<std::string>& problems) {
  std::string reason = "Validation Failed: ";
  // Numbering starts at 1 and nothing follows the semicolon: problems a and b give "Validation
  // Failed: 1: a;2: b;". An empty list leaves just the prefix.
  for (size_t i = 0; i < problems.size(); ++i) reason += std::to_string(i + 1) + ": " + problems[i] + ";";
  return MakeError(400, "action_request_validation_exception", reason);
}

}  // namespace testbed::elasticsearch
