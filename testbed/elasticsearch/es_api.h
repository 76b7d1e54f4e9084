// The Elasticsearch REST endpoints: routes by method and path the way the
// node's router does (a literal segment beats a placeholder), checks query
// parameters from 5.0 on, and answers with the node's bodies and statuses.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "testbed/elasticsearch/es_error.h"
#include "testbed/elasticsearch/faults.h"
#include "testbed/elasticsearch/http.h"
#include "testbed/elasticsearch/ingest.h"
#include "testbed/elasticsearch/options.h"
#include "testbed/elasticsearch/store.h"

namespace testbed::elasticsearch {

class EsApi {
 public:
  // None of the pointers is owned; all must outlive the API.
  EsApi(const Options& options, Store* store, PipelineStore* pipelines, Faults* faults);
  HttpResponse Handle(const HttpRequest& request);

 private:
  struct Call {
    const HttpRequest& request;
    std::map<std::string, std::string> path;  // placeholder values, decoded
    std::vector<std::pair<std::string, std::string>> query;
    // Deprecation warnings for the answer, as handlers find them.
    mutable std::vector<std::string> warnings;
    const std::string* Param(const std::string& name) const;
    std::string Param(const std::string& name, const std::string& fallback) const;
    // The placeholder's value, or `fallback` when the route has none.
    std::string Path(const std::string& name, const std::string& fallback) const;
  };
  using Handler = HttpResponse (EsApi::*)(const Call&);
  struct Route {
    std::vector<std::string> pattern;  // "{name}" or a literal segment
    std::set<std::string> methods;
    Handler handler;
    std::set<std::string> params;  // accepted query parameters
    std::string warning;           // the deprecation warning every answer carries
  };
  void Add(const std::string& methods, const std::string& path, Handler handler, const std::string& params);
  // A route that names a type: gone without types, answered with `warning`
  // (when not empty) while types are deprecated.
  void AddTyped(const std::string& methods, const std::string& path, Handler handler, const std::string& params,
                const std::string& warning);

  HttpResponse Root(const Call& call);
  HttpResponse Bulk(const Call& call);
  HttpResponse IndexDocument(const Call& call);
  HttpResponse CreateDocument(const Call& call);
  HttpResponse UpdateDocument(const Call& call);
  HttpResponse GetDocument(const Call& call);
  HttpResponse DeleteDocument(const Call& call);
  HttpResponse CreateIndex(const Call& call);
  HttpResponse IndexExists(const Call& call);
  HttpResponse DeleteIndex(const Call& call);
  HttpResponse GetIndex(const Call& call);
  HttpResponse PutMapping(const Call& call);
  HttpResponse GetMapping(const Call& call);
  HttpResponse PutPipeline(const Call& call);
  HttpResponse GetPipeline(const Call& call);
  HttpResponse DeletePipeline(const Call& call);
  HttpResponse Count(const Call& call);
  HttpResponse Search(const Call& call);
  HttpResponse Refresh(const Call& call);
  HttpResponse CatIndices(const Call& call);
  HttpResponse ClusterHealth(const Call& call);

  // What _count and _search read alike: the indices (all by default), the
  // types (the path's or ?type=, else all) and the body, null or an object.
  struct SearchCall {
    std::string index;
    std::string type;
    Json body;
  };
  static MaybeError ReadSearchCall(const Call& call, SearchCall* out);

  // Shared by the document write endpoints.
  HttpResponse WriteOne(const Call& call, DocumentWrite::Kind kind, bool id_required);
  // Runs the item's pipeline over its source (5.0 and later).
  void RunPipeline(const std::string& pipeline, DocumentWrite* write);
  MaybeError CheckRefresh(const Call& call);
  // The value of a Warning header: 299, the node's product, version and
  // build, and the quoted message.
  std::string WarningHeader(const std::string& message) const;
  // hits.total: a number before 7.0 (or with rest_total_hits_as_int), then
  // {"value":N,"relation":"eq"|"gte"}; `body` is the search body or null.
  std::string TotalHits(const Call& call, const Json& body, size_t total) const;
  // Whether mappings in this call are wrapped in type names: always before
  // 7.0, never without types, and on 7.x when include_type_name=true (whose
  // use is deprecated in `what` requests).
  bool TypedMappings(const Call& call, const char* what) const;

  const Options& options_;
  Store* store_;
  PipelineStore* pipelines_;
  Faults* faults_;
  std::vector<Route> routes_;
};

}  // namespace testbed::elasticsearch
