/*
 * Copies a refused operation and the reason into a self-contained record, its document as JSON
 * where the writer manages that and as raw BSON bytes otherwise.
 */
#include "quorvelle/pipeline/bulk/refused_action.h"

#include "quorvelle/pipeline/bulk/json_writer.h"

namespace quorvelle {

RefusedAction RefusedOperation(const tailer::Op& op, std::string_view id, std::string_view action, std::string error) {
  RefusedAction refused;
  refused.timestamp = op.Timestamp;
  refused.ns = op.Namespace;
  refused.id = std::string(id);
  refused.action = std::string(action);
  refused.error = std::move(error);
  // Without a document the defaults stand: body_kind is kNone and body is empty.
  if (!op.Data) return refused;
  if (AppendDocumentJsonWithoutReservedKeys(op.Data->get(), &refused.body).ok()) {
    refused.body_kind = RefusedAction::Body::kJson;
  } else {
    // The writer leaves the text as it was on failure: empty.
    refused.body.assign(reinterpret_cast<const char*>(bson_get_data(op.Data->get())), op.Data->get()->len);
    refused.body_kind = RefusedAction::Body::kBson;
  }
  return refused;
}

}  // namespace quorvelle
