// An action Elasticsearch will never take, as its record names it: which
// operation it came from, what it was, why it was refused, and the document
// it carried. The bulk indexer's senders and the indexing handlers make
// them; the dead-letter file (pipeline/dead_letter/) writes them down.
#pragma once

#include <string>
#include <string_view>

#include "tailer/op.h"

namespace quorvelle {

struct RefusedAction {
  // What `body` holds.
  enum class Body {
    kNone,  // no document: a delete
    kJson,  // the document's JSON, as a bulk request carries it
    kBson,  // the document's BSON bytes: it has no JSON form
  };

  tailer::MongoTimestamp timestamp = 0;  // the operation's oplog position
  std::string ns;                        // the operation's namespace
  std::string id;                        // the Elasticsearch id ("" when empty)
  std::string action;                    // "index" or "delete"
  std::string error;                     // why it was refused
  Body body_kind = Body::kNone;
  std::string body;
};

// The record of `op` refused before anything was sent: its document (when
// it has one) in JSON without the keys Elasticsearch reserves at the top,
// or as BSON bytes when it cannot be written as JSON.
RefusedAction RefusedOperation(const tailer::Op& op, std::string_view id, std::string_view action, std::string error);

}  // namespace quorvelle
