// Ingest pipelines (5.0 and later): PUT/GET/DELETE /_ingest/pipeline/{id}
// and running a pipeline over a document before it is indexed. The
// attachment processor exists only with the ingest-attachment plugin.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "testbed/elasticsearch/es_error.h"
#include "testbed/elasticsearch/json_util.h"
#include "testbed/elasticsearch/options.h"

namespace testbed::elasticsearch {

class PipelineStore {
 public:
  explicit PipelineStore(const Options& options);

  // Validates the definition (every processor type must exist) and stores
  // or replaces it.
  MaybeError Put(const std::string& id, const Json& definition);
  // {ID:definition,...} for ids matching `pattern` (comma list, *); false
  // when none matches.
  bool Get(const std::string& pattern, OrderedJson* out);
  MaybeError Delete(const std::string& id);
  void Clear();

  // Runs pipeline `id` over *document; an unknown id is an
  // illegal_argument_exception, a failing processor its error.
  MaybeError Run(const std::string& id, OrderedJson* document) const;

 private:
  struct Processor {
    std::string type;
    Json config;
  };
  struct Pipeline {
    OrderedJson definition;
    std::vector<Processor> processors;
  };
  MaybeError ParseProcessor(const Json& entry, Processor* out) const;
  static MaybeError RunProcessor(const Processor& processor, OrderedJson* document);

  std::set<std::string> processor_types_;
  mutable std::mutex mu_;
  std::map<std::string, Pipeline> pipelines_;
};

// What the attachment processor finds in decoded bytes: content type, the
// text when it is a text file, and its language.
struct AttachmentInfo {
  std::string content_type;
  std::string content;  // empty for binary formats
  std::string language;
};
AttachmentInfo InspectAttachment(const std::string& bytes);

// Standard base64 with or without padding; false on any other character
// (*bad_char set).
bool DecodeBase64(std::string_view text, std::string* out, char* bad_char);

}  // namespace testbed::elasticsearch
