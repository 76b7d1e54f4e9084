// Loading scripts, what lives on between documents, what the console
// writes, and the bounds that keep a hostile script from taking the process
// down.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "quorvelle/pipeline/transform/literals.h"
#include "quorvelle/pipeline/transform/vm.h"
#include "tests/transform/transform_fixture.h"

namespace transform_test {
namespace {

using quorvelle::javascript;
using quorvelle::LoadScripts;
using quorvelle::mapEnvs;

using LoadScriptsTest = TransformTest;

// Checks how transform scripts are loaded, what state they keep, and how far their errors and
// memory use reach. LoadScripts fills the table mapEnvs, keyed by namespace, and Map then runs one
// operation through the script of its namespace and returns the resulting document and error. A
// script's globals outlast a call, so the order of the Map calls within a test matters. The
// ScriptVm tests go around the table and load an interpreter directly, to set its options or
// measure its heap. The last test covers the scanner that finds integer literals in script source.
TEST_F(LoadScriptsTest, BadEntriesAndScriptsStopStartUpWithTheirMessage) {
  struct Row {
    const char* name;
    std::vector<javascript> scripts;
    std::string error;  // the whole text, or its start when it ends in "..."
  };
  const std::string ok = "module.exports = function(d) { return d; }";
  const Row rows[] = {
      {"no namespace", {{"", ok}}, "scripts must specify namespace and script attributes"},
      {"no script", {{"a.b", ""}}, "scripts must specify namespace and script attributes"},
      {"a bad entry after a good one",
       {{"a.b", ok}, {"c.d", ""}},
       "scripts must specify namespace and script attributes"},
      {"a syntax error", {{"a.b", "module.exports = function( {"}}, "SyntaxError: ..."},
      {"a throw at the top level", {{"a.b", "throw new Error('no config')"}}, "Error: no config"},
      {"exports is not defined", {{"a.b", "exports.x = 1"}}, "ReferenceError: identifier 'exports' undefined"},
      {"a plain object", {{"a.b", "module.exports = {}"}}, "module.exports must be a function"},
      {"nothing exported", {{"a.b", "var f = function() {}"}}, "module.exports must be a function"},
      {"a getter that throws",
       {{"a.b", "Object.defineProperty(module, 'exports', {get: function() { throw new TypeError('no'); }})"}},
       "TypeError: no"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    common::Status error = LoadScripts(row.scripts);
    ASSERT_FALSE(error.ok());
    // Dropping the three dots leaves the prefix to compare: "SyntaxError: ..." checks the first 13
    // characters and leaves the interpreter's own wording open.
    if (row.error.ends_with("..."))
      EXPECT_EQ(error.message().substr(0, row.error.size() - 3), row.error.substr(0, row.error.size() - 3))
          << error.message();
    else
      EXPECT_EQ(error.message(), row.error);
  }
}

TEST_F(LoadScriptsTest, TheLaterScriptOfANamespaceServesAndNamespacesMatchExactly) {
  ASSERT_TRUE(LoadScripts({{"Shop.Orders", "var first = 1; module.exports = function(d) { d.by = 'first'; return d; }"},
                           {"Shop.Orders",
                            "module.exports = function(d) { d.by = 'second'; d.saw = typeof first; "
                            "return d; }"}})
                  .ok());
  // `saw` is "undefined" because the second script does not see the first one's globals, although
  // both were loaded for the same namespace.
  EXPECT_EQ(Map(InsertOp("{}", "Shop.Orders")).document, Canonical(R"({"by": "second", "saw": "undefined"})"));
  // A namespace that differs in case, or that merely begins with the script's, finds no script,
  // and the document passes through unchanged.
  EXPECT_EQ(Map(InsertOp(R"({"a": 1})", "shop.orders")).document, Canonical(R"({"a": 1})"));
  EXPECT_EQ(Map(InsertOp(R"({"a": 1})", "Shop.Orders.x")).document, Canonical(R"({"a": 1})"));
  // Two entries for one namespace leave one interpreter in the table.
  EXPECT_EQ(mapEnvs->size(), 1u);
}

TEST_F(LoadScriptsTest, WithoutAScriptTableDocumentsPassUntouched) {
  // The table is an optional that stays empty until a load. Having no table and having loaded an
  // empty list must both let documents through.
  EXPECT_FALSE(mapEnvs.has_value());
  EXPECT_EQ(Map(InsertOp(R"({"a": 1})")).document, Canonical(R"({"a": 1})"));
  ASSERT_TRUE(LoadScripts({}).ok());
  EXPECT_EQ(Map(InsertOp(R"({"a": 1})")).document, Canonical(R"({"a": 1})"));
}

using StateTest = TransformTest;

TEST_F(StateTest, GlobalsLiveOnAndModuleExportsIsReadAfreshForEachDocument) {
  // The second call replaces module.exports while the old function is still running, so that call
  // finishes with the old one and reports 2. The third document gets the replacement, which does
  // not count.
  LoadOne(
      "var seen = 0;"
      "module.exports = function(d) { seen++; d.seen = String(seen);"
      "  if (seen === 2) module.exports = function(e) { e.by = 'replacement'; return e; };"
      "  return d; };");
  EXPECT_EQ(Map(InsertOp("{}")).document, Canonical(R"({"seen": "1"})"));
  EXPECT_EQ(Map(InsertOp("{}")).document, Canonical(R"({"seen": "2"})"));
  EXPECT_EQ(Map(InsertOp("{}")).document, Canonical(R"({"by": "replacement"})"));
}

TEST_F(StateTest, ExportsThatStopBeingCallableFailEachDocumentWithATypeError) {
  LoadOne("module.exports = function(d) { module.exports = 5; return d; };");
  // The first call succeeds because its function was fetched before the script overwrote
  // module.exports with 5.
  EXPECT_FALSE(Map(InsertOp("{}")).error.has_value());
  // Tried twice to show that the failure persists from one document to the next, and that each
  // document keeps its original content.
  for (int i = 0; i < 2; ++i) {
    Outcome second = Map(InsertOp(R"({"a": 1})"));
    ASSERT_TRUE(second.error.has_value());
    EXPECT_EQ(second.error->substr(0, 11), "TypeError: ") << *second.error;
    EXPECT_EQ(second.document, Canonical(R"({"a": 1})"));
  }
}

TEST_F(StateTest, AViewKeptFromAnEarlierDocumentThrowsInsteadOfReachingFreedMemory) {
  LoadOne(
      "var kept;"
      "module.exports = function(d) { if (kept) { d.old = kept.sub.a; } kept = d; return d; };");
  // Nothing is kept yet, so this call only stores its view. The next one reads through that view
  // after the document behind it is gone, and must get an error.
  EXPECT_FALSE(Map(InsertOp(R"({"sub": {"a": 1}})")).error.has_value());
  Outcome second = Map(InsertOp(R"({"sub": {"a": 2}})"));
  EXPECT_EQ(second.error, "TypeError: view of a document used after its transform call returned");
  // Returning a kept view fails the same way.
  LoadOne("var kept; module.exports = function(d) { var k = kept; kept = d.sub; return k || d; };");
  // LoadOne has put a new script in place, so `kept` starts undefined and this call returns d. The
  // second call returns the sub view saved here, so the check has to cover returned values as well
  // as property reads.
  EXPECT_FALSE(Map(InsertOp(R"({"sub": {"a": 1}})")).error.has_value());
  EXPECT_EQ(Map(InsertOp(R"({"sub": {"a": 2}})")).error,
            "TypeError: view of a document used after its transform call returned");
}

TEST(ScriptVmTest, ConsoleWritesOneLinePerCallAndIgnoresTheRest) {
  std::string written;
  quorvelle::ScriptVm::Options options;
  // The sink captures `written` by reference, so the string must outlive the interpreter. Each
  // line arrives with its newline already attached.
  options.console = [&](std::string_view line) { written += line; };
  auto loaded = quorvelle::ScriptVm::Load(
      "console.log('loaded');"
      "module.exports = function(d) {"
      "  console.log('a', 1, 2.5, d.sub, d.nul, true); console.debug(); console.info('i');"
      "  console.error('e'); console.warn('w', 'x'); console.dir(d); console.time('t'); console.timeEnd('t');"
      "  console.trace(); console.assert(false); return d; };",
      options);
  ASSERT_TRUE(loaded.ok()) << loaded.status().message();
  std::unique_ptr<quorvelle::ScriptVm> vm = std::move(loaded).value();
  // Top-level code runs during Load, so its output is there before a document is transformed.
  EXPECT_EQ(written, "loaded\n");
  std::optional<common::Document> doc = common::Document();
  doc->Set("sub", common::Value::Doc({}));
  doc->Set("nul", common::Value::Null());
  EXPECT_TRUE(vm->Transform(&doc).ok());
  // Arguments are joined by single spaces, and the document's null reaches the script as
  // undefined. debug() without arguments still writes an empty line, while dir, time, timeEnd,
  // trace and assert write nothing.
  EXPECT_EQ(written, "loaded\na 1 2.5 [object Object] undefined true\n\ni\ne\nw x\n");
}

TEST(ScriptVmTest, AScriptThatExhaustsItsHeapFailsItsCallsAndTheProcessGoesOn) {
  quorvelle::ScriptVm::Options options;
  // 4 MiB, which the script below soon fills with strings of about 10,000 characters.
  options.heap_limit = 4 << 20;
  auto loaded = quorvelle::ScriptVm::Load(
      "var hoard = [];"
      "module.exports = function(d) { if (d.grab) { hoard = []; for (;;) hoard.push(new Array(10000).join('x') + "
      "hoard.length); } hoard = []; d.ok = true; return d; };",
      options);
  ASSERT_TRUE(loaded.ok()) << loaded.status().message();
  std::unique_ptr<quorvelle::ScriptVm> vm = std::move(loaded).value();
  std::optional<common::Document> doc = common::Document();
  doc->Set("grab", common::Value::Bool(true));
  common::Status failure = vm->Transform(&doc);
  ASSERT_FALSE(failure.ok());
  EXPECT_EQ(failure.message(), "Error: alloc failed");
  // The failed call leaves `hoard` reachable from a global, so the heap may still be nearly full
  // here; 4096 bytes over the limit are tolerated.
  EXPECT_LE(vm->heap_bytes(), options.heap_limit + 4096);

  // Without `grab` the script empties `hoard` first, which frees the memory it needs to go on.
  // Success here shows that the same interpreter is usable after running out.
  doc = common::Document();
  EXPECT_TRUE(vm->Transform(&doc).ok());
  EXPECT_TRUE(doc->Find("ok"));
}

// Resident memory of the process in bytes.
size_t ResidentBytes() {
  // The first two fields of statm are the total and the resident size, both in pages, hence the
  // multiplication by the page size: 1000 resident pages of 4096 bytes give 4,096,000. A file that
  // cannot be opened or parsed gives 0.
  long pages = 0, resident = 0;
  FILE* statm = std::fopen("/proc/self/statm", "r");
  if (!statm) return 0;
  if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(statm);
  return static_cast<size_t>(resident) * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

TEST_F(StateTest, ManyDocumentsLeaveMemoryWhereItWas) {
  // Each call writes to a nested view, adds new objects, sorts an array in place and copies the
  // document with underscore. Odd calls return the document and even ones a new object built from
  // views, so both ways of returning are exercised.
  LoadOne(
      "var n = 0;"
      "module.exports = function(d) { n++; d.sub.seen = n; d.made = {at: n, list: [1, 2]}; d.tags.sort();"
      "  var copy = _.extend({}, d); if (n % 2) return {x: copy.sub, when: d.when}; return d; };");
  // The reference stays good because the test loads no further script that could replace the table
  // entry.
  quorvelle::ScriptVm& vm = *mapEnvs->at(kNamespace).Vm;
  auto one_document = [] {
    Outcome out = Map(InsertOp(R"({"sub": {"a": 1}, "tags": ["b", "a"], "when": {"$date": {"$numberLong": "0"}}})"));
    ASSERT_EQ(out.error, std::nullopt);
  };
  // A warm-up, so that what is allocated once or grows to a steady size is already part of the
  // baseline.
  for (int i = 0; i < 2000; ++i) one_document();
  const size_t heap = vm.CollectedHeapBytes(), resident = ResidentBytes();
  for (int i = 0; i < 100000; ++i) one_document();
  // 64 KiB over 100,000 documents is less than one byte each, so even a tiny object leaked per
  // call goes over. The 4 MiB allowed for resident memory comes to about 42 bytes a document.
  EXPECT_LT(vm.CollectedHeapBytes(), heap + (64 << 10)) << "interpreter heap settled at " << heap;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // Sanitizers hold freed memory back on purpose; LeakSanitizer checks
  // those builds instead.
  EXPECT_LT(ResidentBytes(), resident + (4 << 20)) << "resident memory settled at " << resident;
#else
  (void)resident;
#endif
}

TEST(ScriptVmTest, UnderscoreCostsAnInterpreterNothingUntilAScriptReadsIt) {
  // The two scripts differ only in reading `_`, so the difference in heap is the cost of the
  // library.
  auto plain = quorvelle::ScriptVm::Load("module.exports = function(d) { return d; }");
  auto reader = quorvelle::ScriptVm::Load("var v = _.VERSION; module.exports = function(d) { return d; }");
  ASSERT_TRUE(plain.ok()) << plain.status().message();
  ASSERT_TRUE(reader.ok()) << reader.status().message();
  // The library is about 200 KiB of a fresh interpreter's 300.
  const size_t without = (*plain)->CollectedHeapBytes(), with = (*reader)->CollectedHeapBytes();
  // The margin of 128 KiB lies well below the library's size, so the check survives moderate
  // changes in either.
  EXPECT_LT(without + (128 << 10), with) << "heap without reading _: " << without << " bytes, with: " << with;
}

TEST(IntegerLiteralsTest, OnlyDigitsWithoutFractionOrExponentCount) {
  struct Row {
    const char* source;
    // Distinct values in ascending order, not in source order: 0o17 and 017 are both 15, which is
    // listed once, and 0b11 comes first as 3. 019 is decimal 19, since 9 is no octal digit.
    std::vector<double> literals;
  };
  // Several rows turn on what a slash means. After `=` or `return` it opens a regular expression,
  // whose digits do not count and where a slash inside brackets does not end it; after a name, a
  // closing parenthesis or `++` it divides. Digits within names, strings and comments are skipped
  // too, and an unterminated string swallows the rest.
  const Row rows[] = {
      {"x = 5; y = 5.0; z = 5e0; w = .5; v = 5.", {5}},
      {"a = 0x1F + 0o17 + 0b11 + 017 + 019", {3, 15, 19, 31}},
      {"s = '12' + \"34\" + 'a\\'56'; // 78\n/* 90 */ t = 1", {1}},
      {"r = /12[/]34/g.test(x) ? a / 2 / b : 3", {2, 3}},
      {"return /7/.test(s); x = (a) / 8 / 9", {8, 9}},
      {"i++ / 2; k1 = v2; 10000000", {2, 10000000}},
      {"'unterminated 4", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.source);
    EXPECT_EQ(quorvelle::ScanIntegerLiterals(row.source), row.literals);
  }
}

}  // namespace
}  // namespace transform_test
