// The process-wide HTTP transport to Elasticsearch: which certificate
// authorities HTTPS trusts.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/status.h"

namespace quorvelle {

// With `pem_file` empty: does nothing and succeeds, so HTTPS checks servers
// against the system's authorities. Otherwise reads the file ("open <path>:
// <reason>" when it cannot) and makes the certificates in it the only trusted
// roots of every later HTTPS request to Elasticsearch. A file holding no
// certificate leaves nothing trusted, so every handshake then fails. No
// client certificate is configured; plain http is unaffected.
// Called once at start-up, before any request.
common::Status ConfigHttpTransport(const std::string& pem_file);

// The PEM text now trusted; null when the system's authorities apply.
std::shared_ptr<const std::string> HttpTrustedRoots();

// Replaces the trusted roots (null: the system's). Tests use it to undo
// ConfigHttpTransport.
void SetHttpTrustedRoots(std::shared_ptr<const std::string> pem);

// Moves on with every SetHttpTrustedRoots, and is read without a lock: a
// transfer handle set up while it read the same still trusts the roots in
// force, so a request need not take them again.
uint64_t HttpTrustedRootsVersion();

// The whole content of `path`, or "open <path>: <reason>" /
// "read <path>: <reason>".
common::Result<std::string> ReadWholeFile(const std::string& path);

}  // namespace quorvelle
