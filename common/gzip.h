// gzip (RFC 1952) and zlib (RFC 1950) streams on zlib, for request bodies:
// the daemon compresses what it sends and its tracer shows it decompressed;
// the Elasticsearch stand-in reads compressed bodies.
//
// Contract:
//  - GzipCompress writes one gzip member at the default level; it fails
//    only when zlib does, or for input of 4 GiB or more.
//  - Inflate reads a gzip stream, or a gzip or zlib stream told apart by
//    its header, as the rules say. Reading gzip only, every member's header
//    is checked before its data, so an unreadable header is told apart
//    from data that breaks further on; members that follow one another are
//    read as one stream, or everything after the first is ignored.
//  - Errors are values: the Status says why, and *failure (when given)
//    what kind of failure it was, for callers that word errors their own
//    way. The output is never partly filled on an error.
//  - No state: any thread may call any function.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/status.h"

namespace common {

Result<std::string> GzipCompress(std::string_view data);

// True when `data` starts with the gzip signature 0x1f 0x8b.
bool HasGzipSignature(std::string_view data);

struct InflateRules {
  enum class Format {
    kGzip,        // gzip members only
    kGzipOrZlib,  // one gzip or zlib stream, told by its header
  };
  Format format = Format::kGzip;
  // kGzip: members after the first are read on as the same stream (each
  // with a readable header). Otherwise, and always for kGzipOrZlib, bytes
  // after the end of the first stream are ignored.
  bool concatenated_members = true;
  // A stream that would inflate to more is refused.
  size_t max_size = SIZE_MAX;
};

enum class InflateFailure {
  kHeader,     // kGzip: the header of the first member cannot be read
  kTruncated,  // the input ends inside the stream
  kCorrupt,    // the data is not what it claims (zlib says why)
  kTooLarge,   // the input is 4 GiB or more, or the output over max_size
  kSetup,      // zlib could not start
};

Result<std::string> Inflate(std::string_view data, const InflateRules& rules = {}, InflateFailure* failure = nullptr);

}  // namespace common
