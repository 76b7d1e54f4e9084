/*
 * Turns a copy's counts into the lines an operator reads, and measures the time span the oplog
 * covers. The line builders work from their arguments alone, while OplogWindowSeconds queries the
 * server, reading one entry at each end of the oplog. A rate of 0 stands for "not known yet"
 * throughout: it suppresses both the time left and the window warning, and so keeps either from
 * dividing by zero.
 */
#include "quorvelle/copy/progress_reporter.h"

#include "common/bson.h"
#include "common/log.h"
#include "common/mongoc_handles.h"

namespace quorvelle {

namespace {

double Rate(int64_t documents, std::chrono::milliseconds elapsed) {
  if (elapsed.count() <= 0) return 0;
  return static_cast<double>(documents) * 1000.0 / static_cast<double>(elapsed.count());
}

// The oplog's natural order is its write order, so direction 1 yields the oldest entry and -1 the
// newest without an index. An empty oplog, a failed read and an entry without a timestamp all give
// nullopt.
std::optional<uint32_t> EdgeSeconds(mongoc_client_t* client, const tailer::Options& oplog, int direction) {
  common::MongoCollection collection(
      mongoc_client_get_collection(client, oplog.OpLogDatabaseName->c_str(), oplog.OpLogCollectionName->c_str()));
  common::BsonDoc opts;
  bson_t sort;
  BSON_APPEND_DOCUMENT_BEGIN(opts.get(), "sort", &sort);
  BSON_APPEND_INT32(&sort, "$natural", direction);
  bson_append_document_end(opts.get(), &sort);
  BSON_APPEND_INT64(opts.get(), "limit", 1);
  common::BsonDoc filter;
  common::MongoCursor cursor(mongoc_collection_find_with_opts(collection.get(), filter.get(), opts.get(), nullptr));
  const bson_t* doc = nullptr;
  if (!mongoc_cursor_next(cursor.get(), &doc)) return std::nullopt;
  bson_iter_t it;
  if (!bson_iter_init_find(&it, doc, "ts") || !BSON_ITER_HOLDS_TIMESTAMP(&it)) return std::nullopt;
  uint32_t seconds = 0, ordinal = 0;
  bson_iter_timestamp(&it, &seconds, &ordinal);
  return seconds;
}

}  // namespace

std::string CopyProgressLine(const std::string& ns, int64_t copied, int64_t estimated, int64_t copied_at_start,
                             std::chrono::milliseconds elapsed) {
  // Only this run's documents count towards the rate: 12000 copied with 5000 from earlier runs, in
  // 2000 ms, is 7000 documents or 3500 docs/s. Of 200000 estimated, 188000 remain, about 54 s.
  const double rate = Rate(copied - copied_at_start, elapsed);
  std::string line = common::Sprintf("Copying %s: %lld / %lld documents, %.0f docs/s", ns.c_str(),
                                     static_cast<long long>(copied), static_cast<long long>(estimated), rate);
  // The estimate dates from the start, so the count can pass it; the time left is then omitted
  // instead of turning negative.
  if (rate > 0 && estimated > copied)
    line += common::Sprintf(", about %.0f s left", static_cast<double>(estimated - copied) / rate);
  return line;
}

std::string CopyDoneLine(const std::string& ns, int64_t copied, std::chrono::milliseconds elapsed) {
  return common::Sprintf("Copied %s: %lld documents in %.1f s", ns.c_str(), static_cast<long long>(copied),
                         static_cast<double>(elapsed.count()) / 1000.0);
}

std::optional<std::string> CopyWindowWarning(int64_t remaining, double docs_per_second, int64_t window_seconds) {
  if (docs_per_second <= 0 || remaining <= 0) return std::nullopt;
  // For example, 188000 documents at 3500 docs/s need about 53.7 s: a window of 50 s warns, one of
  // 60 s does not.
  const double needed = static_cast<double>(remaining) / docs_per_second;
  if (needed <= static_cast<double>(window_seconds)) return std::nullopt;
  return common::Sprintf(
      "The copy needs about %.0f s more, longer than the oplog's window of %lld s: changes made meanwhile may be cut "
      "from the oplog before they are read; a larger oplog keeps the position",
      needed, static_cast<long long>(window_seconds));
}

std::optional<int64_t> OplogWindowSeconds(mongoc_client_t* client, const tailer::Options& oplog) {
  // EdgeSeconds dereferences both names, so they must be set before it is called.
  if (!oplog.OpLogDatabaseName || !oplog.OpLogCollectionName) return std::nullopt;
  std::optional<uint32_t> oldest = EdgeSeconds(client, oplog, 1), newest = EdgeSeconds(client, oplog, -1);
  if (!oldest || !newest) return std::nullopt;
  // Widened before subtracting, as unsigned 32-bit values would wrap if the newest were below the
  // oldest.
  return static_cast<int64_t>(*newest) - static_cast<int64_t>(*oldest);
}

}  // namespace quorvelle
