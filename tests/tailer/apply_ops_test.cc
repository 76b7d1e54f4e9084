/*
 * Feeds hand-written oplog entries to an ApplyOpsExpander and compares the operations it hands
 * out, put into short strings, with fixed lists. Small builders make JSON fragments for inner
 * operations, sessions and prevOpTime links, and Plain and ApplyOps wrap them into whole entries.
 * FeedAll sends the entries in order and drains the expander after each one. A table covers plain
 * entries, split, prepared and aborted transactions and malformed input; two further tests cover
 * the nesting limit, the outcome texts and Clear.
 */
#include "tailer/apply_ops.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/bson.h"

namespace tailer {
namespace {

// The entry must outlive the Feed call it is passed to; the returned BsonDoc owns it.
common::BsonDoc Entry(const std::string& json) {
  bson_error_t error;
  bson_t* doc =
      bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()), static_cast<ssize_t>(json.size()), &error);
  EXPECT_NE(doc, nullptr) << error.message << " in " << json;
  return common::BsonDoc(doc);
}

// All entries lie in second 100, so the ordinal alone tells them apart and Describe prints nothing
// else of the timestamp.
std::string Ts(int ordinal) { return R"({"$timestamp": {"t": 100, "i": )" + std::to_string(ordinal) + "}}"; }

// "kind ns id @ordinal", plus " open:N" when a transaction starting at
// ordinal N was open, for each Op handed out.
std::string Describe(const Op& op) {
  // The missing Id is tested first because the next branch reads through it. "-" remains for an Id
  // that is neither an int32 nor a drop's.
  std::string id = "-";
  if (!op.Id) {
    id = "none";
  } else if (op.Id->type() == BSON_TYPE_INT32) {
    id = std::to_string(op.Id->get()->value.v_int32);
  } else if (op.IsDrop()) {
    id = "drop:" + op.GetCollection();
  }
  std::string out =
      op.Operation + " " + op.Namespace + " " + id + " @" + std::to_string(TimestampOrdinal(op.Timestamp));
  if (op.OpenTxnStart != 0) out += " open:" + std::to_string(TimestampOrdinal(op.OpenTxnStart));
  return out;
}

struct Fed {
  std::vector<std::string> ops;
  std::string problems;
  std::vector<EntryOutcome> outcomes;
};

// The expander is passed in by reference, so transactions held after one call are still open in
// the next. Draining it after each entry keeps the operations in the order in which the entries
// released them.
Fed FeedAll(ApplyOpsExpander& expander, const std::vector<std::string>& entries) {
  Fed fed;
  for (const std::string& json : entries) {
    common::BsonDoc entry = Entry(json);
    EntryOutcome outcome = expander.Feed(entry.get());
    if (!outcome.problem.empty()) fed.problems += outcome.problem + "\n";
    fed.outcomes.push_back(outcome);
    Op op;
    while (expander.Next(op)) fed.ops.push_back(Describe(op));
  }
  return fed;
}

std::string Ins(const std::string& ns, int id) {
  return R"({"op": "i", "ns": ")" + ns + R"(", "o": {"_id": )" + std::to_string(id) + R"(, "x": 1}})";
}
// The _id stands in o2, as o holds only the change; the expected "u c.d 2" therefore shows that an
// update's Id is taken from o2.
std::string Upd(const std::string& ns, int id) {
  return R"({"op": "u", "ns": ")" + ns + R"(", "o": {"$v": 2, "diff": {"u": {"x": 2}}}, "o2": {"_id": )" +
         std::to_string(id) + "}}";
}
std::string Del(const std::string& ns, int id) {
  return R"({"op": "d", "ns": ")" + ns + R"(", "o": {"_id": )" + std::to_string(id) + "}}";
}
std::string Plain(int ordinal, const std::string& inner) {
  std::string e = inner;
  // Position 1 is just behind the opening brace, so {"op": "i", ...} becomes {"ts": ..., "op":
  // "i", ...}. The inner text must be a non-empty object.
  e.insert(1, R"("ts": )" + Ts(ordinal) + ", ");
  return e;
}
// The session id is the same in every call, so two transactions differ by txnNumber alone. The
// result is a fragment without braces, meant for the extra argument of ApplyOps.
std::string Session(int txn) {
  return R"("lsid": {"id": {"$binary": {"base64": "AAAAAAAAAAAAAAAAAAAAAQ==", "subType": "04"}}}, "txnNumber": )" +
         std::to_string(txn);
}
// The first entry of a transaction names Timestamp(0, 0).
std::string Prev(int ordinal) {
  const std::string ts = ordinal == 0 ? R"({"$timestamp": {"t": 0, "i": 0}})" : Ts(ordinal);
  return R"("prevOpTime": {"ts": )" + ts + R"(, "t": 1})";
}
// extra_o lands inside "o", behind the array, and brings its own leading comma; extra lands at the
// top level and gets its comma here. So "partialTxn", "prepare" and "count" go into the first,
// session and prevOpTime into the second.
std::string ApplyOps(int ordinal, const std::string& inner, const std::string& extra_o = "",
                     const std::string& extra = "") {
  return R"({"ts": )" + Ts(ordinal) + R"(, "op": "c", "ns": "admin.$cmd", "o": {"applyOps": [)" + inner + "]" +
         extra_o + "}" + (extra.empty() ? "" : ", " + extra) + "}";
}

// Each case feeds hand-made entries in order and lists every Op handed out.
TEST(ApplyOpsExpanderTest, EntriesBecomeOperations) {
  struct Case {
    const char* name;
    std::vector<std::string> entries;
    std::vector<std::string> ops;
    // Empty means that no problem may be reported; otherwise the text must occur somewhere in the
    // collected problems.
    const char* problem = "";
  };
  const std::string tx1 = Session(1), tx2 = Session(2);
  // Released operations carry the position of the entry that ends their transaction. With two open
  // chains, 10 and 13 belong to tx1, 11 and 12 to tx2: entry 12 releases ids 2 and 3 marked
  // open:10, since tx1 is still held, and entry 13 releases 1 and 4 unmarked. In the commit case
  // the operations appear at 22, the commit entry's own position, not at its commitTimestamp 21.
  const Case cases[] = {
      {"plain entries are untouched", {Plain(1, Ins("a.b", 1)), Plain(2, Del("a.b", 1))}, {"i a.b 1 @1", "d a.b 1 @2"}},
      {"a transaction across databases expands in order at the entry's position",
       {ApplyOps(5, Ins("a.b", 1) + "," + Upd("c.d", 2) + "," + Del("a.e", 3), "", tx1 + ", " + Prev(0))},
       {"i a.b 1 @5", "u c.d 2 @5", "d a.e 3 @5"}},
      {"a batched delete without session",
       {ApplyOps(3, Del("a.b", 1) + "," + Del("a.b", 2))},
       {"d a.b 1 @3", "d a.b 2 @3"}},
      {"nested applyOps expand in place",
       {ApplyOps(4, Ins("a.b", 1) + R"(, {"op": "c", "ns": "admin.$cmd", "o": {"applyOps": [)" + Ins("a.b", 2) +
                        "]}}," + Del("a.b", 3))},
       {"i a.b 1 @4", "i a.b 2 @4", "d a.b 3 @4"}},
      {"inner commands act as their plain forms: create skipped, drop handed on",
       {ApplyOps(4, R"({"op": "c", "ns": "a.$cmd", "o": {"create": "n"}},)" + Ins("a.n", 1) +
                        R"(, {"op": "c", "ns": "a.$cmd", "o": {"drop": "old"}})")},
       {"i a.n 1 @4", "c a.$cmd drop:old @4"}},
      {"fromMigrate entries and inner operations are skipped",
       {Plain(1, R"({"op": "i", "ns": "a.b", "fromMigrate": true, "o": {"_id": 1}})"),
        ApplyOps(2, Ins("a.b", 2), "", R"("fromMigrate": true)"),
        ApplyOps(3, R"({"op": "d", "ns": "a.b", "fromMigrate": true, "o": {"_id": 3}},)" + Del("a.b", 4))},
       {"d a.b 4 @3"}},
      {"an inner operation without _id keeps no Id",
       {ApplyOps(2, R"({"op": "i", "ns": "a.b", "o": {"x": 1}})")},
       {"i a.b none @2"}},
      {"a chain is held until its end, others flow meanwhile marked with its start",
       {ApplyOps(10, Ins("a.b", 1) + "," + Ins("a.b", 2), R"(, "partialTxn": true)", tx1 + ", " + Prev(0)),
        Plain(11, Ins("x.y", 9)), ApplyOps(12, Upd("a.b", 1), R"(, "partialTxn": true)", tx1 + ", " + Prev(10)),
        ApplyOps(13, Del("a.b", 2), R"(, "count": 4)", tx1 + ", " + Prev(12)), Plain(14, Ins("x.y", 8))},
       {"i x.y 9 @11 open:10", "i a.b 1 @13", "i a.b 2 @13", "u a.b 1 @13", "d a.b 2 @13", "i x.y 8 @14"}},
      {"two open chains: each end releases its own; the older start stays the mark",
       {ApplyOps(10, Ins("a.b", 1), R"(, "partialTxn": true)", tx1 + ", " + Prev(0)),
        ApplyOps(11, Ins("a.b", 2), R"(, "partialTxn": true)", tx2 + ", " + Prev(0)),
        ApplyOps(12, Ins("a.b", 3), "", tx2 + ", " + Prev(11)), ApplyOps(13, Ins("a.b", 4), "", tx1 + ", " + Prev(10))},
       {"i a.b 2 @12 open:10", "i a.b 3 @12 open:10", "i a.b 1 @13", "i a.b 4 @13"}},
      {"prepared then committed arrives at the commit",
       {ApplyOps(20, Ins("a.b", 1) + "," + Del("a.b", 2), R"(, "prepare": true)", tx1 + ", " + Prev(0)),
        Plain(21, Ins("x.y", 9)),
        R"({"ts": )" + Ts(22) +
            R"(, "op": "c", "ns": "admin.$cmd", "o": {"commitTransaction": 1, "commitTimestamp": )" + Ts(21) + "}, " +
            tx1 + ", " + Prev(20) + "}"},
       {"i x.y 9 @21 open:20", "i a.b 1 @22", "d a.b 2 @22"}},
      {"a prepared chain, then aborted: nothing",
       {ApplyOps(20, Ins("a.b", 1), R"(, "partialTxn": true)", tx1 + ", " + Prev(0)),
        ApplyOps(21, Ins("a.b", 2), R"(, "prepare": true)", tx1 + ", " + Prev(20)),
        R"({"ts": )" + Ts(22) + R"(, "op": "c", "ns": "admin.$cmd", "o": {"abortTransaction": 1}, )" + tx1 + ", " +
            Prev(21) + "}",
        Plain(23, Ins("x.y", 9))},
       {"i x.y 9 @23"}},
      {"a commit whose prepare was never read is reported",
       {R"({"ts": )" + Ts(22) + R"(, "op": "c", "ns": "admin.$cmd", "o": {"commitTransaction": 1}, )" + tx1 + ", " +
        Prev(20) + "}"},
       {},
       "ends a prepared transaction (at 100:20) that was not read"},
      {"a chain whose start came before the first entry read is reported, the rest released",
       {ApplyOps(12, Ins("a.b", 1), R"(, "partialTxn": true)", tx1 + ", " + Prev(11)),
        ApplyOps(13, Ins("a.b", 2), "", tx1 + ", " + Prev(12))},
       {"i a.b 1 @13", "i a.b 2 @13"},
       "began before the first entry read"},
      {"malformed applyOps: not an array, or elements that are not operations",
       {ApplyOps(2, R"(1, "x", {"op": "i", "ns": "a.b"},)" + Ins("a.b", 5)),
        R"({"ts": )" + Ts(3) + R"(, "op": "c", "ns": "admin.$cmd", "o": {"applyOps": 7}})"},
       {"i a.b 5 @2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new expander for each case keeps a transaction held by one from showing up in the next.
    ApplyOpsExpander expander;
    Fed fed = FeedAll(expander, c.entries);
    EXPECT_EQ(fed.ops, c.ops);
    if (*c.problem == '\0')
      EXPECT_EQ(fed.problems, "");
    else
      EXPECT_NE(fed.problems.find(c.problem), std::string::npos) << fed.problems;
    // Every case has to end with nothing held, including those with an abort or a commit whose
    // prepare is missing. A start left behind would mark all later operations as open.
    EXPECT_EQ(expander.OldestOpenStart(), 0);
    EXPECT_EQ(expander.HeldOperations(), 0u);
  }
}

TEST(ApplyOpsExpanderTest, NestingBeyondTheLimitIsReportedNotFollowed) {
  std::string inner = Ins("a.b", 1);
  // Wraps the insert from the inside out, two levels more than the limit, so the limit is passed
  // even before the outer entry adds its own level.
  for (int i = 0; i < ApplyOpsExpander::kMaxNesting + 2; ++i)
    inner = R"({"op": "c", "ns": "admin.$cmd", "o": {"applyOps": [)" + inner + "]}}";
  ApplyOpsExpander expander;
  Fed fed = FeedAll(expander, {ApplyOps(2, inner + "," + Ins("a.b", 2))});
  // Only the branch that is too deep is lost; its sibling in the same outer array still comes out.
  EXPECT_EQ(fed.ops, std::vector<std::string>{"i a.b 2 @2"});
  EXPECT_NE(fed.problems.find("more than"), std::string::npos);
}

// What the verbose log writes and what a seek does to held transactions.
TEST(ApplyOpsExpanderTest, OutcomesCountEntriesAndClearForgetsHeldTransactions) {
  const std::string tx = Session(7);
  ApplyOpsExpander expander;
  // The first entry has no prevOpTime and still opens a transaction at 100:10. Two operations from
  // it and one from the second entry make the three held below.
  Fed fed = FeedAll(expander, {ApplyOps(10, Ins("a.b", 1) + "," + Ins("a.b", 2), R"(, "partialTxn": true)", tx),
                               ApplyOps(11, Ins("a.b", 3), R"(, "partialTxn": true)", tx + ", " + Prev(10))});
  EXPECT_EQ(expander.HeldOperations(), 3u);
  EXPECT_EQ(expander.OldestOpenStart(), MakeTimestamp(100, 10));
  EXPECT_EQ(DescribeOutcome(fed.outcomes[1]),
            "applyOps entry 100:11: 1 inner operations, held until the transaction ends");
  // Same expander, so this entry ends the chain begun above: three held operations plus its own
  // make 4, from entries 10, 11 and 12.
  Fed end = FeedAll(expander, {ApplyOps(12, Ins("a.b", 4), "", tx + ", " + Prev(11))});
  EXPECT_EQ(DescribeOutcome(end.outcomes[0]),
            "transaction ended at 100:12: 1 inner operations in this entry, 4 released from 3 entries");

  // A prepared transaction is held until its commit, so Clear has something to forget. The commit
  // fed afterwards names a prepare the expander no longer knows, which must give a problem and no
  // operations.
  FeedAll(expander, {ApplyOps(20, Ins("a.b", 1), R"(, "prepare": true)", tx)});
  expander.Clear();
  EXPECT_EQ(expander.OldestOpenStart(), 0);
  Fed after =
      FeedAll(expander, {R"({"ts": )" + Ts(22) + R"(, "op": "c", "ns": "admin.$cmd", "o": {"commitTransaction": 1}, )" +
                         tx + ", " + Prev(20) + "}"});
  EXPECT_TRUE(after.ops.empty());
  EXPECT_FALSE(after.problems.empty());
}

}  // namespace
}  // namespace tailer
