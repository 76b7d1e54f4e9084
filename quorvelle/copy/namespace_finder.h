// Which namespaces a copy covers: every collection MongoDB lists (with
// `copy`), or the named ones (copy-namespaces: exact "db.coll" or "db.*"),
// in both cases only those the daemon's namespace filters let through. The
// server's own databases (admin, local, config), views and system
// collections are never copied; quorvelle's own database and GridFS chunks
// are left out by the filters, as on the oplog path.
#pragma once

#include <mongoc/mongoc.h>

#include <functional>
#include <string>
#include <vector>

#include "common/status.h"

namespace quorvelle {

struct CopyScope {
  bool all = false;                     // copy
  std::vector<std::string> namespaces;  // copy-namespaces
  // Whether the daemon's filters let operations of the namespace through.
  std::function<bool(const std::string& ns)> admits;
};

// True for "db.coll" (collection may hold dots) and "db.*".
bool IsCopyNamespacePattern(const std::string& pattern);

// The namespaces to copy, sorted and each once. A listing that fails is an
// error naming what could not be listed.
common::Result<std::vector<std::string>> FindCopyNamespaces(mongoc_client_t* client, const CopyScope& scope);

}  // namespace quorvelle
