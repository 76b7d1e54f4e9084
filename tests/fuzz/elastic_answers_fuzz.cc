// The readers of what Elasticsearch answers (or a proxy, or a misbehaving
// node, in its place): the error of a status (305 and above, with its JSON
// body or any other), the root probe, the index listing, and the JSON
// reader under them. Properties:
//  - no crash, leak or unbounded work for any status, media type and body;
//  - a status's verdict follows the documented rule: 304 and below
//    succeed, 404 is "record not found", every other status is an error
//    with a text;
//  - the JSON object reader and its check agree, and read every JSON object
//    a second, strict parser (nlohmann) reads, outside libbson's
//    extended-JSON "$" keys, the NULs BSON keys cannot hold and raw NUL
//    bytes (where nlohmann stops reading), and integers beyond int64: a
//    well-formed answer is never taken for garbage (being more lenient, as
//    with raw control bytes in strings, is no fault);
//  - an accepted probe answer has a version number.
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "quorvelle/connections/elastic.h"
#include "quorvelle/connections/elastic_json.h"
#include "quorvelle/connections/elastic_setup.h"
#include "tests/fuzz/answer_input.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

// An integer of 19 digits or more may lie outside int64, where libbson's
// reader stops ("out of range") and nlohmann goes on in another type.
bool HasLongDigitRun(std::string_view text) {
  size_t run = 0;
  for (char c : text) {
    run = c >= '0' && c <= '9' ? run + 1 : 0;
    if (run >= 19) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16384) return 0;
  fuzz::Answer answer = fuzz::ReadAnswer(fuzz::Text(data, size));
  const std::string& body = answer.body;

  common::Status error =
      quorvelle::ElasticAnswerError(answer.status, answer.content_type, body, std::chrono::system_clock::time_point{});
  if (answer.status == 404) {
    if (error.message() != "record not found") fuzz::Fault("404 read otherwise", error.message());
  } else if (answer.status < 305) {
    if (!error.ok()) fuzz::Fault("a success read as an error", error.message());
  } else if (error.ok() || error.message().empty()) {
    fuzz::Fault("an error status read as success", std::to_string(answer.status));
  }

  common::Result<common::BsonDoc> object = quorvelle::ParseJsonObject(body);
  if (object.ok() != quorvelle::CheckJsonObject(body).ok()) fuzz::Fault("the reader and its check disagree", body);
  if (object.ok()) {
    for (const char* key : {"error", "status", "version"}) (void)quorvelle::JsonMemberText(object->get(), key);
  }
  if (body.find('$') == std::string::npos && body.find("\\u0000") == std::string::npos &&
      body.find('\0') == std::string::npos && !HasLongDigitRun(body)) {
    nlohmann::json parsed = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
    const bool reference = !parsed.is_discarded() && parsed.is_object();
    if (reference && !object.ok())
      fuzz::Fault("the JSON readers disagree", body + " | " + (object.ok() ? "accepted" : object.status().message()));
  }

  common::Result<quorvelle::ElasticVersion> version = quorvelle::ReadElasticVersion(body);
  if (version.ok() && version->number.empty()) fuzz::Fault("a version without a number", body);
  if (!version.ok() && version.status().message().empty()) fuzz::Fault("a probe refusal without text", body);

  (void)quorvelle::CatIndexNames(body);
  return 0;
}
