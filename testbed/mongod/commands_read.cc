// Reading and writing documents: find, getMore, killCursors, count and
// aggregate.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "common/bson.h"
#include "testbed/mongod/bson_util.h"
#include "testbed/mongod/commands.h"
#include "testbed/mongod/crud_util.h"
#include "testbed/mongod/matcher.h"
#include "testbed/mongod/query_shape.h"

namespace testbed::mongod {

namespace {

// The record id is cast to signed before printing, so a position of 7 reads RecordId(7) and one
// with the top bit set prints as negative. GetMore uses this text both for a position that was
// really lost and for the armed fault.
std::string LostPositionMessage(uint64_t position) {
  return "Executor error during getMore :: caused by :: CollectionScan died due to failure to restore tailable "
         "cursor position. Last seen record id: RecordId(" +
         std::to_string(static_cast<int64_t>(position)) + ")";
}

// ---------------------------------------------------------------- find

Status FindCommand(CommandContext& ctx, const CommandRequest& req, bson_t* reply) {
  // Arguments, filter, projection, sort and bounds are all read and compiled before AppendCursor
  // touches the reply, so a rejected find returns its Status with no half-written cursor document.
  // Keep new checks above that point.
  std::string name;
  Status s = CollectionName(req, &name);
  if (!s.ok()) return s;
  bson_t filter, sort_doc, projection_doc;
  bool has_filter, has_sort, has_projection;
  if (!(s = OptionalDocument(req, "filter", &filter, &has_filter)).ok()) return s;
  if (!(s = OptionalDocument(req, "sort", &sort_doc, &has_sort)).ok()) return s;
  if (!(s = OptionalDocument(req, "projection", &projection_doc, &has_projection)).ok()) return s;
  int64_t skip = 0, limit = 0, batch_size = 0;
  bool has_skip, has_limit, has_batch;
  if (!(s = OptionalCount(req.body, req.name, "skip", &skip, &has_skip)).ok()) return s;
  if (!(s = OptionalCount(req.body, req.name, "limit", &limit, &has_limit)).ok()) return s;
  if (!(s = OptionalCount(req.body, req.name, "batchSize", &batch_size, &has_batch)).ok()) return s;
  bool single_batch = Flag(req.body, "singleBatch");
  bool tailable = Flag(req.body, "tailable");
  bool await_data = Flag(req.body, "awaitData");
  if (await_data && !tailable) return Status(kFailedToParse, "Cannot set 'awaitData' without also setting 'tailable'");
  if (tailable && single_batch) return Status(kFailedToParse, "Cannot set 'tailable' with 'singleBatch'");

  std::unique_ptr<Matcher> matcher;
  if (!(s = Matcher::Compile(has_filter ? &filter : nullptr, &matcher)).ok()) return s;
  std::unique_ptr<Projection> projection;
  if (!(s = Projection::Compile(has_projection ? &projection_doc : nullptr, &projection)).ok()) return s;
  SortOrder sort;
  if (!(s = SortOrder::Compile(has_sort ? &sort_doc : nullptr, &sort)).ok()) return s;
  IdBounds bounds;
  if (!(s = IdBounds::Read(req.body, &bounds)).ok()) return s;
  // Bounds walk the _id index, so its order is the scan's unless a sort says otherwise.
  if (bounds.present() && sort.keys.empty()) sort.keys.push_back(SortOrder::Key{"_id", 1});

  std::string ns = req.db + "." + name;
  Collection* c = ctx.store.Find(req.db, name);
  bson_t cursor_doc, batch;
  // The limit also caps the first batch: with limit 5 and no batchSize the writer gets 5 if the
  // default is larger. A limit of 0 counts as no limit, here and in the tests further down.
  int64_t first_batch = has_batch ? batch_size : kDefaultFirstBatch;
  if (has_limit && limit > 0 && limit < first_batch) first_batch = limit;

  if (tailable) {
    // Only an existing collection can fail the capped test. A missing one passes on and gets an
    // empty batch with cursor id 0, so the client has nothing to poll and must issue the find
    // again.
    if (c && !c->capped)
      return Status(kBadValue,
                    "error processing query: ns=" + ns + " tailable cursor requested on non capped collection");
    if (!sort.keys.empty() || sort.natural_direction != 1)
      return Status(kBadValue, "error processing query: ns=" + ns +
                                   " invalid sort specified for tailable cursor: " + ShellString(&sort_doc));
    AppendCursor(reply, "firstBatch", &batch, &cursor_doc);
    if (!c) {
      FinishCursor(reply, &cursor_doc, &batch, 0, ns);
      return Status::Ok();
    }
    auto it = c->records.begin();
    // For the oplog, a lower bound on ts in the filter is used directly as a record id, which lets
    // the scan start there instead of at the oldest entry. This holds only while oplog record ids
    // follow its ts values. The matcher still tests each document from there on.
    uint64_t bound;
    bool inclusive;
    if (matcher->ts_lower_bound(&bound, &inclusive) && c == ctx.store.oplog())
      it = inclusive ? c->records.lower_bound(bound) : c->records.upper_bound(bound);
    // Position is the id of the last record already dealt with, and GetMore resumes strictly after
    // it. With records 3, 5, 8 and an inclusive bound of 5, the scan starts at 5 and position
    // starts at 3. It is 0 when the scan begins at the first record or the collection is empty.
    uint64_t position = it == c->records.begin() ? 0 : std::prev(it)->first;
    BatchWriter writer(&batch, first_batch);
    for (; it != c->records.end(); ++it) {
      const bson_t* doc = it->second.get();
      // The room check comes before position moves, so a document that does not fit stays unread
      // and opens the next batch. Records that fail the filter still move position, which keeps
      // GetMore from testing them again.
      if (writer.Full(doc)) break;
      position = it->first;
      if (matcher->Matches(doc)) writer.Add(doc, projection.get());
    }
    auto cursor = std::make_shared<Cursor>();
    cursor->id = ctx.store.NewCursorId();
    cursor->db = req.db;
    cursor->collection = name;
    cursor->ns = ns;
    // The uuid pins the cursor to this very collection. GetMore compares it, so a collection
    // dropped and created again under the same name ends the cursor instead of feeding it
    // unrelated records.
    memcpy(cursor->uuid, c->uuid, 16);
    cursor->tailable = true;
    cursor->await_data = await_data;
    cursor->position = position;
    cursor->matcher = std::move(matcher);
    cursor->projection = std::move(projection);
    // The id is copied out first because the next line moves the cursor pointer away, after which
    // it can't be read through this variable.
    int64_t id = cursor->id;
    ctx.store.AddCursor(std::move(cursor));
    FinishCursor(reply, &cursor_doc, &batch, id, ns);
    return Status::Ok();
  }

  AppendCursor(reply, "firstBatch", &batch, &cursor_doc);
  if (!c) {
    FinishCursor(reply, &cursor_doc, &batch, 0, ns);
    return Status::Ok();
  }
  // A hit borrows the document from the collection, so hits are valid only while the store stays
  // locked and unchanged. Documents that must outlive this command go through Projected into the
  // cursor's pending list.
  struct Hit {
    const bson_t* doc;
    size_t order = 0;  // position in the scan
  };
  std::vector<Hit> hits;
  bool field_sort = !sort.keys.empty();
  // Without a field sort the scan may stop after skip + limit matches: skip 5 and limit 10 need
  // 15. With a field sort any later record could still come first, so the scan has no such cap.
  size_t want =
      (!field_sort && has_limit && limit > 0) ? static_cast<size_t>(skip) + static_cast<size_t>(limit) : SIZE_MAX;
  // The copy's read: everything from a bound on in _id order, through the
  // kept _id order, so each batch costs its own size.
  const bool id_walk = bounds.present() && sort.keys.size() == 1 && sort.keys[0].path == "_id" &&
                       sort.keys[0].direction == 1 && matcher->matches_everything() && !matcher->id_keys();
  if (id_walk) {
    const auto& order = c->id_order;
    // The lower bound is inclusive and the upper one exclusive: with min 10 and max 20, _id 10 is
    // returned and _id 20 ends the walk. Neighbouring ranges that share a bound therefore neither
    // overlap nor leave a gap.
    auto it = bounds.has_min ? order.lower_bound(common::BsonValue(&bounds.min)) : order.begin();
    const size_t wanted = has_limit && limit > 0 ? static_cast<size_t>(skip) + static_cast<size_t>(limit) : SIZE_MAX;
    for (; it != order.end() && hits.size() < wanted; ++it) {
      if (bounds.has_max && CompareValues(*it->first.get(), bounds.max) >= 0) break;
      hits.push_back(Hit{it->second->second.get(), hits.size()});
    }
  } else if (field_sort) {
    // When the filter names specific _id values, MatchingRecords finds the candidates and only the
    // bounds remain to be checked. Otherwise every record is tested, with the bounds first. Order
    // is set to the hit's index before sorting, which the comparison below depends on.
    if (matcher->id_keys()) {
      for (const auto& r : MatchingRecords(*c, *matcher, SIZE_MAX))
        if (bounds.Holds(r.doc)) hits.push_back(Hit{r.doc, hits.size()});
    } else {
      for (const auto& [id, doc] : c->records)
        if (bounds.Holds(doc.get()) && matcher->Matches(doc.get())) hits.push_back(Hit{doc.get(), hits.size()});
    }
    // Ties keep the scan's order; with a limit only the first ones need
    // ordering, so reading a large collection a batch at a time stays cheap.
    // A sort on _id alone (the copy's batches) compares values read once.
    const bool by_id = sort.keys.size() == 1 && sort.keys[0].path == "_id";
    // Wrapped: a vector of the aligned typedef itself drops its alignment.
    struct IdValue {
      bson_value_t value;
    };
    std::vector<IdValue> ids;
    // The ids are stored by original hit index, not by current place, because sorting moves the
    // hits. Each lookup therefore goes through Hit::order, which travels with its hit. A document
    // without _id sorts as null.
    if (by_id) {
      ids.resize(hits.size());
      for (size_t i = 0; i < hits.size(); ++i) {
        bson_iter_t it;
        if (bson_iter_init_find(&it, hits[i].doc, "_id"))
          ids[i].value = *bson_iter_value(&it);
        else
          ids[i].value.value_type = BSON_TYPE_NULL;
      }
    }
    // partial_sort is not stable, so equal keys are settled by scan order. Without that, two
    // documents with the same sort value could swap places between one request and the next, and
    // paging with skip and limit could repeat or lose one.
    auto before = [&](const Hit& a, const Hit& b) {
      const int order = by_id ? sort.keys[0].direction * CompareValues(ids[a.order].value, ids[b.order].value)
                              : sort.Compare(a.doc, b.doc);
      return order != 0 ? order < 0 : a.order < b.order;
    };
    const size_t wanted = has_limit && limit > 0 ? static_cast<size_t>(skip) + static_cast<size_t>(limit) : SIZE_MAX;
    // Only the first skip + limit hits are put in order and the rest are dropped: with 1000 hits,
    // skip 10 and limit 20, just 30 are kept. The skipped ones must be sorted too, as they decide
    // where the result starts.
    if (wanted < hits.size()) {
      std::partial_sort(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(wanted), hits.end(), before);
      hits.resize(wanted);
    } else {
      std::stable_sort(hits.begin(), hits.end(),
                       [&](const Hit& a, const Hit& b) { return sort.Compare(a.doc, b.doc) < 0; });
    }
  } else if (matcher->id_keys() || sort.natural_direction == 1) {
    // With _id keys all matches are fetched whatever the limit, because a reverse natural sort has
    // to turn the full list around before the limit cuts it. The cut itself happens below, where
    // begin and end are computed.
    for (const auto& r : MatchingRecords(*c, *matcher, matcher->id_keys() ? SIZE_MAX : want))
      hits.push_back(Hit{r.doc});
    if (sort.natural_direction == -1) std::reverse(hits.begin(), hits.end());
  } else {
    // A reverse natural scan walks the records from the newest id down and can stop at the wanted
    // number, so no reversal is needed afterwards.
    for (auto it = c->records.rbegin(); it != c->records.rend() && hits.size() < want; ++it)
      if (matcher->Matches(it->second.get())) hits.push_back(Hit{it->second.get()});
  }
  // A skip beyond the result is clamped to its size, which gives an empty batch rather than an
  // index past the end. With 8 hits, skip 5 and limit 10, begin is 5 and end is min(8, 15) = 8.
  size_t begin = std::min(hits.size(), static_cast<size_t>(skip));
  size_t end = hits.size();
  if (has_limit && limit > 0) end = std::min(end, begin + static_cast<size_t>(limit));

  BatchWriter writer(&batch, first_batch);
  size_t i = begin;
  for (; i < end && !writer.Full(hits[i].doc); ++i) writer.Add(hits[i].doc, projection.get());
  // Id 0 tells the client that no getMore is needed. It is sent when everything fitted, and also
  // for singleBatch, where hits left over are dropped on purpose.
  if (i == end || single_batch) {
    FinishCursor(reply, &cursor_doc, &batch, 0, ns);
    return Status::Ok();
  }
  auto cursor = std::make_shared<Cursor>();
  cursor->id = ctx.store.NewCursorId();
  cursor->db = req.db;
  cursor->collection = name;
  cursor->ns = ns;
  memcpy(cursor->uuid, c->uuid, 16);
  // The remaining results are projected and stored now, so later writes to the collection do not
  // change what this cursor returns. GetMore then sends them as they are, without a projection.
  for (; i < end; ++i) cursor->pending.push_back(Projected(hits[i].doc, projection.get()));
  int64_t id = cursor->id;
  ctx.store.AddCursor(std::move(cursor));
  FinishCursor(reply, &cursor_doc, &batch, id, ns);
  return Status::Ok();
}

// ---------------------------------------------------------------- getMore

Status GetMore(CommandContext& ctx, const CommandRequest& req, bson_t* reply) {
  bson_iter_t it;
  int64_t id = 0;
  // Only a 64-bit integer is accepted as cursor id; an int32 or a double of the same value is
  // refused with TypeMismatch.
  if (!bson_iter_init_find(&it, req.body, "getMore") || !BSON_ITER_HOLDS_INT64(&it))
    return Status(kTypeMismatch, "BSON field 'getMore.getMore' is the wrong type, expected type 'long'");
  id = bson_iter_int64(&it);
  std::string_view collection;
  if (!bson_iter_init_find(&it, req.body, "collection") || !ReadString(&it, &collection))
    return Status(kFailedToParse, "BSON field 'getMore.collection' is missing but a required field");
  int64_t batch_size = 0, max_time_ms = 0;
  bool has_batch, has_max_time;
  Status s;
  if (!(s = OptionalCount(req.body, req.name, "batchSize", &batch_size, &has_batch)).ok()) return s;
  if (!(s = OptionalCount(req.body, req.name, "maxTimeMS", &max_time_ms, &has_max_time)).ok()) return s;

  // The shared pointer keeps the cursor alive for this call even if another connection kills it
  // while the wait below has released the store's lock.
  std::shared_ptr<Cursor> cursor = ctx.store.FindCursor(id);
  if (!cursor) return Status(kCursorNotFound, "cursor id " + std::to_string(id) + " not found");
  std::string ns = req.db + "." + std::string(collection);
  if (cursor->db != req.db || cursor->collection != collection)
    return Status(kUnauthorized, "Requested getMore on namespace '" + ns +
                                     "', but cursor belongs to a different "
                                     "namespace " +
                                     cursor->ns);
  // An awaiting getMore gives up the lock while it sleeps, so a second request can reach the same
  // cursor. This flag turns it away, since two readers would both move the position.
  if (cursor->in_use) return Status(292, "cursor id " + std::to_string(id) + " is already in use");
  if (has_max_time && !cursor->await_data)
    return Status(kBadValue, "cannot set maxTimeMS on getMore command for a non-awaitData cursor");
  cursor->last_used = std::chrono::steady_clock::now();

  bson_t cursor_doc, batch;
  // A batchSize of 0 or none is passed on as -1, unlike in find, where an explicit 0 reaches the
  // writer as 0.
  int64_t max_docs = has_batch && batch_size > 0 ? batch_size : -1;

  Collection* current = ctx.store.Find(cursor->db, cursor->collection);
  if (!current || memcmp(current->uuid, cursor->uuid, 16) != 0) {
    ctx.store.KillCursor(id);
    return Status(kQueryPlanKilled, "Executor error during getMore :: caused by :: collection dropped");
  }

  if (!cursor->tailable) {
    AppendCursor(reply, "nextBatch", &batch, &cursor_doc);
    BatchWriter writer(&batch, max_docs);
    // With 5 pending documents and batchSize 2, three calls send 2, 2 and 1. The third finds the
    // list drained, removes the cursor and answers id 0, so the client needs no extra empty round.
    while (cursor->next < cursor->pending.size() && !writer.Full(cursor->pending[cursor->next].get())) {
      writer.Add(cursor->pending[cursor->next].get(), nullptr);
      cursor->pending[cursor->next] = common::BsonDoc();  // sent; release it
      ++cursor->next;
    }
    bool exhausted = cursor->next >= cursor->pending.size();
    if (exhausted) ctx.store.KillCursor(id);
    FinishCursor(reply, &cursor_doc, &batch, exhausted ? 0 : id, cursor->ns);
    return Status::Ok();
  }

  // The server caps maxTimeMS at 2^31-1 ms.
  int64_t wait_ms = cursor->await_data ? (has_max_time ? std::min<int64_t>(max_time_ms, INT32_MAX) : 1000) : 0;
  // Without maxTimeMS an awaitData cursor waits up to one second; with maxTimeMS 0 the deadline
  // has already come and the first scan's result is returned. The deadline is fixed once, so
  // wake-ups that bring no match do not extend it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  common::BsonDoc out;  // the batch is built aside so a failed wait leaves no partial reply
  bson_t out_cursor, out_array;
  cursor->in_use = true;
  for (;;) {
    // Failures inside the loop must clear in_use and remove the cursor. The killed case below
    // clears the flag only, as the cursor was already ended by someone else.
    auto fail = [&](Status status) {
      cursor->in_use = false;
      ctx.store.KillCursor(id);
      return status;
    };
    if (cursor->killed) {
      cursor->in_use = false;
      return Status(kCursorKilled, "cursor id " + std::to_string(id) + " was killed");
    }
    // The collection is looked up again on each round because the wait released the lock: it may
    // have been dropped or replaced meanwhile, and a pointer from before the wait could dangle.
    Collection* c = ctx.store.Find(cursor->db, cursor->collection);
    if (!c || memcmp(c->uuid, cursor->uuid, 16) != 0)
      return fail(Status(kQueryPlanKilled, "Executor error during getMore :: caused by :: collection dropped"));
    if (c == ctx.store.oplog() && ctx.server.faults->TakeLostOplogPosition())
      return fail(Status(kCappedPositionLost, LostPositionMessage(cursor->position)));
    // If the oldest record is newer than the position, records in between may have been removed
    // unseen. With position 7, an oldest id of 7 is fine, while 9 means the place is lost.
    // Position 0 is exempt because nothing has been read yet.
    if (cursor->position != 0 && (c->records.empty() || c->records.begin()->first > cursor->position))
      return fail(Status(kCappedPositionLost, LostPositionMessage(cursor->position)));

    out = common::BsonDoc();
    bson_append_document_begin(out.get(), "cursor", 6, &out_cursor);
    bson_append_array_begin(&out_cursor, "nextBatch", 9, &out_array);
    BatchWriter writer(&out_array, max_docs);
    for (auto rec = c->records.upper_bound(cursor->position); rec != c->records.end(); ++rec) {
      const bson_t* doc = rec->second.get();
      if (writer.Full(doc)) break;
      cursor->position = rec->first;
      if (cursor->matcher->Matches(doc)) writer.Add(doc, cursor->projection.get());
    }
    // A single match ends the wait; the batch is not held back to fill up. At the deadline an
    // empty batch goes out with the same cursor id, which tells the client to keep polling.
    if (writer.count() > 0 || !cursor->await_data || std::chrono::steady_clock::now() >= deadline) {
      FinishCursor(out.get(), &out_cursor, &out_array, id, cursor->ns);
      break;
    }
    // Both nested documents are closed, inner one first, before the next round replaces the outer
    // document they were opened in.
    bson_append_array_end(&out_cursor, &out_array);
    bson_append_document_end(out.get(), &out_cursor);
    // The version is read while the lock is still held, so a write made between the scan and the
    // sleep can't be missed: it changes the number and the predicate sees it. The wait releases
    // the lock for other commands and holds it again on return.
    uint64_t seen = ctx.store.tail_version();
    ctx.store.oplog_cv().wait_until(ctx.lock, deadline, [&] {
      return cursor->killed || ctx.store.tail_version() != seen || std::chrono::steady_clock::now() >= deadline;
    });
    // Writes to other capped collections wake the wait too; the rescan
    // then finds nothing and the wait goes on until the deadline.
  }
  cursor->in_use = false;
  cursor->last_used = std::chrono::steady_clock::now();
  // The reply is filled only here, after the last exit through a failure, so an error never
  // carries part of a batch.
  bson_concat(reply, out.get());
  return Status::Ok();
}

// ---------------------------------------------------------------- killCursors

Status KillCursors(CommandContext& ctx, const CommandRequest& req, bson_t* reply) {
  std::string name;
  Status s = CollectionName(req, &name);
  if (!s.ok()) return s;
  bson_t ids;
  if (!ViewArrayField(req.body, "cursors", &ids))
    return Status(kFailedToParse, "BSON field 'killCursors.cursors' is missing but a required field");
  bson_t killed, not_found, alive, unknown;
  bson_append_array_begin(reply, "cursorsKilled", 13, &killed);
  // Ids that were not killed are collected aside because libbson allows one open child at a time:
  // cursorsNotFound can't be started while cursorsKilled is still being filled.
  std::vector<int64_t> missing;
  uint32_t k = 0;
  bson_iter_t el;
  bson_iter_init(&el, &ids);
  while (bson_iter_next(&el)) {
    int64_t id;
    // An entry that is not a number is skipped and shows up in neither list.
    if (!ReadInt64(&el, &id)) continue;
    auto cursor = ctx.store.FindCursor(id);
    // The namespace is checked before KillCursor runs, so a cursor of another collection survives
    // and is reported as not found.
    if (cursor && cursor->db == req.db && cursor->collection == name && ctx.store.KillCursor(id)) {
      char buf[16];
      const char* key;
      size_t len = bson_uint32_to_string(k++, &key, buf, sizeof buf);
      bson_append_int64(&killed, key, static_cast<int>(len), id);
    } else {
      missing.push_back(id);
    }
  }
  bson_append_array_end(reply, &killed);
  bson_append_array_begin(reply, "cursorsNotFound", 15, &not_found);
  for (uint32_t i = 0; i < missing.size(); ++i) {
    char buf[16];
    const char* key;
    size_t len = bson_uint32_to_string(i, &key, buf, sizeof buf);
    bson_append_int64(&not_found, key, static_cast<int>(len), missing[i]);
  }
  bson_append_array_end(reply, &not_found);
  // These two arrays are always empty here, but they are still part of the reply's form.
  bson_append_array_begin(reply, "cursorsAlive", 12, &alive);
  bson_append_array_end(reply, &alive);
  bson_append_array_begin(reply, "cursorsUnknown", 14, &unknown);
  bson_append_array_end(reply, &unknown);
  return Status::Ok();
}

// ---------------------------------------------------------------- count

Status CountCommand(CommandContext& ctx, const CommandRequest& req, bson_t* reply) {
  std::string name;
  Status s = CollectionName(req, &name);
  if (!s.ok()) return s;
  bson_t query;
  bool has_query;
  if (!(s = OptionalDocument(req, "query", &query, &has_query)).ok()) return s;
  int64_t skip = 0, limit = 0;
  bool has_skip, has_limit;
  if (!(s = OptionalCount(req.body, req.name, "skip", &skip, &has_skip)).ok()) return s;
  if (!(s = OptionalCount(req.body, req.name, "limit", &limit, &has_limit)).ok()) return s;
  std::unique_ptr<Matcher> matcher;
  if (!(s = Matcher::Compile(has_query ? &query : nullptr, &matcher)).ok()) return s;
  Collection* c = ctx.store.Find(req.db, name);
  int64_t n = 0;
  if (c) {
    // A filter that accepts everything is answered from the record count without looking at any
    // document.
    n = matcher->matches_everything() ? static_cast<int64_t>(c->records.size())
                                      : static_cast<int64_t>(MatchingIds(*c, *matcher, SIZE_MAX).size());
  }
  // Skip applies before limit: 10 matches with skip 8 and limit 5 give 2, and with skip 12 the
  // result is held at 0 instead of going negative.
  n = std::max<int64_t>(0, n - skip);
  if (has_limit && limit > 0) n = std::min(n, limit);
  bson_append_int32(reply, "n", 1, static_cast<int32_t>(n));
  return Status::Ok();
}
// ---------------------------------------------------------------- aggregate

// One accumulator of a $group stage.
struct Accumulator {
  std::string field;
  std::string op;        // $sum $min $max $first $last $push $count
  bson_value_t operand;  // a constant or a "$path" string (points into the pipeline)
};

// Evaluates a constant or a "$path" field reference against `doc`; false
// when the path is missing.
bool Evaluate(const bson_value_t& expr, const bson_t* doc, bson_value_t* out) {
  // The length test leaves a lone "$" as a constant. A path result points into the document and a
  // constant into the pipeline, so callers must copy a value they want to keep.
  if (expr.value_type == BSON_TYPE_UTF8 && expr.value.v_utf8.len > 1 && expr.value.v_utf8.str[0] == '$')
    return LookupPath(doc, std::string_view(expr.value.v_utf8.str + 1, expr.value.v_utf8.len - 1), out);
  *out = expr;
  return true;
}

// Running state of one group, with one slot per accumulator in the order of the $group definition.
// Key and values are owned copies, because the input documents are discarded when the stage ends.
struct GroupState {
  common::BsonValue key;
  // Sums use the integer and double totals, $push uses the list, and the other operators use
  // value. Seen tells an empty slot from one that holds a value, including a stored null.
  struct Slot {
    bool seen = false;
    bool is_double = false;
    int64_t int_sum = 0;
    double double_sum = 0;
    common::BsonValue value;
    std::vector<common::BsonValue> list;
  };
  std::vector<Slot> slots;
};

void Accumulate(const Accumulator& acc, const bson_t* doc, GroupState::Slot* slot) {
  bson_value_t v;
  bool present = Evaluate(acc.operand, doc, &v);
  if (acc.op == "$sum" || acc.op == "$count") {
    // $count ignores its operand and adds an int32 1 for each document, so from here on it is a
    // $sum of 1. Present must be forced too, as the operand may have been a path this document
    // lacks.
    if (acc.op == "$count") {
      v.value_type = BSON_TYPE_INT32;
      v.value.v_int32 = 1;
      present = true;
    }
    if (!present || !IsNumber(v.value_type)) return;
    if (v.value_type == BSON_TYPE_INT32) {
      slot->int_sum += v.value.v_int32;
    } else if (v.value_type == BSON_TYPE_INT64) {
      slot->int_sum += v.value.v_int64;
    } else {
      slot->is_double = true;
      slot->double_sum += v.value_type == BSON_TYPE_DOUBLE ? v.value.v_double : 0;
    }
    return;
  }
  if (!present) return;
  if (acc.op == "$push") {
    slot->list.emplace_back(&v);
  } else if (acc.op == "$first") {
    if (!slot->seen) slot->value = common::BsonValue(&v);
  } else if (acc.op == "$last") {
    slot->value = common::BsonValue(&v);
  } else if (acc.op == "$min" || acc.op == "$max") {
    // For $min and $max the first value is taken without a comparison, since the slot has nothing
    // to compare with yet. Later ones replace it only when strictly smaller or larger, so among
    // equal values such as 1 and 1.0 the earlier stays.
    int c = slot->seen ? CompareValues(v, *slot->value.get()) : 0;
    if (!slot->seen || (acc.op == "$min" ? c < 0 : c > 0)) slot->value = common::BsonValue(&v);
  }
  slot->seen = true;
}

void AppendSlot(bson_t* out, const Accumulator& acc, const GroupState::Slot& slot) {
  const char* key = acc.field.c_str();
  int len = static_cast<int>(acc.field.size());
  if (acc.op == "$sum" || acc.op == "$count") {
    // One double in the group makes the whole sum a double: 3 and 1.5 give 4.5. Pure integer sums
    // use int32 when they fit and int64 otherwise, so 2147483647 plus 1 comes out as int64
    // 2147483648.
    if (slot.is_double) {
      bson_append_double(out, key, len, slot.double_sum + static_cast<double>(slot.int_sum));
    } else if (slot.int_sum >= INT32_MIN && slot.int_sum <= INT32_MAX) {
      bson_append_int32(out, key, len, static_cast<int32_t>(slot.int_sum));
    } else {
      bson_append_int64(out, key, len, slot.int_sum);
    }
  } else if (acc.op == "$push") {
    bson_t arr;
    bson_append_array_begin(out, key, len, &arr);
    for (uint32_t i = 0; i < slot.list.size(); ++i) {
      std::string idx = std::to_string(i);
      bson_append_value(&arr, idx.c_str(), static_cast<int>(idx.size()), slot.list[i].get());
    }
    bson_append_array_end(out, &arr);
  } else if (slot.seen) {
    bson_append_value(out, key, len, slot.value.get());
  } else {
    bson_append_null(out, key, len);
  }
}

// The definition is checked in full before any document is read, so a bad accumulator leaves the
// list as it was. The list is replaced only at the end, by one document per group in order of
// first appearance.
Status GroupStage(const bson_t* definition, std::vector<common::BsonDoc>* docs) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, definition, "_id")) return Status(15955, "a group specification must include an _id");
  bson_value_t id_expr = ValueOf(&it);
  std::vector<Accumulator> accumulators;
  bson_iter_init(&it, definition);
  while (bson_iter_next(&it)) {
    if (strcmp(bson_iter_key(&it), "_id") == 0) continue;
    bson_iter_t op;
    if (!BSON_ITER_HOLDS_DOCUMENT(&it) || !bson_iter_recurse(&it, &op) || !bson_iter_next(&op))
      return Status(40234, "The field '" + std::string(bson_iter_key(&it)) + "' must be an accumulator object");
    std::string name = bson_iter_key(&op);
    if (name != "$sum" && name != "$min" && name != "$max" && name != "$first" && name != "$last" && name != "$push" &&
        name != "$count")
      return Status(15952, "unknown group operator '" + name + "'");
    accumulators.push_back(Accumulator{bson_iter_key(&it), name, ValueOf(&op)});
  }
  std::vector<GroupState> groups;
  // Maps the index key of a group value to a place in the groups vector. Places are stored instead
  // of pointers because the vector moves its elements as it grows.
  std::unordered_map<std::string, size_t> index;
  bson_value_t null_value{};
  null_value.value_type = BSON_TYPE_NULL;
  for (const auto& doc : *docs) {
    bson_value_t key;
    // Documents without the grouped field join the group of those that hold an explicit null
    // there.
    if (!Evaluate(id_expr, doc.get(), &key)) key = null_value;
    // Keys follow CompareValues, so 1 and 1.0 land in one group, which reports the form met first.
    // The size passed in is the index the new group gets if the key is new.
    auto [slot, inserted] = index.emplace(IndexKey(key), groups.size());
    if (inserted) {
      groups.emplace_back();
      groups.back().key = common::BsonValue(&key);
      groups.back().slots.resize(accumulators.size());
    }
    GroupState& g = groups[slot->second];
    for (size_t i = 0; i < accumulators.size(); ++i) Accumulate(accumulators[i], doc.get(), &g.slots[i]);
  }
  std::vector<common::BsonDoc> out;
  for (const auto& g : groups) {
    common::BsonDoc d;
    bson_append_value(d.get(), "_id", 3, g.key.get());
    for (size_t i = 0; i < accumulators.size(); ++i) AppendSlot(d.get(), accumulators[i], g.slots[i]);
    out.push_back(std::move(d));
  }
  *docs = std::move(out);
  return Status::Ok();
}

// Applies one stage to the whole list in place, so each stage sees exactly what the one before it
// left. A stage that needs an object checks is_doc first, because definition is not usable
// otherwise.
Status RunStage(const std::string& name, bson_iter_t* arg, std::vector<common::BsonDoc>* docs) {
  bson_t definition;
  bool is_doc = BSON_ITER_HOLDS_DOCUMENT(arg) && ViewIterDocument(arg, &definition);
  Status s;
  if (name == "$match") {
    if (!is_doc) return Status(15959, "the match filter must be an expression in an object");
    std::unique_ptr<Matcher> matcher;
    if (!(s = Matcher::Compile(&definition, &matcher)).ok()) return s;
    std::vector<common::BsonDoc> kept;
    for (auto& d : *docs)
      if (matcher->Matches(d.get())) kept.push_back(std::move(d));
    *docs = std::move(kept);
  } else if (name == "$sort") {
    if (!is_doc) return Status(15973, "the $sort key pattern must be an object");
    SortOrder sort;
    if (!(s = SortOrder::Compile(&definition, &sort)).ok()) return s;
    std::stable_sort(docs->begin(), docs->end(), [&](const common::BsonDoc& a, const common::BsonDoc& b) {
      return sort.Compare(a.get(), b.get()) < 0;
    });
  } else if (name == "$skip" || name == "$limit") {
    int64_t n;
    // A skip of 0 is a valid no-op, while a limit of 0 is refused along with negative and
    // non-numeric arguments.
    if (!ReadInt64(arg, &n) || n < 0 || (name == "$limit" && n == 0))
      return Status(15956, "invalid argument to " + name + " stage");
    size_t count = static_cast<size_t>(n);
    if (name == "$skip") {
      // The count is clamped to the list size, so skipping 10 of 4 documents empties the list
      // instead of erasing past its end.
      docs->erase(docs->begin(), docs->begin() + static_cast<std::ptrdiff_t>(std::min(count, docs->size())));
    } else if (docs->size() > count) {
      docs->resize(count);
    }
  } else if (name == "$project") {
    if (!is_doc) return Status(15969, "$project takes an object");
    std::unique_ptr<Projection> projection;
    if (!(s = Projection::Compile(&definition, &projection)).ok()) return s;
    // Compile can succeed without producing a projection, in which case the documents pass through
    // unchanged.
    if (projection)
      for (auto& d : *docs) d = Projected(d.get(), projection.get());
  } else if (name == "$count") {
    std::string_view field;
    if (!ReadString(arg, &field) || field.empty() || field[0] == '$')
      return Status(40156, "the count field must be a non-empty string that does not start with '$'");
    // The number is taken before the list is cleared. No input gives no output document at all,
    // not one with a count of 0, so a client has to read an empty result as zero.
    size_t n = docs->size();
    docs->clear();
    if (n > 0) {
      common::BsonDoc d;
      bson_append_int32(d.get(), field.data(), static_cast<int>(field.size()), static_cast<int32_t>(n));
      docs->push_back(std::move(d));
    }
  } else if (name == "$group") {
    if (!is_doc) return Status(15947, "a group's fields must be specified in an object");
    return GroupStage(&definition, docs);
  } else {
    return Status(kLocation40324, "Unrecognized pipeline stage name: '" + name + "'");
  }
  return Status::Ok();
}

// A small aggregation engine for what drivers build themselves (counting
// documents, mostly): $match, $sort, $skip, $limit, $project, $count and
// $group with $sum, $min, $max, $first, $last, $push and $count.
Status AggregateCommand(CommandContext& ctx, const CommandRequest& req, bson_t* reply) {
  std::string name;
  Status s = CollectionName(req, &name);
  if (!s.ok()) return s;
  bson_iter_t it;
  bson_t pipeline;
  if (!ViewArrayField(req.body, "pipeline", &pipeline))
    return Status(kTypeMismatch, "'pipeline' option must be specified as an array");
  bson_t cursor_opts;
  bool has_cursor;
  if (!(s = OptionalDocument(req, "cursor", &cursor_opts, &has_cursor)).ok()) return s;
  if (!has_cursor)
    return Status(kFailedToParse, "The 'cursor' option is required, except for aggregate with the explain argument");
  int64_t batch_size = kDefaultFirstBatch;
  if (bson_iter_init_find(&it, &cursor_opts, "batchSize") && (!ReadInt64(&it, &batch_size) || batch_size < 0))
    return Status(kBadValue, "cursor.batchSize must be a non-negative number");

  std::vector<common::BsonDoc> docs;
  // The documents are cloned because stages move them out, replace them and drop them, and the
  // stored records must not change. A missing collection is treated as an empty one.
  if (Collection* c = ctx.store.Find(req.db, name))
    for (const auto& [id, doc] : c->records) docs.push_back(doc.Clone());
  bson_iter_t stage;
  bson_iter_init(&stage, &pipeline);
  while (bson_iter_next(&stage)) {
    bson_iter_t op;
    if (!BSON_ITER_HOLDS_DOCUMENT(&stage) || !bson_iter_recurse(&stage, &op) || !bson_iter_next(&op))
      return Status(40323, "A pipeline stage object must contain exactly one field.");
    // A copy of the iterator looks for a second field, so op still stands on the first one when it
    // goes to RunStage. An empty stage object has already failed above with the same message.
    bson_iter_t extra = op;
    if (bson_iter_next(&extra)) return Status(40323, "A pipeline stage object must contain exactly one field.");
    if (!(s = RunStage(bson_iter_key(&op), &op, &docs)).ok()) return s;
  }

  std::string ns = req.db + "." + name;
  bson_t cursor_doc, batch;
  // The reply is started only after the last stage has succeeded. The writer gets no projection,
  // as a $project stage has already changed the documents themselves.
  AppendCursor(reply, "firstBatch", &batch, &cursor_doc);
  BatchWriter writer(&batch, batch_size);
  size_t i = 0;
  for (; i < docs.size() && !writer.Full(docs[i].get()); ++i) writer.Add(docs[i].get(), nullptr);
  if (i == docs.size()) {
    FinishCursor(reply, &cursor_doc, &batch, 0, ns);
    return Status::Ok();
  }
  auto cursor = std::make_shared<Cursor>();
  cursor->id = ctx.store.NewCursorId();
  cursor->db = req.db;
  cursor->collection = name;
  cursor->ns = ns;
  Collection* c = ctx.store.Find(req.db, name);
  // GetMore compares this uuid with the live collection, so dropping the source ends the cursor
  // even though its remaining results are already held in pending.
  if (c) memcpy(cursor->uuid, c->uuid, 16);
  for (; i < docs.size(); ++i) cursor->pending.push_back(std::move(docs[i]));
  int64_t id = cursor->id;
  ctx.store.AddCursor(std::move(cursor));
  FinishCursor(reply, &cursor_doc, &batch, id, ns);
  return Status::Ok();
}

// FindReadHandler searches this table by name, so a new command of this group needs a row here to
// be found.
constexpr NamedHandler kHandlers[] = {
    {"find", FindCommand},           {"getMore", GetMore}, {"killCursors", KillCursors}, {"count", CountCommand},
    {"aggregate", AggregateCommand},
};

}  // namespace

CommandHandler FindReadHandler(std::string_view name) { return FindHandler(kHandlers, name); }

}  // namespace testbed::mongod
