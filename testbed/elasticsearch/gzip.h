// gzip and deflate for request bodies (Content-Encoding), on common/gzip.h
// with the stand-in's own error texts.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace testbed::elasticsearch {

// Inflates a gzip or zlib stream (detected from its header). Fails with
// *error set on corrupt data or when the result would exceed `max_size`.
bool Inflate(std::string_view compressed, size_t max_size, std::string* out, std::string* error);

}  // namespace testbed::elasticsearch
