#include "quorvelle/connections/trace.h"

#include "common/log.h"
#include "quorvelle/connections/gzip.h"

namespace quorvelle {

void TraceRequest(const std::string& method, const std::string& url, std::string_view body) {
  common::infoLog.Print(method + " request sent to " + url);
  if (body.empty()) return;
  // Bodies go through Print, not a %s format, so bytes after a NUL survive.
  if (!HasGzipSignature(body)) {
    common::infoLog.Print(std::string("request body: ").append(body));
    return;
  }
  GunzipResult plain = GzipDecompress(body);
  switch (plain.outcome) {
    case GunzipResult::Outcome::kBadHeader: return;
    case GunzipResult::Outcome::kBadData: common::errorLog.Print("unable to unzip response: " + plain.error); return;
    case GunzipResult::Outcome::kOk: common::infoLog.Print("request body: " + plain.data); return;
  }
}

}  // namespace quorvelle
