// Request tracing in verbose mode: every request to Elasticsearch, with its
// body, on the information log.
#pragma once

#include <string>
#include <string_view>

namespace quorvelle {

// Writes "<method> request sent to <url>" to the information log and then,
// when there is a body, "request body: <body>". A body carrying the gzip
// signature is shown decompressed; when its gzip header cannot be read only
// the first line is written, and when its data is corrupt the error log gets
// "unable to unzip response: <why>" and no body line is written.
// Keeps no state; safe to call from many threads (each call writes whole
// lines).
void TraceRequest(const std::string& method, const std::string& url, std::string_view body);

}  // namespace quorvelle
