/*
 * Answers the HTTP requests of a single-node Elasticsearch or OpenSearch server in the manner of a
 * chosen version. The constructor fills a route table for that version; Handle decodes the path,
 * picks the most literal route, checks the query parameters and calls the route's handler.
 * Handlers read their Call, work on the shared store and pipelines, and build JSON whose members
 * differ by version. Document writes pass through preparation, the optional pipeline and then the
 * store. Handlers leave deprecation notes in the Call, and Handle turns them into headers once the
 * handler has returned.
 */
#include "testbed/elasticsearch/es_api.h"

#include <chrono>
#include <cstdio>

#include "testbed/elasticsearch/bulk.h"
#include "testbed/elasticsearch/names.h"
#include "testbed/elasticsearch/query.h"

namespace testbed::elasticsearch {
namespace {

// Add allows these on every route, besides the route's own list.
const char kGlobalParams[] = "pretty,human,error_trace,filter_path,source,source_content_type";
const char kWriteParams[] =
    "version,version_type,op_type,pipeline,refresh,routing,parent,timeout,ttl,timestamp,consistency,"
    "wait_for_active_shards";

HttpResponse ErrorResponse(const EsError& e) { return JsonResponse(e.status, e.Body()); }
HttpResponse JsonAnswer(int status, const OrderedJson& body) { return JsonResponse(status, Dump(body)); }
HttpResponse Acknowledged() { return JsonResponse(200, "{\"acknowledged\":true}"); }

// Parses a request body; an empty one gives null.
MaybeError BodyJson(const HttpRequest& request, Json* out) {
  // Null, rather than an error, lets each handler decide whether a missing body is acceptable:
  // CreateIndex passes it on, PutMapping and PutPipeline refuse it.
  if (request.body.find_first_not_of(" \t\r\n") == std::string::npos) {
    *out = Json();
    return std::nullopt;
  }
  std::string error;
  if (!ParseJson(request.body, out, &error)) return JsonParse(error);
  return std::nullopt;
}

// One decimal from a kilobyte up: 1023 gives "1023b" and 1536 gives "1.5kb". The unit is chosen
// before rounding, so 1048575 gives "1024.0kb".
std::string ByteSize(size_t bytes) {
  char buf[32];
  if (bytes < 1024) {
    snprintf(buf, sizeof buf, "%zub", bytes);
  } else if (bytes < 1024 * 1024) {
    snprintf(buf, sizeof buf, "%.1fkb", bytes / 1024.0);
  } else if (bytes < 1024ull * 1024 * 1024) {
    snprintf(buf, sizeof buf, "%.1fmb", bytes / (1024.0 * 1024));
  } else {
    snprintf(buf, sizeof buf, "%.1fgb", bytes / (1024.0 * 1024 * 1024));
  }
  return buf;
}

// What Root and WarningHeader tell about a release. The pointers are to string literals, so the
// struct can be copied freely. wire and index are null together before 6.0.
struct VersionFacts {
  const char* build_hash;
  const char* build_date;
  const char* lucene;
  const char* wire;   // minimum_wire_compatibility_version (6.0 and later)
  const char* index;  // minimum_index_compatibility_version
};

VersionFacts FactsFor(const EsVersion& v) {
  // OpenSearch is tested first, by its own release number, so the tests below deal with
  // Elasticsearch versions only.
  if (v.opensearch) {
    // The compatibility versions are those of the Elasticsearch 7.10 it forked from.
    if (v.release_major == 1) return {"0000000", "2024-08-13T00:00:00.000000Z", "8.10.1", "6.8.0", "6.0.0-beta1"};
    return {"0000000", "2023-10-13T00:00:00.000000Z", "9.7.0", "7.10.0", "7.0.0"};
  }
  // Exact releases come before the fallbacks by major version. A 7.x other than 7.17.22, for
  // example, gets the values of the line for major 7, and majors above 7 get those of the last
  // line.
  if (v.number == "2.4.1")
    return {"c67dc32e24162035d18d6fe1e952c4cbcbe79d16", "2016-09-27T18:57:55Z", "5.5.2", nullptr, nullptr};
  if (v.number == "5.6.16") return {"3a740d1", "2019-03-13T15:33:36.565Z", "6.6.1", nullptr, nullptr};
  if (v.number == "6.8.23") return {"4f67856", "2022-01-06T21:30:50.087716Z", "7.7.3", "5.6.0", "5.0.0"};
  if (v.number == "7.17.22")
    return {"38e9ca2e81304a821c50862dafab089ca863944b", "2024-06-06T07:35:17.876121680Z", "8.11.3", "6.8.0",
            "6.0.0-beta1"};
  if (v.number == "8.15.0")
    return {"1a77947f34deddb41af25e6f0ddb8e830159c179", "2024-08-05T10:05:34.233336849Z", "9.11.1", "7.17.0", "7.0.0"};
  if (v.major <= 2)
    return {"0000000000000000000000000000000000000000", "2016-01-01T00:00:00Z", "5.5.2", nullptr, nullptr};
  if (v.major == 5) return {"0000000", "2018-01-01T00:00:00.000Z", "6.6.1", nullptr, nullptr};
  if (v.major == 6) return {"0000000", "2021-01-01T00:00:00.000000Z", "7.7.3", "5.6.0", "5.0.0"};
  if (v.major == 7) return {"0000000", "2022-01-01T00:00:00.000000000Z", "8.11.1", "6.8.0", "6.0.0-beta1"};
  return {"0000000", "2024-01-01T00:00:00.000000000Z", "9.11.1", "7.17.0", "7.0.0"};
}

}  // namespace

// Builds the value of a Warning header: the code 299, then product, version and build hash joined
// by dashes, then the message in quotes. The hash is the one Root reports.
std::string EsApi::WarningHeader(const std::string& message) const {
  const EsVersion& v = options_.version;
  return "299 " + std::string(v.Product()) + "-" + v.number + "-" + FactsFor(v).build_hash + " \"" + message + "\"";
}

// Tells whether mappings in this request are keyed by type. Before 7.0 they are, and without types
// they are not; in between include_type_name decides, and its absence means no. When the parameter
// is given this also adds a deprecation warning, so a handler should call it once per request and
// keep the result.
bool EsApi::TypedMappings(const Call& call, const char* what) const {
  const EsVersion& v = options_.version;
  if (!v.SevenOrLater()) return true;
  const std::string* include = call.Param("include_type_name");
  if (v.Typeless() || !include) return false;
  call.warnings.push_back("[types removal] Using include_type_name in " + std::string(what) +
                          " requests is deprecated. The parameter will be removed in the next major version.");
  // A bare ?include_type_name, with no value, counts as true.
  return *include == "true" || include->empty();
}

// Null means the parameter was not given, which differs from one given with no value. If a name is
// repeated, the first entry wins. The pointer is into `query` and lasts as long as that is
// unchanged.
const std::string* EsApi::Call::Param(const std::string& name) const {
  for (const auto& [k, v] : query) {
    if (k == name) return &v;
  }
  return nullptr;
}

// The fallback stands in for an absent parameter only; an empty value is returned as it is.
std::string EsApi::Call::Param(const std::string& name, const std::string& fallback) const {
  const std::string* v = Param(name);
  return v ? *v : fallback;
}

// The fallback serves handlers shared by several routes, some of which lack the placeholder, such
// as /_search and /{index}/_search.
std::string EsApi::Call::Path(const std::string& name, const std::string& fallback) const {
  auto it = path.find(name);
  return it == path.end() ? fallback : it->second;
}

// Shared by Search and Count. After success the body is either null or an object, so the callers
// need only test is_object. A type in the path wins over ?type=.
MaybeError EsApi::ReadSearchCall(const Call& call, SearchCall* out) {
  out->index = call.Path("index", "_all");
  out->type = call.Path("type", call.Param("type", ""));
  MaybeError e = BodyJson(call.request, &out->body);
  if (e) return e;
  if (!out->body.is_null() && !out->body.is_object())
    return MakeError(400, "parsing_exception", "Expected [START_OBJECT] but found [" + TokenName(out->body) + "]");
  return std::nullopt;
}

// Builds the route table once, from the version. Order matters little, since Handle ranks patterns
// by how literal they are; among equally literal ones the first that takes the method is used. The
// store, pipelines and faults are used while requests are handled and must stay valid that long.
EsApi::EsApi(const Options& options, Store* store, PipelineStore* pipelines, Faults* faults)
    : options_(options), store_(store), pipelines_(pipelines), faults_(faults) {
  const EsVersion& v = options.version;
  const bool five = !v.BeforeFive();
  const bool six = v.SixOrLater();
  const bool seven = v.SevenOrLater();
  // Without types the ?type= parameter is unknown like any other.
  const std::string type_param = v.Typeless() ? "" : ",type";
  // These lists decide what gets past Handle's check from 5.0 on: a name that is not on the
  // route's list is refused before the handler runs. A new parameter therefore has to be added
  // here as well as read in its handler.
  const std::string search_params =
      "size,from,q,sort,_source,_source_include,_source_includes,_source_exclude,_source_excludes,timeout,"
      "routing,preference,search_type,request_cache,track_total_hits,ignore_unavailable,allow_no_indices,"
      "expand_wildcards,df,default_operator,analyzer,lenient,stored_fields,fields,version,explain,scroll" +
      type_param + (seven ? ",rest_total_hits_as_int" : "");
  const std::string get_params =
      "realtime,refresh,routing,preference,_source,_source_include,_source_includes,_source_exclude,"
      "_source_excludes,fields,stored_fields,version,version_type,parent";
  const std::string bulk_params =
      "refresh,timeout,consistency,wait_for_active_shards,routing,pipeline,fields,_source,"
      "_source_include,_source_exclude" +
      type_param + (seven ? ",require_alias" : "");
  const std::string index_params = "ignore_unavailable,allow_no_indices,expand_wildcards,local,master_timeout,timeout";
  const std::string write_params =
      std::string(kWriteParams) + (seven ? ",if_seq_no,if_primary_term,require_alias" : "");
  const std::string update_params =
      "version,version_type,refresh,routing,parent,timeout,retry_on_conflict,wait_for_active_shards,fields,_source,"
      "consistency,lang" +
      std::string(seven ? ",if_seq_no,if_primary_term,require_alias" : "");
  const std::string delete_params =
      "version,version_type,refresh,routing,parent,timeout,consistency,wait_for_active_shards" +
      std::string(seven ? ",if_seq_no,if_primary_term" : "");
  // Count takes what search takes, and two more.
  const std::string count_params = search_params + ",min_score,terminate_after";
  // Without types include_type_name is gone; GET _mapping takes it on 7.x.
  const std::string type_name_param = v.Typeless() ? "" : ",include_type_name";
  const std::string get_mapping_params = index_params + (v.TypesDeprecated() ? ",include_type_name" : "");

  Add("GET,HEAD", "/", &EsApi::Root, "");
  Add("POST,PUT", "/_bulk", &EsApi::Bulk, bulk_params);
  Add("POST,PUT", "/{index}/_bulk", &EsApi::Bulk, bulk_params);
  // No route warning here: Bulk adds its own, because a type can also come from ?type= or from an
  // action line.
  AddTyped("POST,PUT", "/{index}/{type}/_bulk", &EsApi::Bulk, bulk_params, "");
  Add("GET,POST", "/_refresh", &EsApi::Refresh, index_params);
  Add("GET,POST", "/{index}/_refresh", &EsApi::Refresh, index_params);
  Add("GET", "/_cat/indices", &EsApi::CatIndices, "format,v,h,help,bytes,health,pri,s,local,master_timeout");
  Add("GET", "/_cat/indices/{index}", &EsApi::CatIndices, "format,v,h,help,bytes,health,pri,s,local,master_timeout");
  Add("GET", "/_cluster/health", &EsApi::ClusterHealth,
      "level,local,master_timeout,timeout,wait_for_status,wait_for_nodes,wait_for_active_shards,"
      "wait_for_no_relocating_shards,wait_for_events");
  Add("GET,POST", "/_count", &EsApi::Count, count_params);
  Add("GET,POST", "/{index}/_count", &EsApi::Count, count_params);
  AddTyped("GET,POST", "/{index}/{type}/_count", &EsApi::Count, count_params,
           "[types removal] Specifying types in count requests is deprecated.");
  Add("GET,POST", "/_search", &EsApi::Search, search_params);
  Add("GET,POST", "/{index}/_search", &EsApi::Search, search_params);
  AddTyped("GET,POST", "/{index}/{type}/_search", &EsApi::Search, search_params,
           "[types removal] Specifying types in search requests is deprecated.");
  // The mapping routes carry no route warning either; TypedMappings adds one when
  // include_type_name is given.
  Add("GET", "/_mapping", &EsApi::GetMapping, get_mapping_params);
  Add("GET", "/{index}/_mapping", &EsApi::GetMapping, get_mapping_params);
  AddTyped("GET", "/{index}/_mapping/{type}", &EsApi::GetMapping, get_mapping_params, "");
  AddTyped("GET", "/_mapping/{type}", &EsApi::GetMapping, get_mapping_params, "");
  const std::string mapping_params = index_params + ",update_all_types" + type_name_param;
  // Before 7.0 a mapping is put under a type, so the path without one has only its GET route. A
  // PUT to /{index}/_mapping then gets the answer for a known path with the wrong method.
  if (seven) Add("PUT,POST", "/{index}/_mapping", &EsApi::PutMapping, mapping_params);
  AddTyped("PUT,POST", "/{index}/_mapping/{type}", &EsApi::PutMapping, mapping_params, "");
  AddTyped("PUT,POST", "/{index}/{type}/_mapping", &EsApi::PutMapping, mapping_params, "");
  AddTyped("PUT,POST", "/_mapping/{type}", &EsApi::PutMapping, mapping_params, "");
  if (!six) Add("GET", "/{index}/{type}/_mapping", &EsApi::GetMapping, index_params);
  if (five) {
    Add("PUT", "/_ingest/pipeline/{id}", &EsApi::PutPipeline, "master_timeout,timeout");
    Add("GET", "/_ingest/pipeline/{id}", &EsApi::GetPipeline, "master_timeout");
    Add("GET", "/_ingest/pipeline", &EsApi::GetPipeline, "master_timeout");
    Add("DELETE", "/_ingest/pipeline/{id}", &EsApi::DeletePipeline, "master_timeout,timeout");
  }
  // Before 6.0 a POST creates an index too.
  Add(six ? "PUT" : "PUT,POST", "/{index}", &EsApi::CreateIndex,
      "wait_for_active_shards,timeout,master_timeout,update_all_types" + type_name_param);
  Add("HEAD", "/{index}", &EsApi::IndexExists, index_params + ",include_defaults,flat_settings,human");
  Add("DELETE", "/{index}", &EsApi::DeleteIndex, index_params);
  Add("GET", "/{index}", &EsApi::GetIndex, index_params + ",include_defaults,flat_settings" + type_name_param);
  // The literal _doc outranks {type} in Handle, so on 7.x these requests take the routes here and
  // get no types warning. Before 7.0 the routes are absent and _doc is matched by {type} like
  // another name.
  if (seven) {
    // The typeless document endpoints: _doc stands where the type was.
    Add("PUT,POST", "/{index}/_doc/{id}", &EsApi::IndexDocument, write_params);
    Add("POST", "/{index}/_doc", &EsApi::IndexDocument, write_params);
    Add("PUT,POST", "/{index}/_create/{id}", &EsApi::CreateDocument, write_params);
    Add("POST", "/{index}/_update/{id}", &EsApi::UpdateDocument, update_params);
    Add("GET,HEAD", "/{index}/_doc/{id}", &EsApi::GetDocument, get_params);
    Add("DELETE", "/{index}/_doc/{id}", &EsApi::DeleteDocument, delete_params);
  }
  // Shared by the three typed routes that index or create a document.
  const char* index_warning =
      "[types removal] Specifying types in document index requests is deprecated, use the typeless endpoints "
      "instead (/{index}/_doc/{id}, /{index}/_doc, or /{index}/_create/{id}).";
  AddTyped("PUT,POST", "/{index}/{type}/{id}", &EsApi::IndexDocument, write_params, index_warning);
  AddTyped("POST", "/{index}/{type}", &EsApi::IndexDocument, write_params, index_warning);
  AddTyped("PUT,POST", "/{index}/{type}/{id}/_create", &EsApi::CreateDocument, write_params, index_warning);
  AddTyped("POST", "/{index}/{type}/{id}/_update", &EsApi::UpdateDocument, update_params,
           "[types removal] Specifying types in document update requests is deprecated, use the endpoint "
           "/{index}/_update/{id} instead.");
  AddTyped("GET,HEAD", "/{index}/{type}/{id}", &EsApi::GetDocument, get_params,
           "[types removal] Specifying types in document get requests is deprecated, use the /{index}/_doc/{id} "
           "endpoint instead.");
  AddTyped("DELETE", "/{index}/{type}/{id}", &EsApi::DeleteDocument, delete_params,
           "[types removal] Specifying types in document delete requests is deprecated, use the /{index}/_doc/{id} "
           "endpoint instead.");
}

// Registers a route with a type in its path. It is left out where types are gone, and carries the
// warning only in the versions that deprecate them.
void EsApi::AddTyped(const std::string& methods, const std::string& path, Handler handler, const std::string& params,
                     const std::string& warning) {
  if (options_.version.Typeless()) return;
  Add(methods, path, handler, params);
  // Relies on Add having just appended its route at the back.
  if (options_.version.TypesDeprecated()) routes_.back().warning = warning;
}

void EsApi::Add(const std::string& methods, const std::string& path, Handler handler, const std::string& params) {
  Route r;
  // Split by the same function as the request path in Handle, so that patterns and paths can be
  // compared segment by segment.
  r.pattern = SplitNonEmpty(path, '/');
  for (const auto& m : SplitCommas(methods)) r.methods.insert(m);
  r.handler = handler;
  for (const auto& p : SplitCommas(params)) r.params.insert(p);
  for (const auto& p : SplitCommas(kGlobalParams)) r.params.insert(p);
  routes_.push_back(std::move(r));
}

// Takes a request from path to finished response. The checks run in a fixed order: path escapes,
// route, method, query escapes, unknown parameters. The first failure answers, and the handler
// sees only requests that passed them.
HttpResponse EsApi::Handle(const HttpRequest& request) {
  // Split before decoding, so an escaped slash stays inside its segment: /idx/_doc/a%2Fb has three
  // segments and the id a/b.
  std::vector<std::string> raw = SplitNonEmpty(request.path, '/');
  std::vector<std::string> segments;
  for (const auto& s : raw) {
    std::string decoded;
    if (!PercentDecode(s, options_.version.PlusIsBlankInPaths(), &decoded)) {
      return ErrorResponse(IllegalArgument("unterminated escape sequence at end of string: " + s));
    }
    segments.push_back(std::move(decoded));
  }
  // The most literal pattern wins, segment by segment from the left.
  std::vector<const Route*> best;
  // One number per segment, 1 for a literal match and 0 for a placeholder. Vectors compare from
  // the left, so {1,0} beats {0,1}. For GET /_cat/indices, the literal pattern scores {1,1} and
  // wins over patterns with placeholders.
  std::vector<int> best_score;
  for (const Route& r : routes_) {
    if (r.pattern.size() != segments.size()) continue;
    std::vector<int> score;
    bool ok = true;
    for (size_t i = 0; i < segments.size() && ok; ++i) {
      bool placeholder = r.pattern[i].front() == '{';
      ok = placeholder || r.pattern[i] == segments[i];
      score.push_back(placeholder ? 0 : 1);
    }
    if (!ok) continue;
    if (best.empty() || score > best_score) {
      best = {&r};
      best_score = score;
    } else if (score == best_score) {
      // Equal scores are common, because one path may be registered several times for different
      // methods. They are all kept, and the method chooses among them below.
      best.push_back(&r);
    }
  }
  const Route* route = nullptr;
  // Only the most literal patterns are tried. A method they lack does not fall back to a vaguer
  // pattern.
  for (const Route* r : best) {
    if (r->methods.count(request.method)) {
      route = r;
      break;
    }
  }
  if (!route) {
    // The path is known but the method is not. From 6.0 this is a 405 that lists the allowed
    // methods; older versions go on to the plain answer below.
    if (!best.empty() && options_.version.SixOrLater()) {
      // A set, so that methods named by several routes appear once and in a stable order.
      std::set<std::string> allowed;
      for (const Route* r : best) allowed.insert(r->methods.begin(), r->methods.end());
      std::string list;
      for (const auto& m : allowed) list += (list.empty() ? "" : ", ") + m;
      OrderedJson body = {{"error", "Incorrect HTTP method for uri [" + request.target + "] and method [" +
                                        request.method + "], allowed: [" + list + "]"},
                          {"status", 405}};
      HttpResponse r = JsonAnswer(405, body);
      r.headers.push_back({"Allow", list});
      return r;
    }
    // From 7.0 the "no handler" answer is JSON; before that it is plain text.
    if (options_.version.SevenOrLater()) {
      OrderedJson body = {
          {"error", "no handler found for uri [" + request.target + "] and method [" + request.method + "]"}};
      return JsonAnswer(400, body);
    }
    return TextResponse(400, "No handler found for uri [" + request.target + "] and method [" + request.method + "]");
  }
  Call call{request, {}, {}, {}};
  for (size_t i = 0; i < segments.size(); ++i) {
    if (route->pattern[i].front() == '{') {
      // Strips the braces to get the name: "{index}" has 7 characters, and substr(1, 5) gives
      // "index".
      call.path[route->pattern[i].substr(1, route->pattern[i].size() - 2)] = segments[i];
    }
  }
  if (!ParseQuery(request.query, &call.query)) {
    return ErrorResponse(IllegalArgument("unterminated escape sequence in query: " + request.query));
  }
  // Before 5.0 unknown parameters are passed over in silence. From 5.0 they are gathered first, so
  // the message names them together, as in "unrecognized parameters: [a], [b]".
  if (!options_.version.BeforeFive()) {
    std::vector<std::string> unknown;
    for (const auto& [k, v] : call.query) {
      if (!route->params.count(k)) unknown.push_back(k);
    }
    if (!unknown.empty()) {
      std::string list;
      for (const auto& u : unknown) list += (list.empty() ? "[" : ", [") + u + "]";
      return ErrorResponse(IllegalArgument("request [" + request.path + "] contains unrecognized parameter" +
                                           (unknown.size() > 1 ? "s: " : ": ") + list));
    }
  }
  HttpResponse response = (this->*route->handler)(call);
  // The route's warning goes in front of those the handler added. Each warning becomes a header of
  // its own.
  if (!route->warning.empty()) call.warnings.insert(call.warnings.begin(), route->warning);
  for (const std::string& warning : call.warnings) response.headers.push_back({"Warning", WarningHeader(warning)});
  const std::string* pretty = call.Param("pretty");
  // A bare ?pretty counts as yes. The content type is tested by its beginning, so one with a
  // charset after it passes as well; text answers and empty bodies are left alone.
  if (pretty && *pretty != "false" && response.content_type.rfind("application/json", 0) == 0 &&
      !response.body.empty()) {
    // The ordered type keeps the members in the order in which the handler wrote them. A body that
    // does not parse is sent unchanged.
    OrderedJson parsed;
    if (ParseJson(response.body, &parsed, nullptr)) response.body = DumpPretty(parsed);
  }
  return response;
}

// The order of the assignments is the order of the members in the answer, and several of them
// depend on the version.
HttpResponse EsApi::Root(const Call&) {
  const EsVersion& v = options_.version;
  VersionFacts facts = FactsFor(v);
  OrderedJson version = OrderedJson::object();
  if (v.opensearch) version["distribution"] = "opensearch";
  version["number"] = v.number;
  if (v.SixOrLater()) {
    if (!v.opensearch) version["build_flavor"] = "default";
    version["build_type"] = "tar";
  }
  version["build_hash"] = facts.build_hash;
  version[v.BeforeFive() ? "build_timestamp" : "build_date"] = facts.build_date;
  version["build_snapshot"] = false;
  version["lucene_version"] = facts.lucene;
  // Null before 6.0, when neither compatibility version is reported. FactsFor sets both or
  // neither, so one test is enough.
  if (facts.wire) {
    version["minimum_wire_compatibility_version"] = facts.wire;
    version["minimum_index_compatibility_version"] = facts.index;
  }
  OrderedJson body = OrderedJson::object();
  body["name"] = "testbed";
  body["cluster_name"] = v.opensearch ? "opensearch" : "elasticsearch";
  if (!v.BeforeFive()) body["cluster_uuid"] = "tEsTbEd0QzqVmlVbOc9Ixw";
  body["version"] = version;
  body["tagline"] = v.opensearch ? "The OpenSearch Project: https://opensearch.org/" : "You Know, for Search";
  return JsonAnswer(200, body);
}

// An empty value is a bare ?refresh and is accepted. Before 5.0 no value is refused.
MaybeError EsApi::CheckRefresh(const Call& call) {
  const std::string* refresh = call.Param("refresh");
  if (!refresh || options_.version.BeforeFive()) return std::nullopt;
  if (*refresh == "" || *refresh == "true" || *refresh == "false" || *refresh == "wait_for") return std::nullopt;
  return IllegalArgument("Unknown value for refresh: [" + *refresh + "].");
}

// Rewrites a document through an ingest pipeline before it is stored. It does nothing when no
// pipeline is named, when "_none" is given, when the write already has an error, or before 5.0.
// Deletes and updates pass through unchanged. A failure is left in write->error, like those from
// PrepareSource.
void EsApi::RunPipeline(const std::string& pipeline, DocumentWrite* write) {
  if (pipeline.empty() || pipeline == "_none" || write->error || options_.version.BeforeFive()) return;
  if (write->kind != DocumentWrite::Kind::kIndex && write->kind != DocumentWrite::Kind::kCreate) return;
  // Parsed in order, so that the stored source keeps the order of its members after the pipeline.
  OrderedJson doc;
  if (!ParseJson(write->source, &doc, nullptr)) return;
  MaybeError e = pipelines_->Run(pipeline, &doc);
  if (e) {
    write->error = e;
    return;
  }
  // Source, tree and tape describe the same document. Once the pipeline has changed it, the text
  // is written anew, the tree is parsed from that text and the old tape is dropped; a leftover
  // tape would still describe the earlier text.
  write->source = Dump(doc);
  write->document = Json::parse(write->source, nullptr, false);
  write->tape.Clear();
  // The shape is checked again because the pipeline may have added or changed fields since
  // PrepareSource looked.
  write->error = CheckDocumentShape(write->document, store_->rules());
}

// Parses the body, runs pipelines, marks injected failures, writes in one call and joins the
// items. Once the body has parsed, the answer is a 200 even if items fail; the "errors" member
// tells.
HttpResponse EsApi::Bulk(const Call& call) {
  auto start = std::chrono::steady_clock::now();
  MaybeError e = CheckRefresh(call);
  if (e) return ErrorResponse(*e);
  BulkDefaults defaults;
  defaults.index = call.Path("index", "");
  const std::string* type_param = call.Param("type");
  bool typed = call.path.count("type") || type_param;
  // The type in the path comes first, then ?type=, then _doc from 7.0 on. Before 7.0 it stays
  // empty, so an action that names no type is reported as "type is missing".
  defaults.type = call.Path("type", type_param ? *type_param : options_.version.SevenOrLater() ? "_doc" : "");
  if (!options_.version.BeforeFive()) defaults.pipeline = call.Param("pipeline", "");
  std::vector<JsonToken> tokens;  // the documents' tapes, read until the answer is written
  std::vector<BulkAction> actions;
  e = ParseBulkBody(call.request.body, defaults, store_->rules(), &tokens, &actions);
  if (e) return ErrorResponse(*e);
  // One action line that names a type is enough for the single warning below.
  for (const auto& a : actions) typed = typed || a.typed;
  if (typed && options_.version.TypesDeprecated()) {
    call.warnings.push_back("[types removal] Specifying types in bulk requests is deprecated.");
  }

  for (auto& a : actions) RunPipeline(a.pipeline, &a.write);
  EsError injected;
  // Asked after the pipelines have run, so that an item which failed by itself keeps its own
  // error. An empty vector means that no item is to fail.
  std::vector<bool> fail = faults_->BulkItemFailures(actions.size(), &injected);
  // Pointers into `actions`, which must not grow or shrink until the store has finished.
  std::vector<DocumentWrite*> writes;
  writes.reserve(actions.size());
  for (size_t i = 0; i < actions.size(); ++i) {
    if (!fail.empty() && fail[i] && !actions[i].write.error) actions[i].write.error = injected;
    writes.push_back(&actions[i].write);
  }
  std::vector<WriteOutcome> outcomes;
  // Failed items are handed over too, so that outcomes[i] belongs to actions[i] when the answer is
  // written.
  store_->Write(writes, &outcomes);

  bool errors = false;
  std::string items;
  // A guess of 200 bytes an item, to spare regrowing; longer items are no problem.
  items.reserve(actions.size() * 200);
  for (size_t i = 0; i < actions.size(); ++i) {
    if (i) items.push_back(',');
    AppendBulkItem(options_.version, actions[i], outcomes[i], &items);
    errors = errors || outcomes[i].error.has_value();
  }
  // Covers the whole request, parsing and building the items included.
  long took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  std::string body =
      "{\"took\":" + std::to_string(took) + ",\"errors\":" + (errors ? "true" : "false") + ",\"items\":[";
  body.reserve(body.size() + items.size() + 2);
  body += items;
  body += "]}";
  return JsonResponse(200, std::move(body));
}

// The common path of the four single-document calls. A malformed parameter answers at once, while
// validation problems are collected and answered together. Only then is the source prepared, run
// through the pipeline and written.
HttpResponse EsApi::WriteOne(const Call& call, DocumentWrite::Kind kind, bool id_required) {
  MaybeError e = CheckRefresh(call);
  if (e) return ErrorResponse(*e);
  DocumentWrite w;
  w.kind = kind;
  w.index = call.path.at("index");
  // The routes without a type in the path store under _doc.
  w.type = call.Path("type", "_doc");
  if (call.path.count("id")) w.id = call.path.at("id");
  std::vector<std::string> problems;
  if (id_required && w.id.empty()) problems.push_back("id is missing");
  if (const std::string* op = call.Param("op_type")) {
    // op_type=create turns an index request into a create, so an index call can act like the
    // _create endpoint.
    if (*op == "create") {
      w.kind = DocumentWrite::Kind::kCreate;
    } else if (*op != "index") {
      return ErrorResponse(IllegalArgument("opType must be 'create' or 'index', found: [" + *op + "]"));
    }
  }
  if (const std::string* v = call.Param("version")) {
    if (!ParseInt64(*v, &w.version)) {
      return ErrorResponse(IllegalArgument("Failed to parse long parameter [version] with value [" + *v + "]"));
    }
  }
  if (const std::string* vt = call.Param("version_type")) {
    if (!ParseVersionType(*vt, options_.version, &w.version_type)) {
      return ErrorResponse(IllegalArgument("No version type match [" + *vt + "]"));
    }
    if (w.version_type != VersionType::kInternal && w.version < 0) {
      problems.push_back("illegal version value [" + std::to_string(w.version) + "] for version type [" +
                         (w.version_type == VersionType::kExternalGte ? "EXTERNAL_GTE" : "EXTERNAL") + "]");
    }
  }
  // The same limit as in ParseBulkBody: 512 bytes pass, 513 do not.
  if (options_.version.SixOrLater() && w.id.size() > 512) {
    problems.push_back("id is too long, must be no longer than 512 bytes but was: " + std::to_string(w.id.size()));
  }
  bool has_body = call.request.body.find_first_not_of(" \t\r\n") != std::string::npos;
  if (kind != DocumentWrite::Kind::kDelete && !has_body) problems.push_back("source is missing");
  if (!problems.empty()) return ErrorResponse(ValidationFailed(problems));
  if (kind != DocumentWrite::Kind::kDelete) {
    // No token pool is passed, so the tape keeps its own tokens; there is only one document.
    PrepareSource(call.request.body, store_->rules(), &w);
    if (w.error) return ErrorResponse(*w.error);
    if (kind != DocumentWrite::Kind::kUpdate) RunPipeline(call.Param("pipeline", ""), &w);
    // Checked a second time because RunPipeline reports its failure, and that of its new shape
    // check, in the same field.
    if (w.error) return ErrorResponse(*w.error);
  }
  std::vector<WriteOutcome> outcomes;
  // A batch of one, so the outcome is the first. `w` must live until the answer is built, since
  // its names go into the body.
  store_->Write({&w}, &outcomes);
  const WriteOutcome& o = outcomes[0];
  if (o.error) return ErrorResponse(*o.error);
  return JsonResponse(o.status, DocumentWriteBody(options_.version, w, o));
}

// The four calls differ only in kind and in whether an id is needed: an index may come without
// one, the others may not.
HttpResponse EsApi::IndexDocument(const Call& call) { return WriteOne(call, DocumentWrite::Kind::kIndex, false); }
HttpResponse EsApi::CreateDocument(const Call& call) { return WriteOne(call, DocumentWrite::Kind::kCreate, true); }
HttpResponse EsApi::UpdateDocument(const Call& call) { return WriteOne(call, DocumentWrite::Kind::kUpdate, true); }
HttpResponse EsApi::DeleteDocument(const Call& call) { return WriteOne(call, DocumentWrite::Kind::kDelete, true); }

// A missing document is not an error from the store: `found` stays false and the answer is a 404
// that repeats the names from the request. A found one is answered with the names in the hit.
HttpResponse EsApi::GetDocument(const Call& call) {
  const std::string& index = call.path.at("index");
  const std::string type = call.Path("type", "_doc");
  const std::string& id = call.path.at("id");
  bool found = false;
  StoredHit hit;
  MaybeError e = store_->Get(index, type, id, &found, &hit);
  if (e) return ErrorResponse(*e);
  const bool typeless = options_.version.Typeless();
  if (!found) {
    std::string body = "{\"_index\":" + Quoted(index) + (typeless ? "" : ",\"_type\":" + Quoted(type)) +
                       ",\"_id\":" + Quoted(id) + ",\"found\":false}";
    return JsonResponse(404, body);
  }
  std::string body = "{\"_index\":" + Quoted(hit.index) + (typeless ? "" : ",\"_type\":" + Quoted(hit.type)) +
                     ",\"_id\":" + Quoted(hit.id) + ",\"_version\":" + std::to_string(hit.version);
  // From 7.0 a get names the sequence number and primary term of the write.
  if (options_.version.SevenOrLater()) body += ",\"_seq_no\":" + std::to_string(hit.seq_no) + ",\"_primary_term\":1";
  body += ",\"found\":true";
  // Only the exact value "false" leaves the source out; with other values the whole source is
  // returned.
  if (call.Param("_source", "true") != "false") {
    body += ",\"_source\":";
    // The stored text goes in as it is, without being parsed, so its formatting and member order
    // survive.
    body += hit.source;
  }
  body += "}";
  return JsonResponse(200, std::move(body));
}

HttpResponse EsApi::CreateIndex(const Call& call) {
  Json body;
  MaybeError e = BodyJson(call.request, &body);
  if (e) return ErrorResponse(*e);
  const std::string& name = call.path.at("index");
  // TypedMappings tells the store whether the mappings in the body sit under a type name. An
  // absent body reaches the store as null.
  e = store_->CreateIndex(name, body, TypedMappings(call, "create index"));
  if (e) return ErrorResponse(*e);
  // The answer grew with the versions: shards_acknowledged from 5.0, the index name from 6.0.
  OrderedJson answer = {{"acknowledged", true}};
  if (!options_.version.BeforeFive()) answer["shards_acknowledged"] = true;
  if (options_.version.SixOrLater()) answer["index"] = name;
  return JsonAnswer(200, answer);
}

HttpResponse EsApi::IndexExists(const Call& call) {
  std::vector<std::string> names;
  MaybeError e = store_->ResolveIndices(call.path.at("index"), &names);
  // The condition groups as (error or no names), so a refused name and an expression that matches
  // nothing are both a 404. The body stays empty, as suits a HEAD request.
  HttpResponse r = JsonResponse(e || names.empty() ? 404 : 200, "");
  r.content_type = "text/plain; charset=UTF-8";
  return r;
}

HttpResponse EsApi::DeleteIndex(const Call& call) {
  MaybeError e = store_->DeleteIndices(call.path.at("index"));
  if (e) return ErrorResponse(*e);
  return Acknowledged();
}

HttpResponse EsApi::GetIndex(const Call& call) {
  OrderedJson out;
  const std::string& expression = call.path.at("index");
  MaybeError e = store_->GetIndex(expression, TypedMappings(call, "get indices"), &out);
  if (e) return ErrorResponse(*e);
  // Nothing found is a 404 only for a plain name. An expression such as logs-*, or _all, may match
  // nothing and is answered with 200.
  if (out.empty() && !HasWildcard(expression) && expression != "_all") return ErrorResponse(IndexNotFound(expression));
  return JsonAnswer(200, out);
}

HttpResponse EsApi::PutMapping(const Call& call) {
  Json body;
  MaybeError e = BodyJson(call.request, &body);
  if (e) return ErrorResponse(*e);
  if (body.is_null()) return ErrorResponse(ValidationFailed({"mapping source is empty"}));
  // Kept in a variable because the call may add a warning, and a second call would add it twice.
  const bool typed = TypedMappings(call, "put mapping");
  // Where types are deprecated but not asked for, a type in the path is refused, and so is a body
  // whose single key is _doc, as in {"_doc":{"properties":{}}}.
  if (options_.version.TypesDeprecated() && !typed &&
      (call.path.count("type") || (body.is_object() && body.size() == 1 && body.contains("_doc")))) {
    return ErrorResponse(IllegalArgument(
        "Types cannot be provided in put mapping requests, unless the include_type_name parameter is set to true."));
  }
  std::string index = call.Path("index", "_all");
  // Without an index in the path the mapping goes to _all, and without a type to _doc.
  e = store_->PutMapping(index, call.Path("type", "_doc"), body);
  if (e) return ErrorResponse(*e);
  return Acknowledged();
}

HttpResponse EsApi::GetMapping(const Call& call) {
  std::string index = call.Path("index", "_all");
  std::string type = call.Path("type", "");
  const bool typed = TypedMappings(call, "get mapping");
  // Before 7.0 TypedMappings gives true, so this concerns a request that has a type in its path
  // but no include_type_name that says yes.
  if (!typed && call.path.count("type") && options_.version.SevenOrLater()) {
    return ErrorResponse(
        IllegalArgument("Types cannot be provided in get mapping requests, unless include_type_name is set to true."));
  }
  OrderedJson out;
  MaybeError e = store_->GetMapping(index, type, typed, &out);
  if (e) return ErrorResponse(*e);
  // Only a type that was asked for can be missing. Before 5.0 that is an error naming the type;
  // later it is a 404 with an empty object. Without a type an empty result is a normal answer.
  if (!type.empty() && out.empty()) {
    if (options_.version.BeforeFive()) {
      EsError missing = MakeError(404, "type_missing_exception", "type[[" + type + "]] missing");
      missing.extra["index"] = index;
      return ErrorResponse(missing);
    }
    return JsonResponse(404, "{}");
  }
  return JsonAnswer(200, out);
}

HttpResponse EsApi::PutPipeline(const Call& call) {
  Json body;
  MaybeError e = BodyJson(call.request, &body);
  if (e) return ErrorResponse(*e);
  if (body.is_null()) return ErrorResponse(ParseException("request body is required"));
  e = pipelines_->Put(call.path.at("id"), body);
  if (e) return ErrorResponse(*e);
  return Acknowledged();
}

HttpResponse EsApi::GetPipeline(const Call& call) {
  OrderedJson out;
  bool found = pipelines_->Get(call.Path("id", ""), &out);
  // Finding nothing is a 404 only when an id was named; a request without one is answered with
  // 200.
  if (!found && call.path.count("id")) return JsonResponse(404, "{}");
  return JsonAnswer(200, out);
}

HttpResponse EsApi::DeletePipeline(const Call& call) {
  MaybeError e = pipelines_->Delete(call.path.at("id"));
  if (e) return ErrorResponse(*e);
  return Acknowledged();
}

// Without a query the store counts by itself. With one, the documents are fetched and each is
// tested, so the cost grows with the index.
HttpResponse EsApi::Count(const Call& call) {
  SearchCall search;
  MaybeError e = ReadSearchCall(call, &search);
  if (e) return ErrorResponse(*e);
  const Json& body = search.body;
  Query query = Query::MatchAll();
  bool filtered = false;
  if (body.is_object()) {
    for (auto it = body.begin(); it != body.end(); ++it) {
      // "query" is the one key a count body may have; another key fails the request.
      if (it.key() != "query") {
        return ErrorResponse(MakeError(400, "parsing_exception", "request does not support [" + it.key() + "]"));
      }
    }
    if (body.contains("query")) {
      e = Query::Parse(body["query"], &query);
      if (e) return ErrorResponse(*e);
      filtered = true;
    }
  }
  size_t count = 0;
  int shards = 0;
  if (filtered) {
    std::vector<StoredHit> hits;
    e = store_->Documents(search.index, search.type, &hits);
    if (e) return ErrorResponse(*e);
    e = store_->Shards(search.index, &shards);
    for (const StoredHit& hit : hits) {
      // Parsed with exceptions off, so a source that cannot be parsed gives a discarded value
      // instead of throwing.
      Json source = Json::parse(hit.source, nullptr, false);
      if (query.Matches(hit.id, source, hit.attachment_paths)) ++count;
    }
  } else {
    e = store_->Count(search.index, search.type, &count, &shards);
    if (e) return ErrorResponse(*e);
  }
  OrderedJson out = OrderedJson::object();
  out["count"] = count;
  // Built in order: "skipped", from 5.0, stands between "successful" and "failed".
  OrderedJson s = {{"total", shards}, {"successful", shards}};
  if (!options_.version.BeforeFive()) s["skipped"] = 0;
  s["failed"] = 0;
  out["_shards"] = s;
  return JsonAnswer(200, out);
}

// Reads paging from the body and then from the query string, checks the window, and tests each
// document of the index in the order the store returns them. There is no ranking: each hit scores
// 1.0.
HttpResponse EsApi::Search(const Call& call) {
  auto start = std::chrono::steady_clock::now();
  SearchCall search;
  MaybeError e = ReadSearchCall(call, &search);
  if (e) return ErrorResponse(*e);
  const Json& body = search.body;
  Query query = Query::MatchAll();
  long long size = 10, from = 0;
  bool with_source = true;
  if (body.is_object()) {
    // Keys that are accepted in a search body. One outside this set fails the request, so a typing
    // mistake shows up instead of being ignored. The set is built once, on first use.
    static const std::set<std::string> kKnown = {"query",
                                                 "size",
                                                 "from",
                                                 "sort",
                                                 "_source",
                                                 "track_total_hits",
                                                 "timeout",
                                                 "stored_fields",
                                                 "fields",
                                                 "version",
                                                 "explain",
                                                 "min_score",
                                                 "aggs",
                                                 "aggregations",
                                                 "highlight",
                                                 "post_filter",
                                                 "terminate_after",
                                                 "search_after",
                                                 "docvalue_fields",
                                                 "script_fields",
                                                 "track_scores",
                                                 "profile",
                                                 "collapse",
                                                 "suggest"};
    for (auto it = body.begin(); it != body.end(); ++it) {
      if (!kKnown.count(it.key())) {
        return ErrorResponse(MakeError(400, "parsing_exception",
                                       "Unknown key for a " + TokenName(it.value()) + " in [" + it.key() + "]."));
      }
    }
    if (body.contains("query")) {
      e = Query::Parse(body["query"], &query);
      if (e) return ErrorResponse(*e);
    }
    for (const char* name : {"size", "from"}) {
      if (!body.contains(name)) continue;
      const Json& v = body[name];
      // Limited to 32 bits, as is the query string below, so that from + size cannot overflow the
      // long long they are added in.
      if (!v.is_number_integer() || v.get<int64_t>() > INT32_MAX || v.get<int64_t>() < INT32_MIN) {
        return ErrorResponse(MakeError(400, "parsing_exception", std::string("[") + name + "] must be an integer"));
      }
      (std::string(name) == "size" ? size : from) = v.get<int64_t>();
    }
    // Only a boolean is acted on here; a list or an object leaves the whole source in.
    if (body.contains("_source") && body["_source"].is_boolean()) with_source = body["_source"].get<bool>();
  }
  // Read after the body, so size and from in the query string win over those in the body.
  for (const char* name : {"size", "from"}) {
    if (const std::string* v = call.Param(name)) {
      int64_t parsed;
      if (!ParseInt64(*v, &parsed) || parsed > INT32_MAX || parsed < INT32_MIN) {
        return ErrorResponse(
            IllegalArgument(std::string("Failed to parse int parameter [") + name + "] with value [" + *v + "]"));
      }
      (std::string(name) == "size" ? size : from) = parsed;
    }
  }
  // This can only switch the source off; it does not bring back a source that the body switched
  // off.
  if (call.Param("_source", "true") == "false") with_source = false;
  if (size < 0)
    return ErrorResponse(IllegalArgument("[size] parameter cannot be negative, found [" + std::to_string(size) + "]"));
  if (from < 0) return ErrorResponse(IllegalArgument("[from] parameter cannot be negative"));
  // from 9990 with size 10 makes 10000 and passes; from 9991 makes 10001 and is refused.
  if (from + size > 10000) {
    std::string reason = "Result window is too large, from + size must be less than or equal to: [10000] but was [" +
                         std::to_string(from + size) +
                         "]. See the scroll api for a more efficient way to request large data sets. This limit can "
                         "be set by changing the [index.max_result_window] index level parameter.";
    // Before 5.0 this comes as a failed search phase with status 500 and the reason as root cause;
    // later versions give a plain argument error.
    if (options_.version.BeforeFive()) {
      EsError err = MakeError(500, "search_phase_execution_exception", "all shards failed");
      err.extra["phase"] = "query";
      err.extra["grouped"] = true;
      err.root_cause = {{"type", "query_phase_execution_exception"}, {"reason", reason}};
      return ErrorResponse(err);
    }
    return ErrorResponse(IllegalArgument(reason));
  }
  std::vector<StoredHit> docs;
  e = store_->Documents(search.index, search.type, &docs);
  if (e) return ErrorResponse(*e);
  int shards = 0;
  store_->Shards(search.index, &shards);
  size_t total = 0;
  std::string hits;
  const bool typeless = options_.version.Typeless();
  for (const StoredHit& doc : docs) {
    Json source = Json::parse(doc.source, nullptr, false);
    if (!query.Matches(doc.id, source, doc.attachment_paths)) continue;
    // Counts every match, on the page or not, because the total is part of the answer. That is why
    // the loop does not stop at the end of the page.
    ++total;
    // `total` is already the 1-based number of this match. With from 10 and size 5, the matches 11
    // to 15 are written.
    if (total <= static_cast<size_t>(from) || total > static_cast<size_t>(from + size)) continue;
    if (!hits.empty()) hits.push_back(',');
    hits += "{\"_index\":" + Quoted(doc.index) + (typeless ? "" : ",\"_type\":" + Quoted(doc.type)) +
            ",\"_id\":" + Quoted(doc.id) + ",\"_score\":1.0";
    if (with_source) {
      hits += ",\"_source\":";
      hits += doc.source;
    }
    hits += "}";
  }
  long took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  // max_score follows the matches and the size, not the page: it is 1.0 even when `from` lies
  // beyond the last match, and null when nothing matched or size is 0.
  std::string out =
      "{\"took\":" + std::to_string(took) + ",\"timed_out\":false,\"_shards\":{\"total\":" + std::to_string(shards) +
      ",\"successful\":" + std::to_string(shards) + (options_.version.BeforeFive() ? "" : ",\"skipped\":0") +
      ",\"failed\":0},\"hits\":{\"total\":" + TotalHits(call, body, total) +
      ",\"max_score\":" + (total > 0 && size > 0 ? "1.0" : "null") + ",\"hits\":[" + hits + "]}}";
  return JsonResponse(200, std::move(out));
}

// Gives the JSON text for "hits.total". Before 7.0, or when rest_total_hits_as_int is given with a
// value other than "false", it is a bare number; otherwise an object with a value and a relation.
std::string EsApi::TotalHits(const Call& call, const Json& body, size_t total) const {
  if (!options_.version.SevenOrLater() || call.Param("rest_total_hits_as_int", "false") != "false") {
    return std::to_string(total);
  }
  // From 7.0 totals are counted exactly up to track_total_hits (10000 by
  // default; the body's value, else the query's); beyond that the node says
  // "at least".
  std::string track = call.Param("track_total_hits", "10000");
  if (body.is_object() && body.contains("track_total_hits")) {
    const Json& value = body["track_total_hits"];
    // Brought into the same text form as the query parameter, so that one piece of code below
    // reads both. Values of other types leave the earlier setting.
    if (value.is_boolean() || value.is_number_integer()) track = Dump(value);
  }
  int64_t limit = 10000;
  // "true" asks for an exact count, so the limit is set out of reach. Text that is not a number
  // falls back to 10000.
  if (track == "true") {
    limit = INT64_MAX;
  } else if (!ParseInt64(track, &limit)) {
    limit = 10000;
  }
  // With the default limit, 12000 matches give value 10000 and "gte", while exactly 10000 give
  // 10000 and "eq".
  if (static_cast<int64_t>(total) > limit) return "{\"value\":" + std::to_string(limit) + ",\"relation\":\"gte\"}";
  return "{\"value\":" + std::to_string(total) + ",\"relation\":\"eq\"}";
}

// Asks the store only for the number of shards, which also reports a bad index name. Each shard
// counts as two copies with one successful, so 5 shards give a total of 10 and 5 successful.
HttpResponse EsApi::Refresh(const Call& call) {
  std::string index = call.Path("index", "_all");
  int shards = 0;
  MaybeError e = store_->Shards(index, &shards);
  if (e) return ErrorResponse(*e);
  OrderedJson out = {{"_shards", {{"total", shards * 2}, {"successful", shards}, {"failed", 0}}}};
  return JsonAnswer(200, out);
}

HttpResponse EsApi::CatIndices(const Call& call) {
  std::string index = call.Path("index", "_all");
  std::vector<std::string> names;
  // Called for its error; the names are not used. Summaries returns rows alone and has no way to
  // report a bad expression.
  MaybeError e = store_->ResolveIndices(index, &names);
  if (e) return ErrorResponse(*e);
  std::vector<IndexSummary> rows = store_->Summaries(index);
  bool with_uuid = !options_.version.BeforeFive();
  if (call.Param("format", "") == "json") {
    OrderedJson out = OrderedJson::array();
    for (const auto& r : rows) {
      OrderedJson row = OrderedJson::object();
      row["health"] = "yellow";
      row["status"] = "open";
      row["index"] = r.name;
      if (with_uuid) row["uuid"] = r.uuid;
      // In the JSON form the numbers are written as strings, like the other columns.
      row["pri"] = std::to_string(r.shards);
      row["rep"] = std::to_string(r.replicas);
      row["docs.count"] = std::to_string(r.docs);
      row["docs.deleted"] = "0";
      row["store.size"] = ByteSize(r.bytes);
      row["pri.store.size"] = ByteSize(r.bytes);
      out.push_back(std::move(row));
    }
    return JsonAnswer(200, out);
  }
  std::string text;
  // The presence of the parameter is enough, whatever its value. The header's columns must stay in
  // the order of the rows below, with uuid from 5.0 on in both.
  if (call.Param("v")) {
    text += with_uuid ? "health status index uuid pri rep docs.count docs.deleted store.size pri.store.size\n"
                      : "health status index pri rep docs.count docs.deleted store.size pri.store.size\n";
  }
  for (const auto& r : rows) {
    // Columns are parted by single blanks and are not padded to a common width.
    text += "yellow open " + r.name + " " + (with_uuid ? r.uuid + " " : "") + std::to_string(r.shards) + " " +
            std::to_string(r.replicas) + " " + std::to_string(r.docs) + " 0 " + ByteSize(r.bytes) + " " +
            ByteSize(r.bytes) + "\n";
  }
  return TextResponse(200, text);
}

// Every primary is active and has one unassigned copy, so 5 shards give 5 active, 5 unassigned and
// 50 percent, which is yellow. With no shards nothing is unassigned: green and 100 percent.
HttpResponse EsApi::ClusterHealth(const Call&) {
  int shards = 0;
  store_->Shards("_all", &shards);
  OrderedJson out = OrderedJson::object();
  out["cluster_name"] = options_.version.opensearch ? "opensearch" : "elasticsearch";
  out["status"] = shards > 0 ? "yellow" : "green";
  out["timed_out"] = false;
  out["number_of_nodes"] = 1;
  out["number_of_data_nodes"] = 1;
  out["active_primary_shards"] = shards;
  out["active_shards"] = shards;
  out["relocating_shards"] = 0;
  out["initializing_shards"] = 0;
  out["unassigned_shards"] = shards;
  out["delayed_unassigned_shards"] = 0;
  out["number_of_pending_tasks"] = 0;
  out["number_of_in_flight_fetch"] = 0;
  out["task_max_waiting_in_queue_millis"] = 0;
  out["active_shards_percent_as_number"] = shards > 0 ? 50.0 : 100.0;
  return JsonAnswer(200, out);
}

}  // namespace testbed::elasticsearch
