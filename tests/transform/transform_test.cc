// One table of scripts and documents through MapData: what a script sees of
// each stored kind, what its writes store, what its result does to the
// document, and the texts of its errors.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/transform/transform_fixture.h"

namespace transform_test {
namespace {

// It plays two parts: as a row's output it says the document must be dropped, and it is the text
// shown in place of a document that is absent. It is not JSON, so it cannot equal the canonical
// text of a real document.
constexpr const char kDropped[] = "(dropped)";

// One script run over one document. Rows are filled by position, so the order of the fields
// matters. A null error means the call must succeed; a row may give both an error and an output,
// and then both are checked. The output and error pointers are borrowed, so text built at run time
// has to outlive the call to RunRows.
struct Row {
  std::string name;
  std::string script;
  std::string input;            // extended JSON
  const char* output;           // extended JSON of the document indexed, kDropped, or null: not checked
  const char* error = nullptr;  // the whole text, or its start when it ends in "..."
};

// Every stored kind once, for the reading rows.
constexpr const char kAllKinds[] = R"j({
  "_id": {"$oid": "5f1e0a0b0c0d0e0f10111213"},
  "dbl": {"$numberDouble": "3.0"}, "str": "s", "sub": {"a": 1}, "arr": [1, "two", {"t": 30}],
  "bin0": {"$binary": {"base64": "AQk=", "subType": "00"}},
  "bin80": {"$binary": {"base64": "AQI=", "subType": "80"}},
  "undef": {"$undefined": true}, "bool": true, "when": {"$date": {"$numberLong": "500"}}, "nul": null,
  "re": {"$regularExpression": {"pattern": "a+", "options": "i"}},
  "ptr": {"$dbPointer": {"$ref": "a.b", "$id": {"$oid": "5f1e0a0b0c0d0e0f10111213"}}},
  "code": {"$code": "f()"}, "sym": {"$symbol": "y"}, "cws": {"$code": "g()", "$scope": {"v": 1}},
  "i32": 7, "ts": {"$timestamp": {"t": 1, "i": 2}}, "i64": {"$numberLong": "9007199254740993"},
  "dec": {"$numberDecimal": "1.5"}, "max": {"$maxKey": 1}, "min": {"$minKey": 1}})j";

// Runs the rows in order, each with a newly loaded script and a new insert. The row's name goes
// into the trace, so a failure tells which row it came from. The function returns void because
// ASSERT_TRUE leaves it by a plain return.
void RunRows(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LoadOne(row.script);
    // InsertOp is left at its default namespace, the one LoadOne loads the script for; with
    // another namespace the row's script would not be the one to run.
    Outcome got = Map(InsertOp(row.input));
    if (row.error) {
      // An ASSERT, since the lines below read the error's text. A row that lacks its expected
      // error therefore ends the whole table, while the EXPECT checks let the later rows run.
      ASSERT_TRUE(got.error.has_value()) << "no error; indexed " << got.document.value_or(kDropped);
      std::string expected = row.error;
      // The three dots are cut off and both texts are compared over the length that is left. "the
      // transformed document cannot be stored: ..." has 46 characters, so the first 43 must match.
      // An error shorter than that gives a shorter substring and fails the comparison.
      if (expected.ends_with("..."))
        EXPECT_EQ(got.error->substr(0, expected.size() - 3), expected.substr(0, expected.size() - 3)) << *got.error;
      else
        EXPECT_EQ(*got.error, expected);
    } else {
      // The streamed text is evaluated only when the check fails, which is when there is an error
      // to read; the empty optional of a passing row is not touched.
      EXPECT_FALSE(got.error.has_value()) << *got.error;
    }
    // Reached by error rows too, so a row can state what a failed call left in the document.
    if (!row.output) continue;
    // The std::string makes this a comparison of text and not of pointers. Any other output goes
    // through Canonical, which makes number kinds and member order count: a plain 1 in a row means
    // a 32-bit integer, so a stored 64-bit 1 does not match and has to be written as
    // {"$numberLong": "1"}.
    if (std::string(row.output) == kDropped)
      EXPECT_FALSE(got.document.has_value()) << *got.document;
    else
      EXPECT_EQ(got.document.value_or(kDropped), Canonical(row.output));
  }
}

using MapDataTest = TransformTest;

// The scripts mostly return a new object of findings, so the output shows what was read and not
// the input document. Where the kind of a number is beside the point, the script compares it
// itself and returns a boolean, as in id.length === 12. A member whose value reads as undefined is
// missing from the result, which is why "copied" does not appear in the first row's output.
TEST_F(MapDataTest, ScriptsSeeEachStoredKindAsTheRulesSay) {
  // Some expected values need working out. The timestamp t 1, i 2 reads as 1 * 4294967296 + 2 =
  // 4294967298. The i64 value is 2^53 + 1, which a double cannot hold, so getting it back
  // unchanged shows that it was not rounded on the way. "AQk=" is the bytes 1 and 9, hence
  // d.bin0[1] is 9, and subtype "80" is hexadecimal, hence Kind is 128.
  RunRows({
      {"null reads as undefined yet the member exists",
       "module.exports = function(d) { return {in: 'nul' in d, isNull: d.nul === null, isUndefined: d.nul === "
       "undefined, copied: d.nul}; }",
       kAllKinds, R"({"in": true, "isNull": false, "isUndefined": true})"},
      {"ObjectId as a string of its 12 raw bytes",
       "module.exports = function(d) { var id = d._id; return {type: typeof id, len: id.length === 12, "
       "first: id.charCodeAt(0) === 0x5f, last: id.charCodeAt(11) === 0x13, ptrId: d.ptr.Id === id}; }",
       kAllKinds, R"({"type": "string", "len": true, "first": true, "last": true, "ptrId": true})"},
      {"documents are views of class Object, arrays are not ECMAScript arrays",
       "module.exports = function(d) { return {sub: Object.prototype.toString.call(d.sub), "
       "subProto: Object.getPrototypeOf(d.sub) === Object.prototype, isArray: Array.isArray(d.arr), "
       "arrProto: Object.getPrototypeOf(d.arr) === Array.prototype, len: d.arr.length, first: d.arr[0], "
       "nested: d.arr[2].t, past: d.arr[3] === undefined, same: d.sub === d.sub}; }",
       kAllKinds,
       R"({"sub": "[object Object]", "subProto": true, "isArray": false, "arrProto": true,
           "len": {"$numberLong": "3"}, "first": 1, "nested": 30, "past": true, "same": true})"},
      {"host values as host objects with their named members",
       "module.exports = function(d) { return {bytes: [Array.isArray(d.bin0), d.bin0.length, d.bin0[1]], "
       "kind: d.bin80.Kind, data: d.bin80.Data[0], re: [d.re.Pattern, d.re.Options, d.re instanceof RegExp], "
       "code: [d.code.Code, d.code.Scope === undefined], cws: [d.cws.Code, d.cws.Scope.v], ns: d.ptr.Namespace, "
       "date: [typeof d.when, d.when instanceof Date, Object.keys(d.when).length === 0, "
       "Object.prototype.toString.call(d.when)], undef: typeof d.undef, dec: typeof d.dec, sym: d.sym}; }",
       kAllKinds,
       R"j({"bytes": [false, {"$numberLong": "2"}, 9], "kind": 128, "data": 1, "re": ["a+", "i", false],
           "code": ["f()", true], "cws": ["g()", 1], "ns": "a.b",
           "date": ["object", false, true, "[object Object]"], "undef": "object", "dec": "object", "sym": "y"})j"},
      {"values passed on unchanged keep their exact stored form",
       "module.exports = function(d) { return {dbl: d.dbl, i32: d.i32, i64: d.i64, ts: d.ts, max: d.max, "
       "min: d.min, when: d.when, re: d.re, bin0: d.bin0, bin80: d.bin80, cws: d.cws, dec: d.dec, "
       "undef: d.undef, ptr: d.ptr, sub: d.sub, arr: d.arr}; }",
       kAllKinds,
       R"j({"dbl": {"$numberDouble": "3.0"}, "i32": 7, "i64": {"$numberLong": "9007199254740993"},
           "ts": {"$numberLong": "4294967298"}, "max": {"$numberLong": "9223372036854775807"},
           "min": {"$numberLong": "-9223372036854775808"}, "when": {"$date": {"$numberLong": "500"}},
           "re": {"$regularExpression": {"pattern": "a+", "options": "i"}},
           "bin0": {"$binary": {"base64": "AQk=", "subType": "00"}},
           "bin80": {"$binary": {"base64": "AQI=", "subType": "80"}},
           "cws": {"$code": "g()", "$scope": {"v": 1}}, "dec": {"$numberDecimal": "1.5"},
           "undef": {"$undefined": true},
           "ptr": {"$dbPointer": {"$ref": "a.b", "$id": {"$oid": "5f1e0a0b0c0d0e0f10111213"}}},
           "sub": {"a": 1}, "arr": [1, "two", {"t": 30}]})j"},
      {"enumeration, hasOwnProperty and JSON.stringify see the members",
       "module.exports = function(d) { var keys = []; for (var k in d.sub) keys.push(k); "
       "return {keys: keys, own: d.sub.hasOwnProperty('a'), notOwn: d.sub.hasOwnProperty('toString'), "
       "objectKeys: Object.keys(d.arr), json: JSON.stringify(d.sub) + JSON.stringify(d.arr)}; }",
       kAllKinds,
       R"({"keys": ["a"], "own": true, "notOwn": false, "objectKeys": ["0", "1", "2"],
           "json": "{\"a\":1}[1,\"two\",{\"t\":30}]"})"},
      {"Underscore works on live views",
       "module.exports = function(d) { return {m: _.map(d.arr, function(x) { return typeof x; }), "
       "p: _.pick(d, 'i32', 'nul', 'absent'), h: _.has(d, 'str'), e: _.isEmpty(d.sub), s: _.size(d.arr), "
       "v: _.values(d.sub)}; }",
       kAllKinds,
       R"({"m": ["number", "string", "object"], "p": {"i32": 7}, "h": true, "e": false,
           "s": {"$numberLong": "3"}, "v": [1]})"},
  });
}

// The scripts differ in what their top level does to the global before the exported function reads
// it. By the language's rules a var without a value leaves an existing global alone, while a
// function declaration overwrites it. The noConflict row comes after rows that replaced or deleted
// the global and still finds 1.4.4, so one script's change does not reach the next one loaded.
TEST_F(MapDataTest, UnderscoreIsTheGlobalUnderscoreUnlessTheScriptMakesItsOwn) {
  // Its single member gives _.keys something to list. It does not show up in the outputs, because
  // every script here returns a new object.
  const std::string doc = R"({"a": 1})";
  RunRows({
      {"read in a call", "module.exports = function(d) { return {t: typeof _, v: _.VERSION}; }", doc,
       R"({"t": "function", "v": "1.4.4"})"},
      {"read at the top level, and the same object later",
       "var first = _; module.exports = function(d) { return {same: first === _, k: _.keys(d)}; }", doc,
       R"({"same": true, "k": ["a"]})"},
      {"a declaration without a value keeps it", "var _; module.exports = function(d) { return {v: _.VERSION}; }", doc,
       R"({"v": "1.4.4"})"},
      {"an assignment replaces it", "_ = 'mine'; module.exports = function(d) { return {u: _}; }", doc,
       R"({"u": "mine"})"},
      {"a declaration with a value replaces it", "var _ = 'mine'; module.exports = function(d) { return {u: _}; }", doc,
       R"({"u": "mine"})"},
      {"a function declaration replaces it",
       "function _() { return 'f'; } module.exports = function(d) { return {u: _()}; }", doc, R"({"u": "f"})"},
      {"deleting it leaves no global", "delete this._; module.exports = function(d) { return {t: typeof _}; }", doc,
       R"({"t": "undefined"})"},
      {"noConflict gives back the undefined it found",
       "var u = _.noConflict(); module.exports = function(d) { return {t: typeof _, v: u.VERSION}; }", doc,
       R"({"t": "undefined", "v": "1.4.4"})"},
  });
}

// The stored kind depends on how the script came by the number: the literal 5 becomes a 64-bit
// integer, d.n + 1 with n 41 becomes the double 42.0, and a member copied unchanged keeps the kind
// it had. Null differs by place: assigned to a member of the document it removes the member, but
// inside a returned new object it is stored as null, and only undefined is left out.
TEST_F(MapDataTest, WritesStoreByTheWriteRules) {
  // The fixed-length array row goes step by step: [3, 2, 1] becomes ["a", 2, 1], the writes to
  // index 5 and to length do nothing, delete leaves ["a", null, 1], and sort puts 1 before "a" and
  // the null, which reads as undefined, last. In the byte row 300 modulo 256 is 44, delete stores
  // 0, and index 2 is past the end of two bytes, so "LAA=" is 44, 0.
  RunRows({
      {"an integer literal stores a 64-bit integer, arithmetic a double",
       "module.exports = function(d) { d.five = 5; d.n = d.n + 1; d.neg = -d.k; d.frac = 2.5; d.exp = 1e3; "
       "d.hex = 0x10; return d; }",
       R"({"n": 41, "k": 9999999})",
       R"({"n": {"$numberDouble": "42.0"}, "k": 9999999, "five": {"$numberLong": "5"},
           "neg": {"$numberDouble": "-9999999.0"}, "frac": 2.5, "exp": {"$numberDouble": "1000.0"},
           "hex": {"$numberLong": "16"}})"},
      {"a number read and written back keeps its kind",
       "module.exports = function(d) { d.a = d.i32; d.b = d.dbl; d.c = d.ts; d.e = d.big; return d; }",
       R"({"i32": 3, "dbl": {"$numberDouble": "3.0"}, "ts": {"$timestamp": {"t": 0, "i": 9}},
           "big": {"$numberLong": "-9007199254740993"}})",
       R"({"i32": 3, "dbl": {"$numberDouble": "3.0"}, "ts": {"$timestamp": {"t": 0, "i": 9}},
           "big": {"$numberLong": "-9007199254740993"}, "a": 3, "b": {"$numberDouble": "3.0"},
           "c": {"$numberLong": "9"}, "e": {"$numberLong": "-9007199254740993"}})"},
      {"strings, booleans, and surrogate pairs joined into UTF-8",
       "module.exports = function(d) { d.s = 'x\\uD83D\\uDE00'; d.t = true; return d; }", "{}",
       R"({"s": "x\ud83d\ude00", "t": true})"},
      {"null, undefined and delete remove members",
       "module.exports = function(d) { d.a = null; d.b = undefined; delete d.c; d.gone = null; return d; }",
       R"({"a": 1, "b": 2, "c": 3, "e": 4})", R"({"e": 4})"},
      {"a script object assigned into the document is stored opaque, and reads back as itself",
       "module.exports = function(d) { var o = {a: 1}; d.o = o; d.f = function() {}; d.list = [1, 2]; "
       "d.same = d.o === o && d.o.a === 1; return d; }",
       "{}", R"({"o": {}, "f": {}, "list": {}, "same": true})"},
      {"an object literal returned inside a new object stays a nested object",
       "module.exports = function(d) { return {o: {a: 1, list: [1, undefined, , 'x']}, u: undefined, n: null}; }", "{}",
       R"({"o": {"a": {"$numberLong": "1"}, "list": [{"$numberLong": "1"}, null, "x"]}, "n": null})"},
      {"a script Date is {} in the document, a stored date stays a date",
       "module.exports = function(d) { d.made = new Date(0); d.copy = d.when; return d; }",
       R"({"when": {"$date": {"$numberLong": "500"}}})",
       R"({"when": {"$date": {"$numberLong": "500"}}, "made": {}, "copy": {"$date": {"$numberLong": "500"}}})"},
      {"a script Date is {} in a new object too, a stored date stays a date",
       "module.exports = function(d) { return {made: new Date(0), when: d.when, re: /x/}; }",
       R"({"when": {"$date": {"$numberLong": "500"}}})",
       R"({"made": {}, "when": {"$date": {"$numberLong": "500"}}, "re": {}})"},
      {"assigning a view back to its own member keeps it attached",
       "module.exports = function(d) { var s = d.sub; d.sub = s; s.x = 'y'; d.arr[0] = d.arr[0]; d.arr[0].c = 2; "
       "return d; }",
       R"({"sub": {"a": 1}, "arr": [{"b": 1}]})",
       R"({"sub": {"a": 1, "x": "y"}, "arr": [{"b": 1, "c": {"$numberLong": "2"}}]})"},
      {"arrays keep their length: writes past the end and to length change nothing",
       "module.exports = function(d) { d.arr[0] = 'a'; d.arr[5] = 'x'; d.arr.length = 0; delete d.arr[1]; "
       "d.arr.sort(); return d; }",
       R"({"arr": [3, 2, 1]})", R"({"arr": [1, "a", null]})"},
      {"byte views store numbers modulo 256 and 0 for delete",
       "module.exports = function(d) { d.bin[0] = 300; delete d.bin[1]; d.bin[2] = 9; return d; }",
       R"({"bin": {"$binary": {"base64": "AQI=", "subType": "00"}}})",
       R"({"bin": {"$binary": {"base64": "LAA=", "subType": "00"}}})"},
      {"host objects cannot be changed",
       "module.exports = function(d) { d.re.Pattern = 'b'; d.re.extra = 1; d.bin.Kind = 0; return d; }",
       R"({"re": {"$regularExpression": {"pattern": "a", "options": ""}},
           "bin": {"$binary": {"base64": "AQI=", "subType": "80"}}})",
       R"({"re": {"$regularExpression": {"pattern": "a", "options": ""}},
           "bin": {"$binary": {"base64": "AQI=", "subType": "80"}}})"},
      {"the script's own Proxy is stored without running its traps",
       "module.exports = function(d) { d.p = new Proxy({}, {get: function() { throw new Error('trap ran'); }}); "
       "return d; }",
       "{}", R"({"p": {}})"},
      {"a view keeps its value after the member holding it is removed",
       "module.exports = function(d) { var s = d.sub; delete d.sub; d.x = s.a; s.b = 2; d.y = s.b; return d; }",
       R"({"sub": {"a": 1}, "k": 0})", R"({"k": 0, "x": 1, "y": {"$numberLong": "2"}})"},
      {"views follow their values while the document grows and shrinks",
       "module.exports = function(d) { var s = d.sub, t = d.tail; for (var i = 0; i < 40; i++) d['k' + i] = i; "
       "delete d.head; s.y = 'sy'; t.z = 'tz'; for (i = 0; i < 40; i++) delete d['k' + i]; return d; }",
       R"({"head": 0, "sub": {"a": 1}, "tail": {}})", R"({"sub": {"a": 1, "y": "sy"}, "tail": {"z": "tz"}})"},
  });
}

// A view assigned to a second place shares its value with the first for
// the rest of the call; the document indexed holds the value as it
// finally stands under every name.
TEST_F(MapDataTest, AnAssignedViewSharesItsValue) {
  // Used by the row on byte arrays and host values. Both binaries start as the bytes 1, 2: setting
  // bin.Data[0] to 7 gives "BwI=" under bin, b2 and data, and setting bytes[1] to 9 gives "AQk="
  // under bytes and by2. The copy of Data has subtype 00, while b2 keeps 80.
  const char* input = R"j({"sub": {"a": 1, "in": {"b": 1}}, "arr": [{"k": 2}, {"k": 1}],
                          "bin": {"$binary": {"base64": "AQI=", "subType": "80"}},
                          "bytes": {"$binary": {"base64": "AQI=", "subType": "00"}},
                          "cws": {"$code": "g()", "$scope": {"v": 1}}})j";
  // Several rows fix when sharing is settled. The getter row changes d.sub after member a was
  // already visited, yet a shows the change, so views must be written out only once the export has
  // ended. The broken cycle row stores a value inside itself and undoes it, which must not fail,
  // so the check belongs at the end of the call and not at the assignment. In the sort row the
  // view named second follows its value from index 1 to index 0.
  RunRows({
      {"changes through either name, in both directions and at depth",
       "module.exports = function(d) { d.copy = d.sub; d.sub.x = 'viaSub'; d.copy.y = 'viaCopy'; "
       "d.copy.in.c = 'deep'; d.same = d.copy === d.sub && d.copy.in === d.sub.in; return d; }",
       R"({"sub": {"a": 1, "in": {"b": 1}}})",
       R"({"sub": {"a": 1, "in": {"b": 1, "c": "deep"}, "x": "viaSub", "y": "viaCopy"},
           "copy": {"a": 1, "in": {"b": 1, "c": "deep"}, "x": "viaSub", "y": "viaCopy"}, "same": true})"},
      {"a nested view stored under a new name far from it",
       "module.exports = function(d) { d.top = d.sub.in; d.sub.in.b = 'changed'; d.sub.in2 = d.top; "
       "d.sub.in2.z = 'z'; return d; }",
       R"({"sub": {"a": 1, "in": {"b": 1}}})",
       R"({"sub": {"a": 1, "in": {"b": "changed", "z": "z"}, "in2": {"b": "changed", "z": "z"}},
           "top": {"b": "changed", "z": "z"}})"},
      {"array elements and views of arrays",
       "module.exports = function(d) { d.arr[1] = d.sub; d.sub.x = 'x'; d.list = d.arr; d.arr[0].k = 'k'; "
       "d.list[1].y = 'y'; return {arr: d.arr, list: d.list, sub: d.sub}; }",
       R"({"sub": {"a": 1}, "arr": [{"k": 2}, {"k": 1}]})",
       R"({"arr": [{"k": "k"}, {"a": 1, "x": "x", "y": "y"}], "list": [{"k": "k"}, {"a": 1, "x": "x", "y": "y"}],
           "sub": {"a": 1, "x": "x", "y": "y"}})"},
      {"a view still shares its value after the array around it is sorted",
       "module.exports = function(d) { var second = d.arr[1]; d.arr.sort(function(p, q) { return p.k - q.k; }); "
       "second.moved = true; return d; }",
       R"({"arr": [{"k": 2}, {"k": 1}]})", R"({"arr": [{"k": 1, "moved": true}, {"k": 2}]})"},
      {"the other name keeps the value when the first is replaced or removed",
       "module.exports = function(d) { d.copy = d.sub; d.sub = 'gone'; d.copy.x = 'x'; d.keep = d.arr; delete d.arr; "
       "d.keep[0].k = 'k'; return d; }",
       R"({"sub": {"a": 1}, "arr": [{"k": 2}]})",
       R"({"sub": "gone", "copy": {"a": 1, "x": "x"}, "keep": [{"k": "k"}]})"},
      {"byte arrays, host values, their Data and Scope",
       "module.exports = function(d) { d.b2 = d.bin; d.data = d.bin.Data; d.bin.Data[0] = 7; d.by2 = d.bytes; "
       "d.bytes[1] = 9; d.scope = d.cws.Scope; d.cws.Scope.v = 'v'; return d; }",
       input,
       R"j({"sub": {"a": 1, "in": {"b": 1}}, "arr": [{"k": 2}, {"k": 1}],
           "bin": {"$binary": {"base64": "BwI=", "subType": "80"}},
           "bytes": {"$binary": {"base64": "AQk=", "subType": "00"}},
           "cws": {"$code": "g()", "$scope": {"v": "v"}},
           "b2": {"$binary": {"base64": "BwI=", "subType": "80"}},
           "data": {"$binary": {"base64": "BwI=", "subType": "00"}},
           "by2": {"$binary": {"base64": "AQk=", "subType": "00"}}, "scope": {"v": "v"}})j"},
      {"a returned object holds its views as they stand when the export ends",
       "module.exports = function(d) { return {a: d.sub, get later() { d.sub.x = 'late'; return 1; }, b: d.sub}; }",
       R"({"sub": {"a": 1}})",
       R"({"a": {"a": 1, "x": "late"}, "later": {"$numberLong": "1"}, "b": {"a": 1, "x": "late"}})"},
      {"a returned view of a nested document shows changes made through its other name",
       "module.exports = function(d) { d.copy = d.sub; d.sub.x = 'x'; return d.copy; }", R"({"sub": {"a": 1}})",
       R"({"a": 1, "x": "x"})"},
      {"a cycle broken again before the call ends",
       "module.exports = function(d) { d.sub.self = d.sub; d.me = d; d.sub.self = 1; delete d.me; return d; }",
       R"({"sub": {"a": 1}})", R"({"sub": {"a": 1, "self": {"$numberLong": "1"}}})"},
      {"a cycle in a removed value nothing refers to",
       "module.exports = function(d) { var s = d.sub; s.self = s; delete d.sub; return d; }",
       R"({"sub": {"a": 1}, "k": 1})", R"({"k": 1})"},
  });
}

// A value cannot hold itself in the document that is indexed: the call
// fails, naming a place where the document would hold itself.
TEST_F(MapDataTest, AViewStoredInsideItsOwnValueFailsTheCall) {
  // The body is the inside of the exported function, and where is the path the error must name,
  // counted from the root of whatever is indexed.
  struct Case {
    const char* name;
    const char* body;
    const char* where;
  };
  // The path follows the result: returning {x: d.sub} gives x.up, and returning d.sub itself gives
  // just up. Returning true keeps the document, so that case is checked as well. In the case with
  // a second name, sub and copy hold the same value, and the expected text settles on copy.back.
  const Case cases[] = {
      {"a document in its own member", "d.sub.self = d.sub; return d;", "sub.self"},
      {"the whole document in a member", "d.a = d; return true;", "a"},
      {"an array in its own element", "d.arr[0] = d.arr; return d;", "arr[0]"},
      {"through the second name", "d.copy = d.sub; d.sub.back = d.copy; return d;", "copy.back"},
      {"in a returned object", "d.sub.up = d; return {x: d.sub};", "x.up"},
      {"in a returned view", "d.sub.up = d.sub; return d.sub;", "up"},
  };
  // Owns the texts that the rows point into. It is filled completely before the first c_str() is
  // taken, because a growing vector moves its strings and would leave earlier pointers dangling,
  // and it has to live until RunRows returns.
  std::vector<std::string> errors;
  for (const Case& c : cases)
    errors.push_back(std::string("TypeError: the document cannot hold itself: ") + c.where +
                     " refers to a value that contains it");
  // The output is null in each of these rows: only the error text is checked, not the state the
  // document is left in.
  std::vector<Row> rows;
  for (size_t i = 0; i < std::size(cases); ++i)
    rows.push_back({cases[i].name, std::string("module.exports = function(d) { ") + cases[i].body + " }",
                    R"({"sub": {"a": 1}, "arr": [1]})", nullptr, errors[i].c_str()});
  RunRows(rows);
}

// A new object or a view of an embedded document replaces the document, other truthy results keep
// it with its changes, and falsy ones drop it. A stored date is the exception among the rows: it
// is an error, and the document still holds the change made before the return.
TEST_F(MapDataTest, TheResultKeepsReplacesOrDropsTheDocument) {
  const char* input = R"({"a": 1, "sub": {"b": 2}, "arr": [1], "when": {"$date": {"$numberLong": "0"}}})";
  // The input with x added at the end. Its kind is a 64-bit integer because the scripts write the
  // literal 1.
  const char* changed = R"({"a": 1, "sub": {"b": 2}, "arr": [1], "when": {"$date": {"$numberLong": "0"}},
                            "x": {"$numberLong": "1"}})";
  std::vector<Row> rows = {
      {"the received document", "module.exports = function(d) { d.x = 1; return d; }", input, changed},
      {"this", "module.exports = function(d) { this.x = 1; return this; }", input, changed},
      {"a new object", "module.exports = function(d) { return {only: d.a}; }", input, R"({"only": 1})"},
      {"a view of an embedded document", "module.exports = function(d) { return d.sub; }", input, R"({"b": 2})"},
      {"a date member", "module.exports = function(d) { d.x = 1; return d.when; }", input, changed,
       "exported function must return an object"},
      {"forgetting to return", "module.exports = function(d) { d.x = 1; }", input, kDropped},
  };
  // Builds a script that returns the given piece of script source. It sets x first, so that a kept
  // document shows that changes made before the return survive.
  auto returning = [](const std::string& value) {
    return "module.exports = function(d) { d.x = 1; return " + value + "; }";
  };
  // These are source text, so 'x' needs its inner quotes to be a string. Arrays, functions, script
  // dates and error objects are objects too, yet they keep the document and do not replace it.
  for (const char* truthy : {"true", "1", "'x'", "[]", "d.arr", "function() {}", "new Date(0)", "new Error('e')"})
    rows.push_back({truthy, returning(truthy), input, changed});
  // The falsy results drop the document although x was already set on it, just as a function
  // without a return does.
  for (const char* falsy : {"false", "0", "NaN", "''", "null", "undefined"})
    rows.push_back({falsy, returning(falsy), input, kDropped});
  RunRows(rows);
}

// A failed call is not rolled back: in the push row x is already stored when the push is rejected,
// and it stays. The thrown value decides the text: name and message, whichever of the two is not
// empty, or the value turned into a string.
TEST_F(MapDataTest, FailuresAnswerTheErrorTextAndKeepChangesMadeBefore) {
  // Builds an array of 1000 empty documents, the first here and 999 from the loop. Linking each to
  // the next nests the first one 999 levels deep. The ring row also links the last back to the
  // first, since (999 + 1) % 1000 is 0, and still expects the depth error and not the one about a
  // document holding itself.
  std::string chain = R"({"l": [{})";
  for (int i = 1; i < 1000; ++i) chain += ", {}";
  chain += "]}";
  // The row with 30 levels is about size and not depth. Each element holds the one before it
  // twice, so written out in full the last would contain 2^29, about 537 million, copies of the
  // first, far above the limit of 4000000. Its script makes only 58 assignments, so the cost
  // arises when shared values are copied out.
  RunRows({
      {"push on an array view", "module.exports = function(d) { d.x = 1; d.arr.push(2); return d; }", R"({"arr": [1]})",
       R"({"arr": [1], "x": {"$numberLong": "1"}})", "TypeError: proxy rejected"},
      {"an error object", "module.exports = function(d) { throw new TypeError('bad value'); }", "{}", "{}",
       "TypeError: bad value"},
      {"an error without a message", "module.exports = function(d) { throw new RangeError(); }", "{}", "{}",
       "RangeError"},
      {"an error without a name",
       "module.exports = function(d) { var e = new Error('only this'); e.name = ''; throw e; }", "{}", "{}",
       "only this"},
      {"any other value", "module.exports = function(d) { throw 'plain words'; }", "{}", "{}", "plain words"},
      {"an object", "module.exports = function(d) { throw {a: 1}; }", "{}", "{}", "[object Object]"},
      {"runaway recursion", "function f(n) { return 1 + f(n + 1); } module.exports = function(d) { f(0); }", "{}", "{}",
       "RangeError: callstack limit"},
      {"runaway recursion through native functions",
       "function f(n) { return [1].map(function() { return f(n + 1); }); } module.exports = function(d) { f(0); }",
       "{}", "{}", "RangeError: C stack depth limit"},
      {"a cycle in the returned object", "module.exports = function(d) { var o = {}; o.o = o; return o; }", "{}", "{}",
       "RangeError: the returned object is nested too deeply (a cycle?)"},
      {"a value shared twice at each of 30 levels",
       "module.exports = function(d) { for (var i = 1; i < 30; i++) { d.l[i].a = d.l[i - 1]; d.l[i].b = d.l[i - 1]; } "
       "return d; }",
       R"({"l": [{}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {},
                 {}, {}, {}, {}]})",
       nullptr, "RangeError: a transform call may copy at most 4000000 values of its document"},
      {"a chain of views deeper than a document may nest",
       "module.exports = function(d) { for (var i = 0; i + 1 < d.l.length; i++) d.l[i].n = d.l[i + 1]; return d; }",
       chain, nullptr, "RangeError: the transformed document is nested too deeply"},
      {"the same chain closed into a ring",
       "module.exports = function(d) { for (var i = 0; i < d.l.length; i++) d.l[i].n = d.l[(i + 1) % d.l.length]; "
       "return d; }",
       chain, nullptr, "RangeError: the transformed document is nested too deeply"},
      {"a key BSON cannot carry", "module.exports = function(d) { d['a\\u0000b'] = 1; return d; }", "{}", nullptr,
       "the transformed document cannot be stored: ..."},
  });
}

// The parts of a document below its top level are read only when the
// script reaches them: a corrupt one fails the call then, and one it never
// reaches goes on as the bytes it came in.
TEST_F(MapDataTest, ACorruptPartFailsTheCallOnlyWhenTheScriptReachesIt) {
  // Built with libbson calls and then damaged as raw bytes, because extended JSON has no way to
  // write a boolean that is neither true nor false.
  common::BsonDoc good;
  BSON_APPEND_INT32(good.get(), "n", 1);
  bson_t child;
  BSON_APPEND_DOCUMENT_BEGIN(good.get(), "d", &child);
  BSON_APPEND_BOOL(&child, "b", true);
  // The embedded document has to be closed before the parent's bytes are read, as its length and
  // the parent's are complete only then.
  bson_append_document_end(good.get(), &child);
  // Layout: [len 4] [10 'n' 00 | 4 bytes] [03 'd' 00 | len 4 | 08 'b' 00 01 | 00] [00]
  std::vector<uint8_t> bad(bson_get_data(good.get()), bson_get_data(good.get()) + good.get()->len);
  // By the layout above, d's own bytes start at 14: 4 of length, then 08, 'b' and 00 at 18 to 20,
  // which puts the value at 21. Adding or renaming a member before it moves this index.
  bad[21] = 2;  // the nested bool: neither 0 nor 1
  // Loads the script, runs it over a fresh copy of the damaged bytes and returns the status with
  // the bytes afterwards. They are copied out because op ends with the call, and they stay empty
  // if the call left no document. The script table is reset so that the second run starts without
  // the first one's script.
  const auto run = [&](const char* script) {
    LoadOne(script);
    tailer::Op op;
    op.Namespace = kNamespace;
    op.Data = common::BsonDoc::FromData(bad.data(), bad.size());
    common::Status status = quorvelle::MapData(op);
    std::vector<uint8_t> after;
    if (op.Data) after.assign(bson_get_data(op.Data->get()), bson_get_data(op.Data->get()) + op.Data->get()->len);
    quorvelle::mapEnvs.reset();
    return std::pair{status, after};
  };
  auto [reached, unused] = run("module.exports = function(d) { d.seen = d.d.b; return d; }");
  // The offset counts from the start of the embedded document and not of the whole: 21 - 14 = 7.
  EXPECT_EQ(reached.message(), "the document cannot be read for its transform: corrupt BSON at byte 7");
  // Writes only the top-level n, so the script changes the document without ever reaching into d.
  auto [passed, kept] = run("module.exports = function(d) { d.n = 2; return d; }");
  EXPECT_TRUE(passed.ok()) << passed.message();
  // The damaged element as it was put in: type 08, the key b with its ending zero, and the value
  // 2.
  const uint8_t part[] = {0x08, 'b', 0, 2};
  // Searched for and not compared at a fixed index, because n goes from a 32-bit to a 64-bit
  // integer when the literal 2 is stored, which moves everything after it by 4 bytes.
  EXPECT_NE(std::search(kept.begin(), kept.end(), std::begin(part), std::end(part)), kept.end())
      << "the part goes on unread";
}

}  // namespace
}  // namespace transform_test
