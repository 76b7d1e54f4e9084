// The bulk API's NDJSON body and the answers of document writes. Each line
// is parsed once; a malformed action line fails the whole request, a bad
// document fails only its item.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "testbed/elasticsearch/es_error.h"
#include "testbed/elasticsearch/options.h"
#include "testbed/elasticsearch/store.h"

namespace testbed::elasticsearch {

struct BulkDefaults {
  std::string index;     // from /{index}/_bulk
  std::string type;      // from /{index}/{type}/_bulk or ?type=
  std::string pipeline;  // ?pipeline=
};

struct BulkAction {
  std::string name;      // "index", "create", "delete" or "update"
  std::string pipeline;  // empty: none
  bool typed = false;    // the action line named a _type
  DocumentWrite write;
};

// Parses the body. An error here is the answer to the whole request. The
// documents' tapes keep their tokens in *tokens, one allocation for the
// whole body: it must be kept, unchanged, for as long as *actions is used.
MaybeError ParseBulkBody(const std::string& body, const BulkDefaults& defaults, const MappingRules& rules,
                         std::vector<JsonToken>* tokens, std::vector<BulkAction>* actions);

// Appends {"<action>":{...}} for one item, as the node's version writes it.
void AppendBulkItem(const EsVersion& version, const BulkAction& action, const WriteOutcome& outcome, std::string* out);

// The answer body of the single-document index, create and delete APIs.
std::string DocumentWriteBody(const EsVersion& version, const DocumentWrite& write, const WriteOutcome& outcome);

// Parses and checks one document source for an index or create; the
// problem, if any, is left in write->error for its item. The tape's tokens
// go to *pool when given (see JsonTape::ScanInto), else to the tape.
void PrepareSource(std::string source, const MappingRules& rules, DocumentWrite* write,
                   std::vector<JsonToken>* pool = nullptr);

// "internal", "external", ... (false for an unknown name).
bool ParseVersionType(std::string_view text, const EsVersion& version, VersionType* out);

}  // namespace testbed::elasticsearch
