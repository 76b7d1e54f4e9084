// The MongoDB connection URL check. Properties:
//  - no crash, leak or unbounded work for any text;
//  - an accepted URL names at least one host, every port in 1..65535, and
//    under mongodb+srv exactly one host;
//  - the "mongodb://" scheme is optional: a text without a scheme and the
//    same text behind "mongodb://" get the same answer.
#include <string>

#include "quorvelle/connections/mongo_url.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

std::string Describe(const common::Result<quorvelle::MongoUrl>& url) {
  if (!url.ok()) return "error " + url.status().message();
  std::string out = url->srv ? "srv" : "plain";
  for (const quorvelle::MongoHost& h : url->hosts) out += " " + h.host + ":" + std::to_string(h.port);
  out += " db=" + url->database + " user=" + url->user.value_or("-") + " pw=" + url->password.value_or("-");
  out += " auth=" + url->auth_source + (url->auth_source_fixed ? "!" : "");
  out += " mech=" + url->auth_mechanism.value_or("-") + " svc=" + url->gssapi_service_name.value_or("-");
  out += " rs=" + url->replica_set.value_or("-") + (url->direct ? " direct" : "");
  out += " pool=" + (url->max_pool_size ? std::to_string(*url->max_pool_size) : "-");
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  std::string_view text = fuzz::Text(data, size);
  common::Result<quorvelle::MongoUrl> url = quorvelle::ParseMongoUrl(text);
  if (!url.ok()) {
    if (url.status().message().empty()) fuzz::Fault("a refusal without text", std::string(text));
  } else {
    if (url->hosts.empty()) fuzz::Fault("accepted without a host", std::string(text));
    if (url->srv && url->hosts.size() != 1) fuzz::Fault("mongodb+srv with several hosts", std::string(text));
    for (const quorvelle::MongoHost& h : url->hosts)
      if (h.port < 1 || h.port > 65535 || h.host.empty()) fuzz::Fault("a host that cannot be reached", Describe(url));
  }

  if (!text.empty() && !text.starts_with("mongodb")) {
    std::string with_scheme = "mongodb://" + std::string(text);
    std::string a = Describe(url), b = Describe(quorvelle::ParseMongoUrl(with_scheme));
    if (a != b) fuzz::Fault("the optional scheme changes the answer", a + " | " + b);
  }
  return 0;
}
