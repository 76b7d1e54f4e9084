// Everything one request goes through: the /_testbed/ endpoints, the
// request log, delays and canned answers, authentication, and then
// the Elasticsearch API.
#pragma once

#include <cstdint>
#include <string>

#include "testbed/elasticsearch/es_api.h"
#include "testbed/elasticsearch/faults.h"
#include "testbed/elasticsearch/ingest.h"
#include "testbed/elasticsearch/options.h"
#include "testbed/elasticsearch/security.h"
#include "testbed/elasticsearch/server.h"
#include "testbed/elasticsearch/store.h"

namespace testbed::elasticsearch {

class Service : public RequestHandler {
 public:
  explicit Service(const Options& options);
  // The server whose listening the refuse switch controls; set before the
  // first request.
  void SetServer(Server* server) { server_ = server; }

  HttpResponse Handle(const HttpRequest& request, uint64_t connection_id) override;

 private:
  HttpResponse Testbed(const HttpRequest& request, uint64_t connection_id);
  // The answer of an authenticated request.
  HttpResponse Answer(const HttpRequest& request);
  std::optional<HttpResponse> CheckContentType(const HttpRequest& request) const;

  const Options& options_;
  Store store_;
  PipelineStore pipelines_;
  Faults faults_;
  RequestLog log_;
  Security security_;
  EsApi api_;
  Server* server_ = nullptr;
};

}  // namespace testbed::elasticsearch
