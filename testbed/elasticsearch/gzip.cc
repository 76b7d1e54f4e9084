/*
 * Unpacks gzip or zlib data through common::Inflate and turns its failure kinds into error texts.
 * On success the plain data lands in *out and *error is not touched; on failure *out stays empty.
 */
#include "testbed/elasticsearch/gzip.h"

#include "common/gzip.h"

namespace testbed::elasticsearch {

bool Inflate(std::string_view compressed, size_t max_size, std::string* out, std::string* error) {
  out->clear();
  common::InflateRules rules;
  rules.format = common::InflateRules::Format::kGzipOrZlib;
  rules.max_size = max_size;
  common::InflateFailure failure;
  common::Result<std::string> plain = common::Inflate(compressed, rules, &failure);
  if (plain.ok()) {
    *out = std::move(plain).value();
    return true;
  }
  // failure is read only once plain is known not to be ok. A bad header and corrupt data share one
  // text, with the message from common::Inflate as the detail.
  switch (failure) {
    case common::InflateFailure::kSetup: *error = "cannot start inflate"; break;
    case common::InflateFailure::kTooLarge:
      *error = "decompressed body is larger than " + std::to_string(max_size) + " bytes";
      break;
    case common::InflateFailure::kTruncated: *error = "corrupt compressed body: truncated stream"; break;
    case common::InflateFailure::kHeader:
    case common::InflateFailure::kCorrupt: *error = "corrupt compressed body: " + plain.status().message(); break;
  }
  return false;
}

}  // namespace testbed::elasticsearch
