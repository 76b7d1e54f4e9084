/*
 * Turns a parsed request into a response, either as a control call under /_testbed or as the
 * simulated node. Node requests are logged, then delayed or given a canned answer if a fault
 * matches, then authenticated, checked for content type and passed to the security endpoints or
 * the API. Control calls skip all of that, so they work whatever faults are set and do not show up
 * in the log. They read and change the same log, fault, store and pipeline objects that node
 * requests use.
 */
#include "testbed/elasticsearch/service.h"

#include "testbed/elasticsearch/ingest.h"

namespace testbed::elasticsearch {
namespace {

HttpResponse TestbedError(int status, const std::string& message) {
  return JsonResponse(status, Dump(OrderedJson{{"error", message}, {"status", status}}));
}

HttpResponse TestbedOk() { return JsonResponse(200, "{\"acknowledged\":true}"); }

// Reads an integer member; false when present but not an integer.
bool IntMember(const Json& body, const char* key, long long fallback, long long* out) {
  auto it = body.find(key);
  if (it == body.end()) {
    *out = fallback;
    return true;
  }
  if (!it->is_number_integer()) return false;
  *out = it->get<long long>();
  return true;
}

std::string StringMember(const Json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : "";
}

// Picks the error a failed bulk item carries when the caller names just a status: 429 gives a
// full-queue rejection, 409 a version conflict, and a status without its own case, such as 500, a
// generic exception.
EsError DefaultItemError(int status) {
  if (status == 429) {
    return MakeError(429, "es_rejected_execution_exception",
                     "rejected execution of org.elasticsearch.transport.TransportService$7@3a1c7d0e on "
                     "EsThreadPoolExecutor[bulk, queue capacity = 200, org.elasticsearch.common.util.concurrent."
                     "EsThreadPoolExecutor@5f6c1e2b[Running, pool size = 8, active threads = 8, queued tasks = 200, "
                     "completed tasks = 1024]]");
  }
  if (status == 400) return MapperParsing("failed to parse");
  if (status == 409) return MakeError(409, "version_conflict_engine_exception", "version conflict");
  if (status == 503) return MakeError(503, "unavailable_shards_exception", "primary shard is not active");
  return MakeError(status, "exception", "injected failure");
}

}  // namespace

// api_ keeps pointers to the store, pipelines and faults, so the class declares it after them;
// members are built in declaration order.
Service::Service(const Options& options)
    : options_(options),
      store_(options),
      pipelines_(options),
      log_(options.request_log_bytes),
      security_(options),
      api_(options, &store_, &pipelines_, &faults_) {}

HttpResponse Service::Handle(const HttpRequest& request, uint64_t connection_id) {
  // Matches the bare path or the prefix with its slash, so a path like /_testbedx still goes to
  // the node.
  if (request.path == "/_testbed" || request.path.rfind("/_testbed/", 0) == 0) return Testbed(request, connection_id);
  log_.Add(request);
  auto delay = faults_.TakeDelay(request.method, request.target);
  // Sleeping through the server lets Stop cut a long delay short.
  if (delay.count() > 0 && server_) server_->Sleep(delay);
  // Canned answers come before authentication, so an injected failure reaches clients with wrong
  // credentials too.
  if (auto canned = faults_.TakeCannedResponse(request.method, request.target)) return *canned;
  if (auto denied = security_.Check(request)) return *denied;
  HttpResponse response = Answer(request);
  // Added past authentication, as the node's REST layer does: a 401 of the
  // security layer goes out without it.
  if (options_.version.ProductHeader()) response.headers.push_back({"X-Elastic-Product", "Elasticsearch"});
  return response;
}

HttpResponse Service::Answer(const HttpRequest& request) {
  if (auto refused = CheckContentType(request)) return *refused;
  if (auto security = security_.Handle(request)) return *security;
  return api_.Handle(request);
}

// From 6.0 on every request with a body must declare a content type the
// node can parse; older nodes guess from the bytes.
std::optional<HttpResponse> Service::CheckContentType(const HttpRequest& request) const {
  // Bodiless requests pass without a header, as do all requests below 6.0.
  if (options_.version.major < 6 || request.body.empty()) return std::nullopt;
  const std::string* header = request.Header("content-type");
  std::string value = header ? *header : "";
  // Parameters are dropped and case ignored: "Application/JSON; charset=utf-8" becomes
  // "application/json" and passes. A missing header leaves an empty media type, which matches
  // nothing and gives 406.
  std::string media = value.substr(0, value.find(';'));
  while (!media.empty() && media.back() == ' ') media.pop_back();
  for (char& c : media) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* known :
       {"application/json", "application/x-ndjson", "application/smile", "application/cbor", "application/yaml"})
    if (media == known) return std::nullopt;
  Json body = {{"error", "Content-Type header [" + value + "] is not supported"}, {"status", 406}};
  return JsonResponse(406, body.dump());
}

HttpResponse Service::Testbed(const HttpRequest& request, uint64_t connection_id) {
  const std::string& path = request.path;
  const std::string& method = request.method;
  Json body = Json::object();
  // A blank body leaves the empty object in place, so the endpoints below fall back to their
  // defaults.
  if (request.body.find_first_not_of(" \t\r\n") != std::string::npos) {
    std::string error;
    if (!ParseJson(request.body, &body, &error) || !body.is_object()) {
      return TestbedError(400, "body must be a JSON object: " + error);
    }
  }
  // A known path with an unhandled method falls out of this chain to the 404 at the end.
  if (path == "/_testbed/requests") {
    if (method == "GET") return JsonResponse(200, log_.ToJson());
    if (method == "DELETE") {
      log_.Clear();
      return TestbedOk();
    }
  } else if (path == "/_testbed/faults") {
    if (method == "GET") return JsonResponse(200, Dump(faults_.ToJson()));
    if (method == "DELETE") {
      faults_.Clear();
      return TestbedOk();
    }
  } else if (path == "/_testbed/reset" && method == "POST") {
    // Returns faults, log, indexes and pipelines to empty. Security state and a running refusal
    // period are not touched.
    faults_.Clear();
    log_.Clear();
    store_.Clear();
    pipelines_.Clear();
    return TestbedOk();
  } else if (path == "/_testbed/faults/respond" && method == "POST") {
    long long count, status;
    // IntMember leaves its output unset when it fails, so the range tests must come after both
    // calls and rely on short-circuiting.
    if (!IntMember(body, "count", 1, &count) || !IntMember(body, "status", 500, &status) || status < 100 ||
        status > 999) {
      return TestbedError(400, "count and status must be integers (status 100-999)");
    }
    HttpResponse canned;
    canned.status = static_cast<int>(status);
    auto b = body.find("body");
    // No body gives an empty text answer, a string is sent as it stands, and other JSON is
    // serialized under the response's default content type. An explicit content_type overrides
    // each of these.
    if (b == body.end()) {
      canned.body = "";
      canned.content_type = "text/plain; charset=UTF-8";
    } else if (b->is_string()) {
      canned.body = b->get<std::string>();
      canned.content_type = "text/plain; charset=UTF-8";
    } else {
      canned.body = Dump(*b);
    }
    if (body.contains("content_type")) canned.content_type = StringMember(body, "content_type");
    if (body.contains("close") && body["close"].is_boolean()) canned.close = body["close"].get<bool>();
    faults_.AddCannedResponse(StringMember(body, "method"), StringMember(body, "path"), static_cast<int>(count),
                              std::move(canned));
    return TestbedOk();
  } else if (path == "/_testbed/faults/delay" && method == "POST") {
    long long count, ms;
    if (!IntMember(body, "count", -1, &count) || !IntMember(body, "ms", 0, &ms) || ms < 0) {
      return TestbedError(400, "ms and count must be integers");
    }
    faults_.AddDelay(StringMember(body, "method"), StringMember(body, "path"), static_cast<int>(count),
                     std::chrono::milliseconds(ms));
    return TestbedOk();
  } else if (path == "/_testbed/faults/bulk_items" && method == "POST") {
    long long status, requests;
    auto fraction = body.find("fraction");
    // The checks run left to right, so the number is read once it is known to exist and be
    // numeric.
    if (fraction == body.end() || !fraction->is_number() || fraction->get<double>() < 0 ||
        fraction->get<double>() > 1) {
      return TestbedError(400, "fraction must be a number from 0 to 1");
    }
    if (!IntMember(body, "status", 429, &status) || status < 100 || status > 999 ||
        !IntMember(body, "requests", -1, &requests)) {
      return TestbedError(400, "status and requests must be integers");
    }
    // The status selects a complete default error, and type and reason then replace just the parts
    // given. With {"fraction": 0.5} alone, half is the failure fraction and the error is the 429
    // rejection.
    EsError error = DefaultItemError(static_cast<int>(status));
    if (body.contains("type")) error.type = StringMember(body, "type");
    if (body.contains("reason")) error.reason = StringMember(body, "reason");
    faults_.SetBulkItemFailures(fraction->get<double>(), std::move(error), static_cast<int>(requests));
    return TestbedOk();
  } else if (path == "/_testbed/faults/refuse" && method == "POST") {
    long long ms;
    auto seconds = body.find("seconds");
    if (seconds != body.end()) {
      if (!seconds->is_number() || seconds->get<double>() < 0) return TestbedError(400, "seconds must be a number");
      // seconds wins over ms when both are given, and fractions count: 1.5 becomes 1500 ms.
      ms = static_cast<long long>(seconds->get<double>() * 1000);
    } else if (!IntMember(body, "ms", -1, &ms) || ms < 0) {
      return TestbedError(400, "give seconds or ms");
    }
    if (!server_) return TestbedError(500, "no server");
    // This connection is spared so that the answer can still be sent on it. Closing it afterwards
    // makes the client's next request open a new connection, which meets the refusal.
    server_->RefuseConnections(std::chrono::milliseconds(ms), connection_id);
    HttpResponse r = TestbedOk();
    r.close = true;
    return r;
  }
  return TestbedError(404, "no testbed endpoint for " + method + " " + path);
}

}  // namespace testbed::elasticsearch
