// gzip and deflate for request bodies (Content-Encoding).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace testbed_es {

// Inflates a gzip or zlib stream (detected from its header). Fails with
// *error set on corrupt data or when the result would exceed `max_size`.
bool Inflate(std::string_view compressed, size_t max_size, std::string* out, std::string* error);

// gzip at the default level (for tests and tools).
std::string Gzip(std::string_view data);

}  // namespace testbed_es
