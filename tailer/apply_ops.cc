/*
 * Turns oplog entries into single operations: Feed takes one entry, and Next then hands out what
 * it yielded until it answers false. An ordinary entry passes through plain_, while the operations
 * of an applyOps entry are packed into a Held. A transaction spread over several entries gathers
 * in chains_ under its session and number, moves to prepared_ if it is prepared, and reaches
 * releasing_ when it ends. The caller should drain Next before the next Feed, which discards what
 * is left.
 */
#include "tailer/apply_ops.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "common/log.h"
#include "tailer/fetch_batch.h"

namespace tailer {

namespace {

// False when the member is absent; a number other than zero counts as true.
bool TrueMember(const bson_t* doc, const char* key) {
  bson_iter_t it;
  return bson_iter_init_find(&it, doc, key) && bson_iter_as_bool(&it);
}

bool HasMember(const bson_t* doc, const char* key) {
  bson_iter_t it;
  return bson_iter_init_find(&it, doc, key);
}

// The transaction an entry belongs to: lsid.id and txnNumber, or empty
// when it names none (a batched delete, say).
std::string TransactionKey(const bson_t* entry) {
  bson_iter_t lsid, id, txn;
  if (!bson_iter_init_find(&lsid, entry, "lsid") || !BSON_ITER_HOLDS_DOCUMENT(&lsid) ||
      !bson_iter_recurse(&lsid, &id) || !bson_iter_find(&id, "id"))
    return "";
  if (!bson_iter_init_find(&txn, entry, "txnNumber") || !BSON_ITER_HOLDS_NUMBER(&txn)) return "";
  // Both parts are needed, as each session numbers its own transactions: two sessions may both
  // have a transaction 5.
  return IdMatchKey(bson_iter_value(&id)) + "#" + std::to_string(bson_iter_as_int64(&txn));
}

// prevOpTime.ts, or 0.
MongoTimestamp PreviousEntry(const bson_t* entry) {
  bson_iter_t it, ts;
  if (!bson_iter_init_find(&it, entry, "prevOpTime") || !BSON_ITER_HOLDS_DOCUMENT(&it) ||
      !bson_iter_recurse(&it, &ts) || !bson_iter_find(&ts, "ts") || !BSON_ITER_HOLDS_TIMESTAMP(&ts))
    return 0;
  uint32_t seconds = 0, ordinal = 0;
  bson_iter_timestamp(&ts, &seconds, &ordinal);
  return MakeTimestamp(seconds, ordinal);
}

bool FindArray(const bson_t* doc, const char* key, bson_iter_t* found) {
  return bson_iter_init_find(found, doc, key) && BSON_ITER_HOLDS_ARRAY(found);
}

std::string Position(MongoTimestamp ts) { return common::Sprintf("%u:%u", TimestampSeconds(ts), TimestampOrdinal(ts)); }

// Appends, because one entry can raise several problems, such as a missed beginning and nesting
// that is too deep.
void AddProblem(std::string* problem, const std::string& text) {
  if (!problem->empty()) *problem += "; ";
  *problem += text;
}

}  // namespace

std::string DescribeOutcome(const EntryOutcome& o) {
  const std::string at = Position(o.position);
  switch (o.kind) {
    case EntryOutcome::Kind::kPlain: return "";
    case EntryOutcome::Kind::kExpanded:
      return common::Sprintf("applyOps entry %s: %zu inner operations", at.c_str(), o.inner);
    case EntryOutcome::Kind::kHeld:
      return common::Sprintf("applyOps entry %s: %zu inner operations, held until the transaction ends", at.c_str(),
                             o.inner);
    case EntryOutcome::Kind::kReleased:
      return common::Sprintf(
          "transaction ended at %s: %zu inner operations in this entry, %zu released from %zu entries", at.c_str(),
          o.inner, o.released, o.entries);
    // Here o.released counts the operations thrown away, not any handed out.
    case EntryOutcome::Kind::kDiscarded:
      return common::Sprintf("transaction aborted at %s: %zu operations of %zu entries discarded", at.c_str(),
                             o.released, o.entries);
  }
  return "";
}

// Packs an operation into shared storage, to keep large transactions small. Each namespace is
// stored once: three operations on shop.cart and one on shop.user get the indexes 0, 0, 0 and 1.
// Apart from commands, only the _id is kept.
void ApplyOpsExpander::Held::Add(const Op& op) {
  auto [pos, fresh] = ns_index.try_emplace(op.Namespace, static_cast<uint32_t>(namespaces.size()));
  if (fresh) namespaces.push_back(op.Namespace);
  HeldOp held;
  // Taken before anything is appended, as the length below is the growth since then. With 100
  // bytes stored, an ObjectId's document of 22 bytes gives offset 100 and length 22.
  held.offset = bytes.size();
  held.ns = pos->second;
  held.kind = op.Operation.empty() ? 0 : op.Operation[0];
  if (op.IsCommand()) {
    if (op.Data) bytes.append(reinterpret_cast<const char*>(bson_get_data(op.Data->get())), op.Data->get()->len);
  } else if (op.Id) {
    // On the stack: an ObjectId's document fits bson_t's own room, so a
    // transaction's operations cost no allocation each here.
    bson_t id = BSON_INITIALIZER;
    bson_append_value(&id, "_id", 3, op.Id->get());
    bytes.append(reinterpret_cast<const char*>(bson_get_data(&id)), id.len);
    bson_destroy(&id);
  }
  // A length of 0 means no id, or a command without a document; Next relies on this.
  held.length = static_cast<uint32_t>(bytes.size() - held.offset);
  ops.push_back(held);
}

// Adds the operations of one applyOps array to `into`, in order, and answers how many elements the
// array has. Skipped elements are counted too, and a nested applyOps counts as one whatever it
// holds.
size_t ApplyOpsExpander::Expand(const bson_iter_t& array, MongoTimestamp position, int depth, Held& into,
                                std::string* problem) {
  bson_iter_t child;
  if (!bson_iter_recurse(&array, &child)) return 0;
  size_t count = 0;
  Op op;  // parsing resets it for each operation
  while (bson_iter_next(&child)) {
    ++count;
    if (!BSON_ITER_HOLDS_DOCUMENT(&child)) continue;
    const uint8_t* data = nullptr;
    uint32_t len = 0;
    bson_iter_document(&child, &len, &data);
    bson_t inner;
    if (!bson_init_static(&inner, data, len)) continue;
    bool from_migrate = false;
    const bool include = op.ParseInnerOperation(&inner, position, &from_migrate);
    if (from_migrate) continue;
    bson_iter_t nested;
    // Tested before `include`, so a nested array is opened whatever the parser answered for the
    // command around it.
    if (op.IsCommand() && op.Data && FindArray(op.Data->get(), "applyOps", &nested)) {
      // Depth starts at 0, so arrays at depths 0 to kMaxNesting - 1 are read. The bound also
      // limits the recursion.
      if (depth + 1 >= kMaxNesting) {
        AddProblem(problem, common::Sprintf("applyOps entry %s nests applyOps more than %d deep; the deeper "
                                            "operations are skipped",
                                            Position(position).c_str(), kMaxNesting));
        continue;
      }
      Expand(nested, position, depth + 1, into, problem);
      continue;
    }
    if (include) into.Add(op);
  }
  return count;
}

// Every operation released takes the position of the entry that ended the transaction: one opened
// at 100 and ended at 140 hands them all out at 140.
void ApplyOpsExpander::StartRelease(Held held, MongoTimestamp position) {
  releasing_ = std::move(held);
  next_ = 0;
  release_position_ = position;
}

EntryOutcome ApplyOpsExpander::Feed(const bson_t* entry) {
  plain_ready_ = false;
  // Next lets go of a transaction once it has handed out its last
  // operation; only one not drained is still here.
  if (!releasing_.ops.empty()) releasing_ = Held{};
  next_ = 0;
  EntryOutcome out;
  // Parsed in place: every entry passes here, and a fresh Op allocates.
  Op& op = plain_;
  bool from_migrate = false;
  const bool include = op.ParseLogEntry(entry, &from_migrate);
  out.position = op.Timestamp;
  // The position is already set, so the caller learns it even for an entry that yields nothing.
  if (entry == nullptr || from_migrate) return out;
  if (!op.IsCommand() || !op.Data || out.position == 0) {
    plain_ready_ = include;
    return out;
  }
  // Taken out of the Op, so an applyOps entry's copy goes when Feed returns
  // rather than with the next entry.
  std::optional<common::BsonDoc> data = std::move(op.Data);
  // Moving from an optional leaves it engaged, so it has to be emptied explicitly.
  op.Data.reset();
  const bson_t* command = data->get();
  const std::string key = TransactionKey(entry);
  bson_iter_t array;
  if (FindArray(command, "applyOps", &array)) {
    const bool partial = TrueMember(command, "partialTxn");
    const bool prepare = TrueMember(command, "prepare");
    auto chain = key.empty() ? chains_.end() : chains_.find(key);
    if ((partial || prepare) && !key.empty()) {
      // The first entry seen of this transaction. If it names a predecessor, the transaction began
      // earlier than the reading did, and only the operations from here on can be gathered.
      if (chain == chains_.end()) {
        chain = chains_.try_emplace(key).first;
        chain->second.first = out.position;
        chain->second.key = key;
        if (PreviousEntry(entry) != 0)
          AddProblem(&out.problem,
                     common::Sprintf("the transaction of applyOps entry %s began before the first entry read (at "
                                     "%s); its operations from there are not replicated",
                                     Position(out.position).c_str(), Position(PreviousEntry(entry)).c_str()));
      }
      Held& held = chain->second;
      ++held.entries;
      out.inner = Expand(array, out.position, 0, held, &out.problem);
      out.kind = EntryOutcome::Kind::kHeld;
      if (prepare) {
        // Filed under the prepare entry's own position, because the later commit or abort points
        // back to it through prevOpTime.
        prepared_[out.position] = std::move(held);
        chains_.erase(chain);
      }
      return out;
    }
    Held held;
    out.kind = EntryOutcome::Kind::kExpanded;
    // An applyOps without either flag ends an open chain. With 3 operations at 100, 3 at 120 and 2
    // in this entry, inner is 2, released 8 and entries 3. Without a chain the entry stands alone
    // and is expanded at once.
    if (chain != chains_.end()) {
      held = std::move(chain->second);
      chains_.erase(chain);
      out.kind = EntryOutcome::Kind::kReleased;
    } else {
      held.first = out.position;
      if (partial || prepare)
        AddProblem(&out.problem, common::Sprintf("applyOps entry %s is part of a transaction yet names no session; "
                                                 "its operations are applied at once",
                                                 Position(out.position).c_str()));
    }
    ++held.entries;
    out.inner = Expand(array, out.position, 0, held, &out.problem);
    // Counted before StartRelease takes `held` away.
    out.released = held.ops.size();
    out.entries = held.entries;
    StartRelease(std::move(held), out.position);
    return out;
  }

  const bool commit = HasMember(command, "commitTransaction");
  if (commit || HasMember(command, "abortTransaction")) {
    auto prepared = prepared_.find(PreviousEntry(entry));
    // Falls back to the session and number when no prepared transaction is filed under the
    // previous position.
    if (prepared == prepared_.end() && !key.empty())
      prepared = std::find_if(prepared_.begin(), prepared_.end(), [&](const auto& p) { return p.second.key == key; });
    if (prepared == prepared_.end()) {
      // Only a commit is reported: an aborted transaction's operations would not have been applied
      // anyway.
      if (commit)
        out.problem = common::Sprintf(
            "commitTransaction entry %s ends a prepared transaction (at %s) that was not read; its operations "
            "are not replicated",
            Position(out.position).c_str(), Position(PreviousEntry(entry)).c_str());
      return out;
    }
    Held held = std::move(prepared->second);
    prepared_.erase(prepared);
    out.released = held.ops.size();
    out.entries = held.entries;
    if (!commit) {
      out.kind = EntryOutcome::Kind::kDiscarded;
      return out;
    }
    out.kind = EntryOutcome::Kind::kReleased;
    StartRelease(std::move(held), out.position);
    return out;
  }
  // Any other command is a plain operation, so the document taken out above goes back for Next to
  // hand out.
  if (include) {
    op.Data = std::move(data);
    plain_ready_ = true;
  }
  return out;
}

bool ApplyOpsExpander::Next(Op& op) {
  if (plain_ready_) {
    plain_ready_ = false;
    op = std::move(plain_);
    op.OpenTxnStart = OldestOpenStart();
    return true;
  }
  // Also ends a drained transaction: after three operations releasing_ is emptied while next_
  // stays 3, and 3 >= 0 answers false.
  if (next_ >= releasing_.ops.size()) return false;
  const HeldOp& held = releasing_.ops[next_++];
  // Every member is set here, as a fresh Op's would be; the Op (and its
  // strings' room) is reused from one operation to the next.
  op.Operation.assign(1, held.kind);
  op.Namespace = releasing_.namespaces[held.ns];
  op.Data.reset();
  op.Timestamp = release_position_;
  op.OpenTxnStart = OldestOpenStart();
  op.MoreInEntry = false;
  const auto* data = reinterpret_cast<const uint8_t*>(releasing_.bytes.data() + held.offset);
  if (op.IsCommand()) {
    op.Id = common::BsonValue::Utf8("");  // as a parsed command's
    if (held.length > 0) op.Data = common::BsonDoc::FromData(data, held.length);
  } else if (held.length == 0) {
    op.Id.reset();
  } else {
    bson_t doc;
    bson_iter_t it;
    if (bson_init_static(&doc, data, held.length) && bson_iter_init_find(&it, &doc, "_id"))
      op.Id.emplace(bson_iter_value(&it));
    else
      op.Id = common::BsonValue::Utf8("");
  }
  // A large transaction's ids go as soon as the last is out.
  if (next_ == releasing_.ops.size()) releasing_ = Held{};
  return true;
}

// Answers 0 when no transaction is open. With one begun at 100 and a prepared one begun at 80 it
// answers 80. A transaction being released no longer counts, as it has left both maps.
MongoTimestamp ApplyOpsExpander::OldestOpenStart() const {
  MongoTimestamp oldest = 0;
  auto consider = [&](MongoTimestamp first) {
    if (first != 0 && (oldest == 0 || first < oldest)) oldest = first;
  };
  for (const auto& [key, held] : chains_) consider(held.first);
  for (const auto& [ts, held] : prepared_) consider(held.first);
  return oldest;
}

// Forgets open and prepared transactions along with operations not yet handed out, so the next
// Feed starts as if nothing had been read.
void ApplyOpsExpander::Clear() {
  chains_.clear();
  prepared_.clear();
  plain_ready_ = false;
  releasing_ = Held{};
  next_ = 0;
}

// Counts only transactions still waiting for their end, not the operations Next is handing out.
size_t ApplyOpsExpander::HeldOperations() const {
  size_t n = 0;
  for (const auto& [key, held] : chains_) n += held.ops.size();
  for (const auto& [ts, held] : prepared_) n += held.ops.size();
  return n;
}

}  // namespace tailer
