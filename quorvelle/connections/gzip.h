// gzip for request bodies: compression at the default level, and the
// decompression the request tracer uses to show what was sent. Both are
// common/gzip.h in the shape the connection code and the tracer use.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/gzip.h"

namespace quorvelle {

// The gzip member of `data` (default level); nullopt only when zlib fails.
std::optional<std::string> GzipCompress(std::string_view data);

// What became of a decompression. A body whose gzip header cannot be read is
// told apart from one that fails further on, because the tracer stays silent
// about the first and reports the second.
struct GunzipResult {
  enum class Outcome { kOk, kBadHeader, kBadData };
  Outcome outcome = Outcome::kOk;
  std::string data;   // the whole decompressed stream when kOk, else empty
  std::string error;  // why, when not kOk
};

// Decompresses every gzip member of `data` (concatenated members are one
// stream). Truncated input is kBadData with "unexpected EOF".
GunzipResult GzipDecompress(std::string_view data);

// True when `data` starts with the gzip signature 0x1f 0x8b.
using common::HasGzipSignature;

}  // namespace quorvelle
