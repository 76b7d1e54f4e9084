/*
 * Reshapes the results of the common gzip functions: compression failures become nullopt, and
 * decompression failures become one of two outcomes.
 */
#include "quorvelle/connections/gzip.h"

namespace quorvelle {

std::optional<std::string> GzipCompress(std::string_view data) {
  common::Result<std::string> packed = common::GzipCompress(data);
  if (!packed.ok()) return std::nullopt;
  return std::move(packed).value();
}

GunzipResult GzipDecompress(std::string_view data) {
  GunzipResult result;
  common::InflateFailure failure;
  common::Result<std::string> plain = common::Inflate(data, {}, &failure);
  if (plain.ok()) {
    result.data = std::move(plain).value();
    return result;
  }
  // `failure` is consulted only after Inflate has failed; whatever is not a header failure counts
  // as bad data.
  result.outcome =
      failure == common::InflateFailure::kHeader ? GunzipResult::Outcome::kBadHeader : GunzipResult::Outcome::kBadData;
  result.error = plain.status().message();
  return result;
}

}  // namespace quorvelle
