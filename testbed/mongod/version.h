// The MongoDB release the server presents itself as (--version): what
// hello and buildInfo report, and the few behaviours that changed between
// releases.
#pragma once

#include <cstdint>
#include <string_view>

namespace testbed::mongod {

struct ServerVersion {
  std::string_view name;     // as --version takes it: "6.0"
  const char* release;       // buildInfo.version
  int32_t version_array[4];  // buildInfo.versionArray
  int32_t max_wire_version;  // hello.maxWireVersion
  // Multi-deletes are written as applyOps batches by default (6.1 and
  // later; 6.0 had the switch but left it off).
  bool batches_deletes;
  // drop of a missing collection answers ok (7.0 and later) instead of
  // NamespaceNotFound.
  bool drop_missing_is_ok;
};

// The release named `name`; null when the server does not offer it.
const ServerVersion* FindVersion(std::string_view name);
// The names FindVersion knows, for messages: "6.0, 7.0, 8.0".
const char* VersionNames();

}  // namespace testbed::mongod
