/*
 * Checks which oplog operations the filters let through to the tailer. Small helpers build a raw
 * oplog entry in BSON and parse it into a tailer::Op, so most tests judge ops made the way the
 * tailer makes them. The built-in filters are tested first, then the regex ones, then the chain
 * BuildOpFilter assembles from FilterSettings, and last the remembering filter from
 * BuildTailingFilter, with that chain as its yardstick. A filter returns true to keep an op.
 * Builders return a result that must be found ok before it is dereferenced.
 */
#include "quorvelle/driver/op_filters.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/bson.h"
#include "tailer/consistent/consistent.h"

namespace quorvelle {
namespace {

// The default id serves tests where only the namespace matters; the worker tests pass their own,
// since there the id is what varies between ops.
tailer::Op Insert(const std::string& ns, const char* id = "doc1") {
  common::BsonDoc entry(BCON_NEW("ts", BCON_TIMESTAMP(1700000000, 1), "op", BCON_UTF8("i"), "ns", BCON_UTF8(ns.c_str()),
                                 "o", "{", "_id", BCON_UTF8(id), "}"));
  tailer::Op op;
  // EXPECT rather than ASSERT, here and in the helpers below: ASSERT returns from the function
  // without a value, which GoogleTest allows only in void functions.
  EXPECT_TRUE(op.ParseLogEntry(entry.get())) << ns;
  return op;
}

// A drop is logged under the database's "$cmd" namespace, with the collection named only inside
// "o". Dropping shop.orders thus gives the namespace "shop.$cmd", so a filter that looks at the
// namespace alone can't tell which collection went.
tailer::Op DropCollection(const std::string& db, const std::string& collection) {
  std::string ns = db + ".$cmd";
  common::BsonDoc entry(BCON_NEW("ts", BCON_TIMESTAMP(1700000000, 2), "op", BCON_UTF8("c"), "ns", BCON_UTF8(ns.c_str()),
                                 "o", "{", "drop", BCON_UTF8(collection.c_str()), "}"));
  tailer::Op op;
  EXPECT_TRUE(op.ParseLogEntry(entry.get()));
  return op;
}

tailer::Op DropDatabase(const std::string& db) {
  std::string ns = db + ".$cmd";
  common::BsonDoc entry(BCON_NEW("ts", BCON_TIMESTAMP(1700000000, 3), "op", BCON_UTF8("c"), "ns", BCON_UTF8(ns.c_str()),
                                 "o", "{", "dropDatabase", BCON_INT32(1), "}"));
  tailer::Op op;
  EXPECT_TRUE(op.ParseLogEntry(entry.get()));
  return op;
}

TEST(BuiltInFiltersTest, Namespaces) {
  struct Case {
    const char* ns;
    // What each filter should return: true keeps the op, false rejects it.
    bool not_quorvelle, not_system, not_chunks;
  };
  // The database must equal "quorvelle" exactly, case included. "system." counts anywhere in the
  // collection name if something follows it, so "mysystem.data" is rejected too. Chunks are
  // recognised by a ".chunks" ending of the collection: "fs.chunks" is rejected, while a
  // collection called just "chunks" has no dot before it and passes.
  const Case cases[] = {
      {"shop.orders", true, true, true},
      {"quorvelle.quorvelle", false, true, true},
      {"quorvelle.cluster", false, true, true},
      {"quorvelle.anything", false, true, true},
      {"Quorvelle.quorvelle", true, true, true},
      {"quorvelles.x", true, true, true},
      {"shop.system.users", true, false, true},
      {"shop.system.indexes", true, false, true},
      {"shop.mysystem.data", true, false, true},
      {"shop.logs.system.old", true, false, true},
      {"shop.system.", true, true, true},  // nothing after the dot
      {"shop.systems", true, true, true},
      {"system.orders", true, true, true},  // only the collection is looked at
      {"media.fs.chunks", true, true, false},
      {"media.fs.files", true, true, true},
      {"media.chunks", true, true, true},
      {"media.chunks.old", true, true, true},
      {"media.a.chunksx", true, true, true},
  };
  for (const Case& c : cases) {
    tailer::Op op = Insert(c.ns);
    EXPECT_EQ(NotQuorvelle(op), c.not_quorvelle) << c.ns;
    EXPECT_EQ(NotSystem(op), c.not_system) << c.ns;
    EXPECT_EQ(NotChunks(op), c.not_chunks) << c.ns;
  }
}

// These filters look past "$cmd" to the collection being dropped. Dropping a whole database names
// no collection, so NotSystem has nothing to reject and lets it pass.
TEST(BuiltInFiltersTest, DropsOfOwnStateAndSystemCollectionsAreRejected) {
  EXPECT_FALSE(NotQuorvelle(DropDatabase("quorvelle")));
  EXPECT_FALSE(NotQuorvelle(DropCollection("quorvelle", "cluster")));
  EXPECT_FALSE(NotSystem(DropCollection("shop", "system.profile")));
  EXPECT_FALSE(NotChunks(DropCollection("media", "fs.chunks")));
  EXPECT_TRUE(NotSystem(DropDatabase("shop")));
  EXPECT_TRUE(NotChunks(DropCollection("media", "fs.files")));
}

TEST(RegexFiltersTest, MatchAnywhereUnlessAnchored) {
  struct Case {
    const char* pattern;
    const char* ns;
    bool matches;
  };
  const Case cases[] = {
      {"^shop\\.orders$", "shop.orders", true},
      {"^shop\\.orders$", "shop.ordersarchive", false},
      {"shop\\.orders", "shop.ordersarchive", true},
      {"orders", "shop.orders", true},
      {"^orders", "shop.orders", false},
      {"^shop\\.", "shop.$cmd", true},
      {"^shop\\.orders$", "shop.$cmd", false},
      {"(?i)^SHOP\\.", "shop.orders", true},
      {"ü", "café.über", true},
  };
  for (const Case& c : cases) {
    // Only the namespace is set, with no parsing, because it is all these patterns are matched
    // against.
    tailer::Op op;
    op.Namespace = c.ns;
    auto include = FilterWithRegex(c.pattern);
    auto exclude = FilterInverseWithRegex(c.pattern);
    ASSERT_TRUE(include.ok());
    ASSERT_TRUE(exclude.ok());
    EXPECT_EQ((*include)(op), c.matches) << c.pattern << " on " << c.ns;
    EXPECT_EQ((*exclude)(op), !c.matches) << c.pattern << " on " << c.ns;
  }
}

TEST(RegexFiltersTest, DropsAreJudgedByTheirCommandNamespace) {
  // The drop of shop.orders arrives as "shop.$cmd", which "^shop\\.orders$" doesn't match, so this
  // filter loses the drop. A pattern for the whole database, as below, keeps it.
  tailer::OpFilter orders_only = FilterWithRegex("^shop\\.orders$").value();
  EXPECT_FALSE(orders_only(DropCollection("shop", "orders")));
  tailer::OpFilter shop = FilterWithRegex("^shop\\.").value();
  EXPECT_TRUE(shop(DropCollection("shop", "orders")));
  tailer::OpFilter not_shop = FilterInverseWithRegex("^shop\\.").value();
  EXPECT_FALSE(not_shop(DropCollection("shop", "orders")));
  EXPECT_FALSE(not_shop(DropDatabase("shop")));
  EXPECT_FALSE(not_shop(Insert("shop.orders")));
  // The escaped dot matters: after "shop" this name goes on with "p", so the exclusion doesn't
  // apply.
  EXPECT_TRUE(not_shop(Insert("shopping.orders")));
}

TEST(RegexFiltersTest, BadPatternNamesPatternAndSyntaxError) {
  for (const char* pattern : {"(unclosed", "a**", "[z-a]", "\\"}) {
    // Both builders have the same signature, which lets one braced list hold them.
    for (auto make : {FilterWithRegex, FilterInverseWithRegex}) {
      auto filter = make(pattern);
      ASSERT_FALSE(filter.ok()) << pattern;
      EXPECT_NE(filter.status().message().find(pattern), std::string::npos) << filter.status().message();
    }
  }
  // Copied into a string, as the result it is read from is a temporary gone at the end of the
  // statement.
  const std::string error = FilterWithRegex("(unclosed").status().message();
  EXPECT_NE(error.find("missing )"), std::string::npos) << error;
}

// An op must satisfy all the links. "shop.secret" matches the include pattern but falls to the
// exclude pattern; "shop.system.users" and "shop.fs.chunks" satisfy both patterns and fall to the
// built-in filters.
TEST(BuildOpFilterTest, ChainInOrder) {
  FilterSettings settings;
  settings.ns_regex = "^shop\\.";
  settings.ns_exclude_regex = "\\.secret$";
  auto built = BuildOpFilter(settings);
  ASSERT_TRUE(built.ok()) << built.status().message();
  tailer::OpFilter filter = *built;
  EXPECT_TRUE(filter(Insert("shop.orders")));
  EXPECT_FALSE(filter(Insert("shop.secret")));
  EXPECT_FALSE(filter(Insert("other.orders")));
  EXPECT_FALSE(filter(Insert("shop.system.users")));
  EXPECT_FALSE(filter(Insert("shop.fs.chunks")));
  EXPECT_FALSE(filter(Insert("quorvelle.quorvelle")));
}

// The list is optional so that a test can tell an absent list from an empty one.
FilterSettings Workers(std::string worker, std::optional<std::vector<std::string>> workers) {
  FilterSettings settings;
  settings.worker = std::move(worker);
  settings.workers = std::move(workers);
  return settings;
}

TEST(BuildOpFilterTest, WorkerSettingErrors) {
  using List = std::vector<std::string>;
  // A missing worker name is reported ahead of an empty list: the first case has both faults and
  // expects kWorkerUndefined. With a name given, an absent list and an empty one give the same
  // error.
  const std::pair<FilterSettings, const char*> cases[] = {
      {Workers("", List{}), kWorkerUndefined},
      {Workers("", List{"a", "b"}), kWorkerUndefined},
      {Workers("a", List{}), tailer::consistent::kEmptyWorkers},
      {Workers("a", std::nullopt), tailer::consistent::kEmptyWorkers},
      {Workers("a", List{"b", "c"}), tailer::consistent::kWorkerMissing},
  };
  for (const auto& [settings, message] : cases) {
    auto filter = BuildOpFilter(settings);
    EXPECT_FALSE(filter.ok());
    EXPECT_EQ(filter.status().message(), std::string(message));
  }
}

TEST(BuildOpFilterTest, WorkersSplitWhatTheNamespaceFiltersLetThrough) {
  auto built_a = BuildOpFilter(Workers("a", std::vector<std::string>{"a", "b"}));
  auto built_b = BuildOpFilter(Workers("b", std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(built_a.ok());
  ASSERT_TRUE(built_b.ok());
  tailer::OpFilter filter_a = *built_a, filter_b = *built_b;
  for (int i = 0; i < 200; ++i) {
    std::string id = "id" + std::to_string(i);
    tailer::Op op = Insert("shop.orders", id.c_str());
    // Unequal verdicts mean exactly one of the two workers takes the document, so none is lost or
    // handled twice. How evenly they share is not checked.
    EXPECT_NE(filter_a(op), filter_b(op)) << id;
    tailer::Op own = Insert("quorvelle.quorvelle", id.c_str());
    EXPECT_FALSE(filter_a(own) || filter_b(own));
  }
}

// Both arguments are full namespaces, kept in the entry's body; the op's own namespace is
// "shop.$cmd" whatever they are.
tailer::Op Rename(const std::string& from, const std::string& to) {
  common::BsonDoc entry(BCON_NEW("ts", BCON_TIMESTAMP(1700000000, 4), "op", BCON_UTF8("c"), "ns",
                                 BCON_UTF8("shop.$cmd"), "o", "{", "renameCollection", BCON_UTF8(from.c_str()), "to",
                                 BCON_UTF8(to.c_str()), "}"));
  tailer::Op op;
  EXPECT_TRUE(op.ParseLogEntry(entry.get()));
  return op;
}

// The tailing filter remembers verdicts by namespace; it must give the
// chain's verdict for every Op, whatever came before it: commands in a
// namespace whose writes were judged (a drop is judged by what it drops),
// writes of one namespace split by the worker filter, and more namespaces
// than it remembers.
TEST(BuildTailingFilterTest, AnswersAsTheChainForEveryOp) {
  std::vector<tailer::Op> ops;
  // Later rounds ask again about namespaces already judged, when a remembered verdict can be used.
  for (int round = 0; round < 3; ++round) {
    for (const char* ns : {"shop.orders", "shop.secret", "other.orders", "shop.system.users", "shop.fs.chunks",
                           "quorvelle.quorvelle", "shop.orders"}) {
      // The list index makes each id different, so writes to "shop.orders" can belong to different
      // workers and one verdict per namespace would be wrong for them.
      const std::string id = "id" + std::to_string(ops.size());
      ops.push_back(Insert(ns, id.c_str()));
    }
    // This drop and the next share the namespace "shop.$cmd" but get opposite verdicts under the
    // plain settings: "system.views" is rejected, "orders" kept. The insert into "shop.$cmd" below
    // mixes a write into that same namespace.
    ops.push_back(DropCollection("shop", "system.views"));
    ops.push_back(DropCollection("shop", "orders"));
    ops.push_back(DropCollection("quorvelle", "orders"));
    ops.push_back(DropDatabase("shop"));
    ops.push_back(Rename("shop.orders", "shop.secret"));
    ops.push_back(Insert("shop.$cmd"));
  }
  // Even i uses its own number, odd i one of seven that recur, and multiples of three end in
  // ".secret". So 8 gives "shop.n8" and 9 gives "shop.n2.secret", mixing new names with repeated
  // ones and kept with rejected.
  for (int i = 0; i < static_cast<int>(kRememberedNamespaces) + 10; ++i)
    ops.push_back(Insert("shop.n" + std::to_string(i % 2 == 0 ? i : i % 7) + (i % 3 == 0 ? ".secret" : "")));
  ops.push_back(Insert("shop.orders"));
  ops.push_back(Insert("shop.secret"));

  FilterSettings plain;
  plain.ns_regex = "^shop\\.";
  plain.ns_exclude_regex = "\\.secret$";
  FilterSettings worker = plain;
  worker.worker = "a";
  worker.workers = std::vector<std::string>{"a", "b"};
  // Both filters are built afresh for each of the settings, so no verdict carries over from one to
  // the next.
  for (const FilterSettings& settings : {plain, worker, FilterSettings{}}) {
    auto chain = BuildOpFilter(settings);
    auto tailing = BuildTailingFilter(settings);
    ASSERT_TRUE(chain.ok() && tailing.ok());
    // One filter takes the whole list in order, since what it remembers depends on the ops before.
    tailer::OpFilter remembering = *tailing;
    size_t passed = 0, dropped = 0;
    for (size_t i = 0; i < ops.size(); ++i) {
      const bool expected = (*chain)(ops[i]);
      EXPECT_EQ(remembering(ops[i]), expected) << i << " " << ops[i].Namespace << " worker " << settings.worker;
      (expected ? passed : dropped)++;
    }
    // Guards against agreement that proves nothing, such as both filters rejecting everything.
    // Even default settings reject five ops a round through the built-in filters, 15 in three
    // rounds.
    EXPECT_GT(passed, 10u);
    EXPECT_GT(dropped, 10u);
  }
  FilterSettings bad;
  bad.ns_regex = "(";
  EXPECT_FALSE(BuildTailingFilter(bad).ok());
}

TEST(BuildOpFilterTest, BadPatternIsTheError) {
  FilterSettings settings;
  settings.ns_exclude_regex = "(";
  auto filter = BuildOpFilter(settings);
  ASSERT_FALSE(filter.ok());
  // The quotes are part of the search, as a lone parenthesis could come from the message's other
  // wording.
  EXPECT_NE(filter.status().message().find("\"(\""), std::string::npos) << filter.status().message();
}

}  // namespace
}  // namespace quorvelle
