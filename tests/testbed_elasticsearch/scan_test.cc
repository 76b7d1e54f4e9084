// The stand-in's fast reading of bulk bodies against its full parser: the
// scan may decline any text, but what it accepts must be what the parser
// accepts, read as the same values, and the shortcuts built on it must
// never pass what the full checks would refuse or change.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "testbed/elasticsearch/bulk.h"
#include "testbed/elasticsearch/json_scan.h"
#include "testbed/elasticsearch/mapping.h"

namespace testbed::elasticsearch {
namespace {

// The tree the tape describes, built as the parser builds its own: members
// assigned in order, so that the last of a repeated name stays.
Json TreeOf(const JsonTape& tape, std::string_view text, uint32_t index = 0) {
  const JsonToken& token = tape.tokens()[index];
  if (token.kind == JsonToken::Kind::kObject) {
    Json out = Json::object();
    for (uint32_t i = index + 1; i < token.end; i = tape.Next(i)) {
      out[std::string(JsonTape::Key(text, tape.tokens()[i]))] = TreeOf(tape, text, i);
    }
    return out;
  }
  if (token.kind == JsonToken::Kind::kArray) {
    Json out = Json::array();
    for (uint32_t i = index + 1; i < token.end; i = tape.Next(i)) out.push_back(TreeOf(tape, text, i));
    return out;
  }
  return JsonTape::Scalar(text, token);
}

// What the scan says of `text` must hold for the parser too.
void ExpectAgreement(const std::string& text) {
  JsonTape tape;
  if (!tape.Scan(text)) return;
  Json parsed;
  std::string error;
  ASSERT_TRUE(ParseJson(text, &parsed, &error)) << "scanned, but the parser refuses: " << text;
  Json rebuilt = TreeOf(tape, text);
  EXPECT_EQ(rebuilt, parsed) << text;
  // Equal numbers of another kind compare equal in the tree; the kind
  // decides CheckValue's range checks, so it must match too.
  EXPECT_EQ(rebuilt.dump(), parsed.dump()) << text;
}

TEST(JsonScanTest, ReadsWhatItAcceptsAsTheParserDoesAndDeclinesTheRest) {
  struct Case {
    std::string text;
    bool scans;
  };
  const std::vector<Case> cases = {
      {R"({"a":1,"b":-2,"c":1.5e3,"d":"x","e":true,"f":false,"g":null,"h":[1,[2,{}]],"i":{}})", true},
      {" \t\r\n{ \"a\" : [ ] , \"b\" : { } }\r\n", true},
      {R"({"a":1,"a":{"b":2}})", true},  // the last of a repeated name stays
      {R"({"s":"caf\u00e9 \"q\" \\ \/ \b\f\n\r\t \u0000 \u20ac"})", true},
      {"{\"s\":\"\xc2\xab\xe2\x82\xac\xf0\x9f\x98\x80\"}", true},
      {R"({"n":[0,-0,18446744073709551615,18446744073709551616,-9223372036854775808,-9223372036854775809]})", true},
      {R"({"n":[0.1,1E2,1e-2,-1.25E+3]})", true},
      {R"("top")", true},
      {"12", true},
      {"", false},
      {"   ", false},
      {"{", false},
      {R"({"a":1,})", false},
      {R"({"a" 1})", false},
      {R"({"a":01})", false},
      {R"({"a":1.})", false},
      {R"({"a":.5})", false},
      {R"({"a":+1})", false},
      {R"({"a":1e})", false},
      {R"({"a":tru})", false},
      {R"({"a":nul})", false},
      {R"({"a":"x)", false},
      {"{\"a\":\"\x01\"}", false},
      // Past the first bytes of a string, where the scan takes bytes by
      // the block.
      {"{\"a\":\"0123456789abcdefghij\xc2\xab" "0123456789abcdef\\n0123456789abcdef\\\"x\"}", true},
      {"{\"a\":\"0123456789abcdefghij\x1f" "0123456789abcdef\"}", false},
      {"{\"a\":\"0123456789abcdefghij\xff" "0123456789abcdef\"}", false},
      {"{\"a\":\"0123456789abcdefghij0123456789abcdef", false},
      {"{\"a\":\"\xc0\x80\"}", false},          // overlong
      {"{\"a\":\"\xed\xa0\x80\"}", false},      // a surrogate in UTF-8
      {"{\"a\":\"\xf4\x90\x80\x80\"}", false},  // past U+10FFFF
      {"{\"a\":\"\xe2\x82\"}", false},          // cut short
      {R"({"a":"\x"})", false},
      {R"({"a":"\u12g4"})", false},
      {R"({"a":1} {"b":2})", false},
      {R"({"a":1}x)", false},
      {R"([1,2)", false},
      // Declined although the parser reads them: the parser answers.
      {R"({"a\u0062":1})", false},
      {R"({"a":"\ud83d\ude00"})", false},
      {"\xef\xbb\xbf{}", false},
      {R"({"a":1e400})", false},
      {std::string(JsonTape::kMaxDepth + 1, '[') + std::string(JsonTape::kMaxDepth + 1, ']'), false},
  };
  for (const Case& c : cases) {
    JsonTape tape;
    EXPECT_EQ(tape.Scan(c.text), c.scans) << c.text;
    ExpectAgreement(c.text);
  }
  JsonTape deepest;
  EXPECT_TRUE(deepest.Scan(std::string(JsonTape::kMaxDepth, '[') + std::string(JsonTape::kMaxDepth, ']')));
}

TEST(JsonScanTest, EscapesAndSequencesReadTheSameWhereverTheyFallInABlock) {
  // Each piece at every offset from a string's start, so that it begins,
  // straddles and ends each block boundary the scan meets, with plain
  // bytes or another piece after it.
  struct Piece {
    std::string bytes;
    bool scans;
  };
  const std::vector<Piece> pieces = {
      {"\\n", true},        {"\\\"", true},     {"\\\\", true},         {"\\u00e9", true},
      {"\\u20ac\\t", true}, {"\xc2\xab", true}, {"\xe2\x82\xac", true}, {"\xf0\x9f\x98\x80", true},
      {"\\x", false},       {"\\u12g4", false}, {"\x01", false},        {"\xc2", false},
      {"\xe2\x82", false},  {"\\ud83d", false}, {"\xff", false},
  };
  for (const Piece& piece : pieces) {
    for (size_t offset = 0; offset < 70; ++offset) {
      for (const std::string& after : {std::string(40, 'y'), std::string("z"), piece.bytes + "w"}) {
        const std::string text = "{\"a\":\"" + std::string(offset, 'x') + piece.bytes + after + "\"}";
        JsonTape tape;
        EXPECT_EQ(tape.Scan(text), piece.scans) << text;
        ExpectAgreement(text);
        if (HasFailure()) return;
      }
    }
  }
}

TEST(JsonScanTest, TapesSharingOnePoolReadAsTapesOfTheirOwn) {
  // A declined text between others leaves nothing behind in the pool, and
  // nested containers count their ends from their own tape's start.
  const std::vector<std::string> texts = {R"({"a":[1,{"b":[]}],"c":"x"})", R"({"a":)", R"([[],{"d":null}])",
                                          "7", R"({"e":{"f":{"g":[true]}}})"};
  std::vector<JsonToken> pool;
  std::vector<JsonTape> shared(texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    JsonTape own;
    const size_t before = pool.size();
    ASSERT_EQ(shared[i].ScanInto(&pool, texts[i]), own.Scan(texts[i])) << texts[i];
    if (own.empty()) {
      EXPECT_EQ(pool.size(), before) << texts[i];
    }
  }
  for (size_t i = 0; i < texts.size(); ++i) {
    JsonTape own;
    if (!own.Scan(texts[i])) {
      EXPECT_TRUE(shared[i].empty()) << texts[i];
      continue;
    }
    ASSERT_EQ(shared[i].tokens().size(), own.tokens().size()) << texts[i];
    EXPECT_EQ(TreeOf(shared[i], texts[i]), TreeOf(own, texts[i])) << texts[i];
  }
}

TEST(JsonScanTest, EveryDamagedDocumentIsDeclinedOrReadAsTheParserReadsIt) {
  const std::string document =
      R"({"seq":12,"name":"customer 12 \u00abcaf\u00e9\u00bb","price":-120.25,"quantity":12,"active":true,)"
      R"("created":"2020-09-13T12:26:52.000Z","amount":"12.45","tags":["sit","elit",1],)"
      R"("owner":{"id":"62656e630000000000000000","city":"tab\there","age":30},"note":null,)"
      "\"text\":\"line\\nbreak \\\"quoted\\\" \xc2\xab\"}";
  ASSERT_TRUE(JsonTape().Scan(document));
  const std::string alphabet = "{}[]\":,\\-+.eE0129 \tnull true false u\x01\x7f\xc2\xab\xe2\xff";
  uint64_t state = 0x9e3779b97f4a7c15ull;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (int round = 0; round < 20000; ++round) {
    std::string text = document;
    for (int edits = 1 + static_cast<int>(next() % 3); edits > 0; --edits) {
      size_t at = next() % text.size();
      switch (next() % 4) {
        case 0: text[at] = alphabet[next() % alphabet.size()]; break;
        case 1: text.erase(at, 1 + next() % 4); break;
        case 2: text.insert(at, 1, alphabet[next() % alphabet.size()]); break;
        default: text.resize(at); break;
      }
      if (text.empty()) text = "{";
    }
    ExpectAgreement(text);
    if (HasFailure()) return;
  }
}

MappingRules Rules(int major) {
  MappingRules rules;
  rules.version.major = major;
  return rules;
}

TypeMapping MappingOf(const std::string& body, const MappingRules& rules) {
  TypeMapping mapping;
  Json parsed;
  std::string error;
  EXPECT_TRUE(ParseJson(body, &parsed, &error)) << body;
  EXPECT_FALSE(ParseTypeMapping(parsed, rules, &mapping).has_value()) << body;
  return mapping;
}

TEST(BulkShortcutTest, APlainDocumentPassesOnlyWhatTheFullChecksPassUnchanged) {
  const std::string mapping_body =
      R"({"properties":{"n":{"type":"long"},"i":{"type":"integer"},"f":{"type":"float"},)"
      R"("b":{"type":"boolean"},"d":{"type":"date"},"bin":{"type":"binary"},"t":{"type":"text"},)"
      R"("o":{"properties":{"x":{"type":"long"}}},"loose":{"dynamic":false,"properties":{}},)"
      R"("strict":{"dynamic":"strict","properties":{}}}})";
  struct Case {
    std::string document;
    bool fits;  // the shortcut passes it
    bool fits_before_six = false;  // ... or only before 6.0, whose booleans take anything
  };
  const std::vector<Case> cases = {
      {R"({"n":1,"i":-5,"f":1.5,"b":true,"d":"2020-01-02T03:04:05Z","bin":"aGk=","t":"x","o":{"x":2}})", true},
      {R"({"n":[1,"2",null,[3]],"t":[{"no":"matter"}],"o":[{"x":1},{"x":null}],"loose":{"any":{"thing":1}}})",
       false},
      {R"({"n":"","d":1600000000000,"d":"1600000000000","i":"  ","t":{"k":1}})", false},
      {R"({"n":1,"t":"x","o":{},"loose":{"new":1},"b":"true","f":"1.5"})", true},
      {R"({"n":9223372036854775807,"i":2147483647,"d":"2020"})", true},
      // Numbers and booleans of every kind into every field they fit.
      {R"({"f":5,"f":-5,"f":18446744073709551615,"n":-9223372036854775808,"n":1.5,"b":false,"i":[-7,3]})", true},
      // Dates as strings, plain and escaped, epoch or not.
      {R"({"d":"-42","o":{"x":-1}})", true},
      {R"({"d":"2020-01-02T03:04:05.123+01:00"})", true},
      {R"({"d":"2020\u002d01\u002d02"})", true},
      // Each refused or changed by the full checks.
      {R"({"n":9223372036854775808})", false},
      {R"({"i":2147483648})", false},
      {R"({"i":-2147483649})", false},
      {R"({"n":[1,18446744073709551615]})", false},
      {R"({"n":1e19})", false},
      {R"({"f":true})", false},
      {R"({"n":"x"})", false},
      {R"({"n":true})", false},
      {R"({"b":"yes"})", false, true},
      {R"({"d":"yesterday"})", false},
      {R"({"d":"-"})", false},
      {R"({"d":"2020-01-02X"})", false},
      {R"({"d":"2020\u002d01\u002dX"})", false},
      {R"({"bin":"not base64!"})", false},
      {R"({"o":5})", false},
      {R"({"n":{"x":1}})", false},
      {R"({"new":1})", false},
      {R"({"o":{"y":1}})", false},
      {R"({"strict":{"y":1}})", false},
      {R"({"o.x":1})", false},
      {R"({"_id":1})", false},
      {R"({"":1})", false},
      {R"({" ":1})", false},
      {R"({"o":{" ":1}})", false},
      {R"({"o":{"x.y":1}})", false},
      {R"({"loose":{"a.b":1}})", false},
      {R"([1])", false},
  };
  for (int major : {5, 6, 7}) {
    const MappingRules rules = Rules(major);
    const TypeMapping mapping = MappingOf(mapping_body, rules);
    for (const Case& c : cases) {
      JsonTape tape;
      ASSERT_TRUE(tape.Scan(c.document)) << c.document;
      bool fits = ShapeIsPlain(tape, c.document) && FitsMapping(tape, c.document, rules, mapping);
      Json document;
      std::string error;
      ASSERT_TRUE(ParseJson(c.document, &document, &error));
      TypeMapping after = mapping;
      bool changed = false;
      bool clean = !CheckDocumentShape(document, rules) && !MapDocument(document, rules, "_doc", &after, &changed) &&
                   !changed;
      const std::string what = "version " + std::to_string(major) + ": " + c.document;
      if (fits) {
        EXPECT_TRUE(clean) << what;
      }
      EXPECT_EQ(fits, c.fits || (c.fits_before_six && major < 6)) << what;
    }
  }
}

TEST(BulkShortcutTest, ActionLinesReadTheSameWhicheverReadingTakesThem) {
  // The second line of each pair holds a container, which only the tree
  // reads; both must come out alike.
  struct Case {
    std::string line, tree_line;
    std::string id, index, version_type;
    int64_t version;
    std::string error;  // the reason of the whole request's error
  };
  const std::vector<Case> cases = {
      {R"({"index":{"_index":"i","_id":"a","_id":"b"}})", R"({"index":{"_index":"i","_id":"a","_id":"b","_source":{}}})",
       "b", "i", "", kMatchAnyVersion, ""},
      {R"({"index":{"_index":"i","version":"7","_version":5,"version_type":"external"}})",
       R"({"index":{"_index":"i","version":"7","_version":5,"version_type":"external","fields":[]}})", "", "i",
       "external", 7, ""},
      {R"({"index":{"_index":"i","version":18446744073709551615,"version_type":"external"}})",
       R"({"index":{"_index":"i","version":18446744073709551615,"version_type":"external","fields":[1]}})", "", "",
       "", 0, "illegal version value [-1] for version type [EXTERNAL]"},
      {R"({"index":{"_index":"i","zz":1,"version":true}})", R"({"index":{"_index":"i","zz":1,"version":true,"_source":[]}})",
       "", "", "", 0, "Malformed action/metadata line [1], version [true] is not a number"},
      {R"({"index":{"_index":"i","_id":null}})", R"({"index":{"_index":"i","_id":null,"_source":{}}})", "", "i", "",
       kMatchAnyVersion, ""},
      {R"({"index":{"_index":"i","_id":12}})", R"({"index":{"_index":"i","_id":12,"_source":{}}})", "12", "i", "",
       kMatchAnyVersion, ""},
  };
  const MappingRules rules = Rules(5);
  BulkDefaults defaults;
  defaults.type = "t";
  for (const Case& c : cases) {
    for (const std::string& line : {c.line, c.tree_line}) {
      std::vector<JsonToken> tokens;
      std::vector<BulkAction> actions;
      MaybeError e = ParseBulkBody(line + "\n{}\n", defaults, rules, &tokens, &actions);
      if (!c.error.empty()) {
        ASSERT_TRUE(e.has_value()) << line;
        EXPECT_NE(Dump(e->ToJson()).find(c.error), std::string::npos) << line << ": " << Dump(e->ToJson());
        continue;
      }
      ASSERT_FALSE(e.has_value()) << line << ": " << Dump(e->ToJson());
      ASSERT_EQ(actions.size(), 1u) << line;
      const DocumentWrite& w = actions[0].write;
      EXPECT_EQ(w.id, c.id) << line;
      EXPECT_EQ(w.index, c.index) << line;
      EXPECT_EQ(w.version, c.version) << line;
      EXPECT_EQ(w.version_type == VersionType::kExternal, c.version_type == "external") << line;
    }
  }
}

}  // namespace
}  // namespace testbed::elasticsearch
