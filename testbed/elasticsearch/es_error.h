// The real node's error objects and the answers that carry them:
// {"error":{"root_cause":[...],"type":T,"reason":R,...},"status":N}.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "testbed/elasticsearch/json_util.h"

namespace testbed::elasticsearch {

struct EsError {
  int status = 500;
  std::string type;
  std::string reason;
  // Further members in the order the node writes them (index_uuid, index,
  // header, line, col, ...).
  OrderedJson extra = OrderedJson::object();
  // The cause as its own error object (type, reason, ...), or null.
  OrderedJson caused_by;
  // The innermost error when it differs from this one (null: this one).
  OrderedJson root_cause;

  // {"type":..,"reason":..,extra..,"caused_by":..}
  OrderedJson ToJson() const;
  // The whole answer body.
  std::string Body() const;
};

using MaybeError = std::optional<EsError>;

EsError MakeError(int status, std::string type, std::string reason);
EsError IllegalArgument(std::string reason);
EsError IndexNotFound(const std::string& index);
EsError IndexAlreadyExists(const std::string& index, const std::string& uuid, int major_version);
EsError InvalidIndexName(const std::string& index, const std::string& why);
EsError MapperParsing(std::string reason);
EsError ParseException(std::string reason);
EsError JsonParse(std::string reason);
EsError ValidationFailed(const std::vector<std::string>& problems);

}  // namespace testbed::elasticsearch
