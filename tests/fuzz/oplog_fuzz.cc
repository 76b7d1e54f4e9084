// Oplog entries into operations: the input is a run of BSON documents, fed
// in order to one applyOps expander as the tailer feeds its entries.
// Properties:
//  - no crash, leak or unbounded work, whatever the entries hold (Feed
//    never fails on malformed input);
//  - a plain entry releases exactly what ParseLogEntry makes of it: the
//    same kind, namespace, timestamp and _id, or nothing (and nothing for a
//    chunk migration's entry, fromMigrate: true); a commit or abort entry
//    is not plain, even with a drop among its members;
//  - every operation an entry releases carries that entry's "ts";
//  - an expander never holds more operations than the entries carried, and
//    an entry releases no more than it carried plus what was held.
#include <bson/bson.h>

#include <cstring>
#include <string>

#include "common/bson.h"
#include "tailer/apply_ops.h"
#include "tailer/op.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

std::string Describe(const tailer::Op& op) {
  std::string id = op.Id ? std::to_string(op.Id->type()) : "none";
  if (op.Id && op.Id->type() == BSON_TYPE_UTF8) id += ":" + std::string(op.Id->get()->value.v_utf8.str);
  return op.Operation + " " + op.Namespace + " " + std::to_string(op.Timestamp) + " " + id;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16384) return 0;
  tailer::ApplyOpsExpander expander;
  size_t carried = 0;  // operations every entry so far carried
  size_t offset = 0;
  while (size - offset >= 5) {
    uint32_t length = 0;
    std::memcpy(&length, data + offset, 4);
    length = BSON_UINT32_FROM_LE(length);
    if (length < 5 || length > size - offset) break;
    bson_t entry;
    if (!bson_init_static(&entry, data + offset, length)) break;
    offset += length;

    tailer::Op plain;
    bson_iter_t migrate;
    const bool migrated = bson_iter_init_find(&migrate, &entry, "fromMigrate") && bson_iter_as_bool(&migrate);
    const bool parsed = plain.ParseLogEntry(&entry) && !migrated;
    const size_t held_before = expander.HeldOperations();
    tailer::EntryOutcome outcome = expander.Feed(&entry);
    carried += outcome.kind == tailer::EntryOutcome::Kind::kPlain ? 1 : outcome.inner;

    size_t released = 0;
    tailer::Op op;
    std::string first;
    while (expander.Next(op)) {
      ++released;
      if (op.Timestamp != outcome.position)
        fuzz::Fault("an operation without its entry's ts", Describe(op) + " @" + std::to_string(outcome.position));
      if (released == 1) first = Describe(op);
      if (released > outcome.inner + held_before + 1) fuzz::Fault("more released than carried", Describe(op));
    }
    // A commit or abort that names no transaction held is no plain entry,
    // whatever else its command document holds.
    bson_iter_t member;
    const bool ends_transaction = plain.IsCommand() && plain.Data &&
                                  (bson_iter_init_find(&member, plain.Data->get(), "commitTransaction") ||
                                   bson_iter_init_find(&member, plain.Data->get(), "abortTransaction"));
    if (outcome.kind == tailer::EntryOutcome::Kind::kPlain && !ends_transaction) {
      if (released != (parsed ? 1u : 0u)) fuzz::Fault("a plain entry released otherwise than parsed", Describe(plain));
      if (parsed && first != Describe(plain))
        fuzz::Fault("a plain entry changed on its way", first + " | " + Describe(plain));
    }
    if (expander.HeldOperations() > carried) fuzz::Fault("holds more than it was given", std::to_string(carried));
    (void)tailer::DescribeOutcome(outcome);
    (void)expander.OldestOpenStart();
  }
  return 0;
}
