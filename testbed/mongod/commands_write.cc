// Writing documents: insert, update, delete and findAndModify.
#include <algorithm>
#include <cstring>
#include <string_view>

#include "common/bson.h"
#include "testbed/mongod/bson_util.h"
#include "testbed/mongod/commands.h"
#include "testbed/mongod/crud_util.h"
#include "testbed/mongod/matcher.h"
#include "testbed/mongod/query_shape.h"
#include "testbed/mongod/update.h"

namespace testbed::mongod {

namespace {

// The statements of an insert, update or delete command.
struct WriteBatch {
  std::string collection;
  // Each view is a data pointer and a length that RunAll wraps in place, so the bytes behind it
  // must stay alive until the whole batch has run.
  std::vector<DocView> statements;
  bool ordered = true;
};

// Fills batch from the request, where field names the array of statements. An empty array is
// refused here, so the handlers can count on at least one statement.
Status ReadBatch(const CommandRequest& req, const char* field, WriteBatch* batch) {
  Status s = CollectionName(req, &batch->collection);
  if (!s.ok()) return s;
  if (!(s = req.Documents(field, &batch->statements)).ok()) return s;
  if (batch->statements.empty())
    return Status(kInvalidLength, "Write batch sizes must be between 1 and 100000. Got 0 operations.");
  bson_iter_t it;
  // A missing "ordered" counts as true, so a batch goes on past a failure only when the request
  // carries a false value for it.
  batch->ordered = !bson_iter_init_find(&it, req.body, "ordered") || ReadTruth(&it);
  return Status::Ok();
}

// The writeErrors of a batch. RunAll runs `run(index, statement, info)` on
// each statement in turn and keeps the failures; an ordered batch stops at
// its first. AppendTo adds them after the counts, where the server puts them.
class WriteErrors {
 public:
  template <class Run>
  void RunAll(CommandContext& ctx, const WriteBatch& batch, Run run) {
    for (size_t i = 0; i < batch.statements.size(); ++i) {
      bson_t statement;
      // The static init borrows the bytes instead of copying them, so the statement is read-only
      // and needs no destroy.
      bson_init_static(&statement, batch.statements[i].data, batch.statements[i].len);
      int32_t index = static_cast<int32_t>(i);
      // The oplog entries of a retryable write carry their statement's index.
      if (ctx.session) ctx.session->stmt_id = index;
      // A fresh info for each statement keeps the details of one failure from leaking into the
      // next error entry.
      WriteErrorInfo info;
      Status s = run(index, &statement, &info);
      if (s.ok()) continue;
      // A write conflict fails the whole command, as the server reports it.
      if (s.code() == kWriteConflict) {
        // Breaks even for an unordered batch. The handlers test fatal() before they touch the
        // reply, so any write errors collected so far are dropped with it.
        fatal_ = s;
        break;
      }
      // The array is opened at the first failure only, so a batch without failures yields no
      // writeErrors field. It stays open between failures, and list_ must not be appended to
      // directly until AppendTo closes it.
      if (count_ == 0) bson_append_array_begin(list_.get(), "writeErrors", 11, &array_);
      AppendWriteError(&array_, &count_, index, s, &info);
      if (batch.ordered) break;
    }
  }

  // The failure of the whole command, when a statement met one.
  const Status& fatal() const { return fatal_; }

  // Call this once at most, after RunAll: it closes the array and then copies list_ into the reply
  // as the field writeErrors.
  void AppendTo(bson_t* reply) {
    if (count_ == 0) return;
    bson_append_array_end(list_.get(), &array_);
    bson_concat(reply, list_.get());
  }

 private:
  // The errors gather in a document of their own because they turn up while the statements run,
  // before the counts that precede them in the reply are final.
  common::BsonDoc list_;
  bson_t array_;
  // Also tells whether array_ has been opened; while it is zero, array_ is uninitialized and must
  // not be used.
  uint32_t count_ = 0;
  Status fatal_;
};

// Inserts the documents one by one and counts those stored. If the second of three documents
// fails, an ordered batch replies n 1 and an unordered one n 2, both with one write error at index
// 1.
Status InsertCommand(CommandContext& ctx, const CommandRequest& req, bson_t* reply) {
  WriteBatch batch;
  Status s = ReadBatch(req, "documents", &batch);
  if (!s.ok()) return s;
  Collection* c;
  // Runs before the first document is checked, so the collection exists afterwards even if each
  // document is then refused.
  if (!(s = ctx.store.FindOrCreate(req.db, batch.collection, &c)).ok()) return s;
  int32_t n = 0;
  WriteErrors errors;
  errors.RunAll(ctx, batch, [&](int32_t, const bson_t* doc, WriteErrorInfo* info) {
    Status w = CheckId(doc);
    if (w.ok()) w = ctx.store.Insert(c, WithNewId(doc), ctx.session, info);
    if (w.ok()) ++n;
    return w;
  });
  if (!errors.fatal().ok()) return errors.fatal();
  bson_append_int32(reply, "n", 1, n);
  errors.AppendTo(reply);
  return Status::Ok();
}

// What one update statement did. RunUpdate fills it as it goes, so after a failure it still holds
// the documents changed before that point.
struct UpdateOutcome {
  // An upserted document counts here too, as 1, although nothing matched the query.
  int32_t matched = 0;
  int32_t modified = 0;
  bool upserted = false;
  // Set before the insert is tried, so it is meaningful only when upserted is true.
  common::BsonValue upserted_id;
};

// Runs one update statement in two stages: it first updates the matching documents, and only if
// none matched and upsert is set does it build and insert a new one. The statement is checked in
// full before the collection is looked up, so a malformed one fails even when the collection does
// not exist.
Status RunUpdate(CommandContext& ctx, const std::string& db, const std::string& name, const bson_t* statement,
                 UpdateOutcome* outcome, WriteErrorInfo* info) {
  bson_iter_t it;
  bson_t query, update;
  if (!ViewDocumentField(statement, "q", &query))
    return Status(kFailedToParse, "BSON field 'update.updates.q' is missing but a required field");
  if (!bson_iter_init_find(&it, statement, "u"))
    return Status(kFailedToParse, "BSON field 'update.updates.u' is missing but a required field");
  // Tested ahead of the general type check so that a pipeline gets its own message.
  if (BSON_ITER_HOLDS_ARRAY(&it))
    return Status(kFailedToParse, "pipeline-style updates are not supported by testbed-mongod");
  if (!BSON_ITER_HOLDS_DOCUMENT(&it) || !ViewIterDocument(&it, &update))
    return Status(kFailedToParse, "Update argument must be either an object or an array");
  bool upsert = bson_iter_init_find(&it, statement, "upsert") && ReadTruth(&it);
  bool multi = bson_iter_init_find(&it, statement, "multi") && ReadTruth(&it);
  if (bson_iter_init_find(&it, statement, "arrayFilters"))
    return Status(kFailedToParse, "arrayFilters are not supported by testbed-mongod");
  Status s = ValidateUpdate(&update);
  if (!s.ok()) return s;
  bool replacement = IsReplacement(&update);
  if (multi && replacement) return Status(kFailedToParse, "multi update is not supported for replacement-style update");

  std::unique_ptr<Matcher> matcher;
  if (!(s = Matcher::Compile(&query, &matcher)).ok()) return s;
  Collection* c = ctx.store.Find(db, name);
  if (c) {
    // The ids are collected once, before the first change, so a document that still matches after
    // its update is not visited again. Without multi the search is capped at one id.
    for (uint64_t id : MatchingIds(*c, *matcher, multi ? SIZE_MAX : 1)) {
      common::BsonDoc updated;
      // The new version is built apart from the stored record, so an update that cannot be applied
      // leaves that record as it was. Documents already updated by this statement are not rolled
      // back here.
      if (!(s = ApplyUpdate(c->records.at(id).get(), &update, false, &updated)).ok()) return s;
      bool modified = false;
      if (!(s = ctx.store.Update(c, id, std::move(updated), replacement, ctx.session, info, &modified)).ok()) return s;
      ++outcome->matched;
      // Adds 0 or 1, so modified can stay below matched: three matches of which the store reports
      // two as modified give 3 and 2.
      outcome->modified += modified;
    }
  }
  if (outcome->matched > 0 || !upsert) return Status::Ok();
  // The new document starts from what the query yields and then has the update applied to it. The
  // true passed to ApplyUpdate sets this case apart from updating a stored record.
  common::BsonDoc seed = UpsertSeed(&query);
  common::BsonDoc created;
  if (!(s = ApplyUpdate(seed.get(), &update, true, &created)).ok()) return s;
  common::BsonDoc doc = WithNewId(created.get());
  // The _id may stem from the query, the update or WithNewId, so it is checked on the finished
  // document.
  if (!(s = CheckId(doc.get())).ok()) return s;
  bson_value_t id;
  LookupPath(doc.get(), "_id", &id);
  // Has to happen before doc is moved into the store below.
  outcome->upserted_id = common::BsonValue(&id);
  // Left until the document is built and its _id checked, so a failure in those steps does not
  // create the collection.
  if (!c && !(s = ctx.store.FindOrCreate(db, name, &c)).ok()) return s;
  if (!(s = ctx.store.Insert(c, std::move(doc), ctx.session, info)).ok()) return s;
  outcome->upserted = true;
  outcome->matched = 1;
  return Status::Ok();
}

// Runs the statements through RunUpdate and sums their outcomes. One statement that upserts gives
// n 1, nModified 0 and one entry in upserted.
Status UpdateCommand(CommandContext& ctx, const CommandRequest& req, bson_t* reply) {
  WriteBatch batch;
  Status s = ReadBatch(req, "updates", &batch);
  if (!s.ok()) return s;
  int32_t n = 0, modified = 0;
  // Kept apart from the reply, as n and nModified come first and are known only after the last
  // statement.
  common::BsonDoc upserted_list;
  bson_t upserted;
  uint32_t upserted_count = 0;
  WriteErrors errors;
  errors.RunAll(ctx, batch, [&](int32_t index, const bson_t* statement, WriteErrorInfo* info) {
    UpdateOutcome outcome;
    Status w = RunUpdate(ctx, req.db, batch.collection, statement, &outcome, info);
    // Added whether or not the statement failed, so that documents a multi update changed before
    // its failure are still counted.
    n += outcome.matched;
    modified += outcome.modified;
    if (outcome.upserted) {
      if (upserted_count == 0) bson_append_array_begin(upserted_list.get(), "upserted", 8, &upserted);
      char buf[16];
      const char* key;
      // The key is the position in the upserted array, while "index" below is the position in the
      // batch. If statements 0 and 2 upsert, the entries have keys "0" and "1" but indexes 0 and
      // 2.
      size_t len = bson_uint32_to_string(upserted_count++, &key, buf, sizeof buf);
      bson_t u;
      bson_append_document_begin(&upserted, key, static_cast<int>(len), &u);
      bson_append_int32(&u, "index", 5, index);
      bson_append_value(&u, "_id", 3, outcome.upserted_id.get());
      bson_append_document_end(&upserted, &u);
    }
    return w;
  });
  if (!errors.fatal().ok()) return errors.fatal();
  bson_append_int32(reply, "n", 1, n);
  bson_append_int32(reply, "nModified", 9, modified);
  if (upserted_count) {
    // Closes the array opened at the first upsert; it has to be closed before the list is copied
    // into the reply.
    bson_append_array_end(upserted_list.get(), &upserted);
    bson_concat(reply, upserted_list.get());
  }
  errors.AppendTo(reply);
  return Status::Ok();
}

// Runs one delete statement. The query is compiled before the collection is looked up, so a bad
// query fails even without a collection, whereas a good one then succeeds and removes nothing.
Status RunDelete(CommandContext& ctx, const std::string& db, const std::string& name, const bson_t* statement,
                 int32_t* removed) {
  bson_iter_t it;
  bson_t query;
  if (!ViewDocumentField(statement, "q", &query))
    return Status(kFailedToParse, "BSON field 'delete.deletes.q' is missing but a required field");
  // The limit is mandatory: 1 removes a single match and 0 removes all of them, hence the SIZE_MAX
  // below.
  int64_t limit = 0;
  if (!bson_iter_init_find(&it, statement, "limit") || !ReadInt64(&it, &limit))
    return Status(kFailedToParse, "BSON field 'delete.deletes.limit' is missing but a required field");
  if (limit != 0 && limit != 1)
    return Status(kFailedToParse, "The limit field in delete objects must be 0 or 1. Got " + std::to_string(limit));
  std::unique_ptr<Matcher> matcher;
  Status s = Matcher::Compile(&query, &matcher);
  if (!s.ok()) return s;
  Collection* c = ctx.store.Find(db, name);
  if (!c) return Status::Ok();
  // Refused before matching, so the statement fails even if no document fits the query.
  if (c->capped) return Status(kIllegalOperation, "cannot remove from a capped collection: " + c->ns);
  return ctx.store.DeleteMany(c, MatchingIds(*c, *matcher, limit == 1 ? 1 : SIZE_MAX), ctx.session, removed);
}

Status DeleteCommand(CommandContext& ctx, const CommandRequest& req, bson_t* reply) {
  WriteBatch batch;
  Status s = ReadBatch(req, "deletes", &batch);
  if (!s.ok()) return s;
  int32_t n = 0;
  WriteErrors errors;
  errors.RunAll(ctx, batch, [&](int32_t, const bson_t* statement, WriteErrorInfo*) {
    // All statements share the one counter n, so the total holds only as long as each statement
    // adds to it rather than setting it.
    return RunDelete(ctx, req.db, batch.collection, statement, &n);
  });
  if (!errors.fatal().ok()) return errors.fatal();
  bson_append_int32(reply, "n", 1, n);
  errors.AppendTo(reply);
  return Status::Ok();
}
// ---------------------------------------------------------------- findAndModify

Status FindAndModifyCommand(CommandContext& ctx, const CommandRequest& req, bson_t* reply) {
  std::string name;
  Status s = CollectionName(req, &name);
  if (!s.ok()) return s;
  bson_t query, sort_doc, fields, update;
  bool has_query, has_sort, has_fields, has_update;
  if (!(s = OptionalDocument(req, "query", &query, &has_query)).ok()) return s;
  if (!(s = OptionalDocument(req, "sort", &sort_doc, &has_sort)).ok()) return s;
  if (!(s = OptionalDocument(req, "fields", &fields, &has_fields)).ok()) return s;
  bson_iter_t it;
  // Comes before OptionalDocument reads the same field, so that a pipeline gets its own message.
  if (bson_iter_init_find(&it, req.body, "update") && BSON_ITER_HOLDS_ARRAY(&it))
    return Status(kFailedToParse, "pipeline-style updates are not supported by testbed-mongod");
  if (!(s = OptionalDocument(req, "update", &update, &has_update)).ok()) return s;
  bool remove = Flag(req.body, "remove");
  bool return_new = Flag(req.body, "new");
  bool upsert = Flag(req.body, "upsert");
  // From here on exactly one of remove and has_update is true, so update may be read whenever
  // remove is false.
  if (remove && has_update) return Status(kFailedToParse, "Cannot specify both an update and remove=true");
  if (!remove && !has_update) return Status(kFailedToParse, "Either an update or remove=true must be specified");
  if (remove && (upsert || return_new))
    return Status(kFailedToParse, "Cannot specify both upsert=true and remove=true");
  if (has_update && !(s = ValidateUpdate(&update)).ok()) return s;

  std::unique_ptr<Matcher> matcher;
  if (!(s = Matcher::Compile(has_query ? &query : nullptr, &matcher)).ok()) return s;
  std::unique_ptr<Projection> projection;
  if (!(s = Projection::Compile(has_fields ? &fields : nullptr, &projection)).ok()) return s;
  SortOrder sort;
  if (!(s = SortOrder::Compile(has_sort ? &sort_doc : nullptr, &sort)).ok()) return s;

  // This command does not go through RunAll, so it sets the statement index itself; its single
  // write is statement 0.
  if (ctx.session) ctx.session->stmt_id = 0;
  Collection* c = ctx.store.Find(req.db, name);
  uint64_t target = 0;
  bool found = false;
  if (c) {
    // Without a sort the first match will do. With one, all matches are needed, since the document
    // that sorts first may be anywhere among them.
    std::vector<uint64_t> ids = MatchingIds(*c, *matcher, sort.keys.empty() ? 1 : SIZE_MAX);
    if (!sort.keys.empty() && !ids.empty()) {
      // One pass finds the first in sort order without sorting the rest, and a tie goes to the
      // earlier id. For an ascending sort over the values 5, 2, 2 the second id is kept.
      ids = {*std::min_element(ids.begin(), ids.end(), [&](uint64_t a, uint64_t b) {
        return sort.Compare(c->records.at(a).get(), c->records.at(b).get()) < 0;
      })};
    }
    if (!ids.empty()) {
      target = ids[0];
      found = true;
    }
  }
  common::BsonDoc value;  // stays empty for a null value
  // Kept separately because a projection can leave an empty document, which must not turn into
  // null.
  bool has_value = false;
  bson_t last_error;
  // Writes the whole reply, so each path calls it once, as its last step. A removal leaves out
  // updatedExisting, and upserted is non-null only after an upsert.
  auto finish = [&](int32_t n, bool updated_existing, const bson_value_t* upserted) {
    bson_append_document_begin(reply, "lastErrorObject", 15, &last_error);
    bson_append_int32(&last_error, "n", 1, n);
    if (!remove) bson_append_bool(&last_error, "updatedExisting", 15, updated_existing);
    if (upserted) bson_append_value(&last_error, "upserted", 8, upserted);
    bson_append_document_end(reply, &last_error);
    if (has_value) {
      bson_append_document(reply, "value", 5, value.get());
    } else {
      bson_append_null(reply, "value", 5);
    }
    return Status::Ok();
  };

  if (found && remove) {
    // Taken before the delete, while the record is still there to read.
    value = Projected(c->records.at(target).get(), projection.get());
    has_value = true;
    if (!(s = ctx.store.Delete(c, target, ctx.session)).ok()) return s;
    return finish(1, false, nullptr);
  }
  if (found) {
    common::BsonDoc updated;
    if (!(s = ApplyUpdate(c->records.at(target).get(), &update, false, &updated)).ok()) return s;
    // The old version must be projected before Update replaces the record, and the new one below
    // before updated is moved away. For a record whose field goes from 1 to 2, the reply shows 1
    // by default and 2 with "new".
    if (!return_new) value = Projected(c->records.at(target).get(), projection.get());
    common::BsonDoc after = return_new ? Projected(updated.get(), projection.get()) : common::BsonDoc();
    bool modified;
    WriteErrorInfo info;
    if (!(s = ctx.store.Update(c, target, std::move(updated), IsReplacement(&update), ctx.session, &info, &modified))
             .ok())
      return s;
    if (return_new) value = std::move(after);
    has_value = true;
    return finish(1, true, nullptr);
  }
  if (!upsert || remove) return finish(0, false, nullptr);
  // The temporary empty document lives until the end of this full statement, long enough for
  // UpsertSeed to read it.
  common::BsonDoc seed = UpsertSeed(has_query ? &query : common::BsonDoc().get());
  common::BsonDoc created;
  if (!(s = ApplyUpdate(seed.get(), &update, true, &created)).ok()) return s;
  common::BsonDoc doc = WithNewId(created.get());
  if (!(s = CheckId(doc.get())).ok()) return s;
  bson_value_t id_view;
  LookupPath(doc.get(), "_id", &id_view);
  // Set up before doc is moved into the store, because finish needs the _id after the insert.
  common::BsonValue id(&id_view);
  // Without "new" an upsert replies with a null value, as there was no earlier version to show.
  if (return_new) {
    value = Projected(doc.get(), projection.get());
    has_value = true;
  }
  if (!c && !(s = ctx.store.FindOrCreate(req.db, name, &c)).ok()) return s;
  WriteErrorInfo info;
  if (!(s = ctx.store.Insert(c, std::move(doc), ctx.session, &info)).ok()) return s;
  return finish(1, false, id.get());
}

// Both spellings of findAndModify lead to the same handler.
constexpr NamedHandler kHandlers[] = {
    {"insert", InsertCommand},
    {"update", UpdateCommand},
    {"delete", DeleteCommand},
    {"findAndModify", FindAndModifyCommand},
    {"findandmodify", FindAndModifyCommand},
};

}  // namespace

// The way in from outside: the handlers and their table have internal linkage and are reached
// through this lookup.
CommandHandler FindWriteHandler(std::string_view name) { return FindHandler(kHandlers, name); }

}  // namespace testbed::mongod
