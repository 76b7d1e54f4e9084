/*
 * Decides whether a request may pass and makes new API keys. Check compares the Authorization
 * header with the configured user or with the key map, and every refusal goes through Denied,
 * which shapes the 401 for the version. Handle answers only the key-creation path and does no
 * authentication itself, so Check must run before it. Keys from the flags and keys made later live
 * in the same map; that map and the random generator change while threads run, so mu_ guards both.
 */
#include "testbed/elasticsearch/security.h"

#include "common/base64.h"
#include "testbed/elasticsearch/es_error.h"
#include "testbed/elasticsearch/ingest.h"

namespace testbed::elasticsearch {
namespace {

const char kBasicChallenge[] = "Basic realm=\"security\" charset=\"UTF-8\"";

// The credentials after `scheme` ("Basic ", "ApiKey "), decoded; false when
// the header uses another scheme.
bool DecodeCredentials(const std::string* header, std::string_view scheme, std::string* decoded) {
  if (!header || header->size() < scheme.size() || !EqualsIgnoreCase(header->substr(0, scheme.size()), scheme)) {
    return false;
  }
  std::string token = header->substr(scheme.size());
  while (!token.empty() && token.front() == ' ') token.erase(token.begin());
  char bad;
  // Text that is not base64 still returns true, with nothing decoded: the scheme did match. Check
  // then finds no colon and answers with a failed login instead of missing credentials.
  if (!DecodeBase64(token, decoded, &bad)) decoded->clear();
  return true;
}

// Unpadded URL-safe base64: 15 bytes give 20 characters and 16 give 22. Its alphabet has no colon,
// so an id made this way can be joined to its key with one.
std::string UrlBase64(const std::string& bytes) {
  return common::Base64Encode(bytes, {.alphabet = common::Base64Alphabet::kUrl, .padded = false});
}

}  // namespace

// Keeps a reference to `options`, which must outlive this object. The keys are copied into the map
// without the lock, as no other thread can hold the object yet. For an id given twice the last key
// wins.
Security::Security(const Options& options) : options_(options), random_(std::random_device{}()) {
  for (const std::string& entry : options.api_keys) {
    size_t colon = entry.find(':');
    api_keys_[entry.substr(0, colon)] = entry.substr(colon + 1);
  }
}

HttpResponse Security::Denied(const std::string& reason, const std::string& api_key_failure) const {
  const EsVersion& v = options_.version;
  if (v.opensearch) {
    // The OpenSearch security plugin answers in plain text.
    HttpResponse r = TextResponse(401, "Unauthorized");
    r.headers.push_back({"WWW-Authenticate", "Basic realm=\"OpenSearch Security\""});
    return r;
  }
  EsError e = MakeError(401, "security_exception", reason);
  // Added only when an API key was tried and failed; the other callers pass an empty text.
  if (!api_key_failure.empty()) e.extra["additional_unsuccessful_credentials"] = api_key_failure;
  HttpResponse r;
  if (v.SevenOrLater()) {
    // API keys exist from 7.0 and are offered as a second challenge.
    e.extra["header"] = {{"WWW-Authenticate", OrderedJson::array({kBasicChallenge, "ApiKey"})}};
    r = JsonResponse(401, e.Body());
    // Each challenge goes out as a header of its own, while the body lists both in one array.
    r.headers.push_back({"WWW-Authenticate", kBasicChallenge});
    r.headers.push_back({"WWW-Authenticate", "ApiKey"});
  } else {
    e.extra["header"] = {{"WWW-Authenticate", kBasicChallenge}};
    r = JsonResponse(401, e.Body());
    r.headers.push_back({"WWW-Authenticate", kBasicChallenge});
  }
  return r;
}

std::optional<HttpResponse> Security::Check(const HttpRequest& request) const {
  if (!options_.RequiresAuth()) return std::nullopt;
  const EsVersion& v = options_.version;
  const std::string* header = request.Header("Authorization");
  std::string decoded;
  if (DecodeCredentials(header, "Basic ", &decoded)) {
    // Splits at the first colon, so a password may contain more: "bob:a:b" is user bob with
    // password a:b. Text without a colon is refused whatever it holds.
    size_t colon = decoded.find(':');
    std::string user = decoded.substr(0, colon);
    std::string password = colon == std::string::npos ? "" : decoded.substr(colon + 1);
    if (colon != std::string::npos && user == options_.user && password == options_.password) return std::nullopt;
    return Denied("unable to authenticate user [" + user + "] for REST request [" + request.target + "]", "");
  }
  // On OpenSearch and before 7.0 this scheme is not looked at, so such a header ends in the
  // missing-credentials answer below.
  if (v.SevenOrLater() && !v.opensearch && DecodeCredentials(header, "ApiKey ", &decoded)) {
    size_t colon = decoded.find(':');
    std::string id = decoded.substr(0, colon);
    std::string failure;
    if (colon == std::string::npos) {
      failure = "API key: invalid ApiKey value";
    } else {
      // CreateApiKey may insert on another thread, so the lock is held for as long as `found` is
      // used.
      std::lock_guard<std::mutex> lock(mu_);
      auto found = api_keys_.find(id);
      if (found != api_keys_.end() && found->second == decoded.substr(colon + 1)) return std::nullopt;
      failure = found == api_keys_.end() ? "API key: unable to find apikey with id " + id
                                         : "API key: invalid credentials for API key [" + id + "]";
    }
    return Denied(
        "unable to authenticate with provided credentials and anonymous access is not allowed for this request",
        failure);
  }
  return Denied(std::string(v.SevenOrLater() ? "missing authentication credentials" : "missing authentication token") +
                    " for REST request [" + request.target + "]",
                "");
}

std::optional<HttpResponse> Security::Handle(const HttpRequest& request) {
  const EsVersion& v = options_.version;
  // Nothing returned means the request is not for this class, and that includes other methods on
  // the same path.
  if (!v.SevenOrLater() || v.opensearch || request.path != "/_security/api_key") return std::nullopt;
  if (request.method != "POST" && request.method != "PUT") return std::nullopt;
  // With security off, Check never looks at a key, so none is made.
  if (!options_.RequiresAuth()) {
    EsError e = IllegalArgument("API keys are not enabled");
    return JsonResponse(400, e.Body());
  }
  return CreateApiKey(request);
}

HttpResponse Security::CreateApiKey(const HttpRequest& request) {
  Json body;
  std::string error;
  if (!ParseJson(request.body, &body, &error) || !body.is_object()) {
    // `error` is empty when the body was valid JSON but not an object, hence the text of its own.
    EsError e = ParseException(error.empty() ? "request body must be an object" : error);
    return JsonResponse(400, e.Body());
  }
  auto name = body.find("name");
  if (name == body.end() || !name->is_string() || name->get<std::string>().empty()) {
    EsError e = ValidationFailed({"api key name is required"});
    return JsonResponse(e.status, e.Body());
  }
  std::string id, key;
  {
    // The lock covers the generator as well as the map, because each draw changes the generator's
    // state.
    std::lock_guard<std::mutex> lock(mu_);
    auto random_bytes = [&](size_t n) {
      std::string bytes(n, '\0');
      for (char& c : bytes) c = static_cast<char>(random_());
      return bytes;
    };
    id = UrlBase64(random_bytes(15));
    key = UrlBase64(random_bytes(16));
    api_keys_[id] = key;
  }
  OrderedJson out = OrderedJson::object();
  out["id"] = id;
  out["name"] = name->get<std::string>();
  out["api_key"] = key;
  // The ready-made credential: a client sends it after "ApiKey ", and Check decodes it back to
  // id:key.
  out["encoded"] = common::Base64Encode(id + ":" + key);
  return JsonResponse(200, Dump(out));
}

}  // namespace testbed::elasticsearch
