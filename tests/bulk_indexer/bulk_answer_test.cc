/*
 * Checks that the two ways of reading a bulk answer agree. ScanItemErrors makes one pass and
 * returns whether it vouches for its result, ParseItemErrors is the parser behind it, and
 * ReadBulkItemErrors is what callers use. The first test runs a table of answers through all three
 * and also pins which ones the scan vouches for. The second damages valid answers at random and
 * compares the scan with the parser wherever the scan vouches.
 */
#include "quorvelle/pipeline/bulk/bulk_answer.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

using quorvelle::BulkItemErrors;
using quorvelle::ReadBulkItemErrors;
using quorvelle::bulk_answer_internal::ParseItemErrors;
using quorvelle::bulk_answer_internal::ScanItemErrors;

// The version fits an int64 but is too large for a double to hold exactly; answers with this item
// must still be read by the scan.
const char* const kConflict =
    R"({"index":{"_index":"i","_id":"1","_version":7311104533063385089,"status":409,"error":{"type":"version_conflict_engine_exception",)"
    R"("reason":"[1]: version conflict","index":"i"}}})";
const char* const kCreated = R"({"index":{"_index":"i","_id":"2","_version":3,"result":"created","status":201}})";

// Wraps the items in an answer whose "errors" is true whatever they hold, so a row made only of
// created items would still have its items read.
std::string Answer(const std::vector<std::string>& items) {
  std::string text = R"({"took":7,"errors":true,"items":[)";
  for (size_t i = 0; i < items.size(); ++i) text += (i ? "," : "") + items[i];
  return text + "]}";
}

// Both lists have one entry per item, in order; an item that succeeded has status 0 and an empty
// reason.
BulkItemErrors Items(std::vector<int64_t> statuses, std::vector<std::string> reasons) {
  BulkItemErrors e;
  // Counted before the list is moved away. Any status but 0 counts, -1 for an item without a
  // readable status included: {0, -1, -1, -1} gives 3.
  for (int64_t s : statuses) e.with_error += s != 0;
  e.statuses = std::move(statuses);
  e.reasons = std::move(reasons);
  return e;
}

// Every answer: what it says, and whether the one pass reads it (the rest
// go to the parser, with the same result).
TEST(BulkAnswerTest, EveryFailedItemIsFoundWithItsStatusAndReason) {
  // Strings rather than the char pointers, so that the rows can join them to literals with +.
  const std::string conflict = kConflict, created = kCreated;
  struct Case {
    const char* name;
    std::string answer;
    // nullopt means the answer says nothing against its items, because it reports no errors or
    // cannot be read. An empty BulkItemErrors differs: errors were reported, but no item could be
    // matched to them.
    std::optional<BulkItemErrors> expected;
    // What ScanItemErrors must return. It is false also for answers the parser reads well, such as
    // status 409.5, and the limit is exact: -9223372036854775808 is scanned, while
    // 9223372036854775808, one past the greatest int64, is not.
    bool scanned;
  } cases[] = {
      {"no errors", R"({"took":3,"errors":false,"items":[)" + created + "]}", std::nullopt, true},
      {"no errors, spaced", " {\n \"errors\" : false , \"items\" : [ ] }\n", std::nullopt, true},
      {"first item", Answer({conflict, created, created}),
       Items({409, 0, 0}, {"status 409, version_conflict_engine_exception: [1]: version conflict", "", ""}), true},
      {"middle item, nested cause",
       Answer({created,
               R"({"index":{"status":400,"error":{"type":"mapper_parsing_exception","reason":"failed to parse",)"
               R"("caused_by":{"type":"json_parse_exception","reason":"Unexpected character",)"
               R"("caused_by":{"type":"x","reason":"y"}}}}})",
               created}),
       Items({0, 400, 0}, {"", "status 400, mapper_parsing_exception: failed to parse (caused by json_parse_exception: "
                               "Unexpected character (caused by x: y))",
                           ""}),
       true},
      {"last item, a delete",
       Answer({created, R"({"delete":{"_id":"9","status":429,"error":{"type":"es_rejected_execution_exception"}}})"}),
       Items({0, 429}, {"", "status 429, es_rejected_execution_exception"}), true},
      {"escaped strings",
       Answer({R"({"index":{"status":400,"error":{"type":"t\"q","reason":"a\\b\/c\u0041\n\t"}}})"}),
       Items({400}, {"status 400, t\"q: a\\b/cA\n\t"}), true},
      {"a string error", Answer({R"({"index":{"status":500,"error":"MapperParsingException[bad]"}})"}),
       Items({500}, {"status 500, MapperParsingException[bad]"}), true},
      {"no status", Answer({R"({"index":{"error":{"reason":"r"}}})"}), Items({-1}, {"r"}), true},
      {"the last type and reason count", Answer({R"({"index":{"status":400,"error":{"type":"a","type":"b",)"
                                                  R"("reason":7,"reason":"c","caused_by":{"reason":"d"},"caused_by":1}}})"}),
       Items({400}, {"status 400, b: c"}), true},
      {"the first status and error count",
       Answer({R"({"index":{"status":503,"status":400,"error":"x","error":"y"}})"}),
       Items({503}, {"status 503, x"}), true},
      {"unreadable items", Answer({created, "5", "{}", R"({"index":3,"create":{"status":1}})"}),
       Items({0, -1, -1, -1}, {"", "an item of the answer that cannot be read", "an item of the answer that cannot be read",
                               "an item of the answer that cannot be read"}),
       true},
      {"no items", R"({"errors":true})", BulkItemErrors{}, true},
      {"items not a list", R"({"errors":true,"items":{"a":1}})", BulkItemErrors{}, true},
      {"the first errors counts", R"({"errors":false,"errors":true,"items":[)" + conflict + "]}", std::nullopt, true},
      {"errors not true", R"({"errors":"true","items":[)" + conflict + "]}", std::nullopt, true},
      {"the first items count", R"({"errors":true,"items":[)" + conflict + "],\"items\":[" + created + "," + created + "]}",
       Items({409}, {"status 409, version_conflict_engine_exception: [1]: version conflict"}), true},
      {"items before errors", R"({"items":[)" + conflict + R"(],"errors":true})",
       Items({409}, {"status 409, version_conflict_engine_exception: [1]: version conflict"}), true},
      // Left to the parser.
      {"non-ASCII reason", Answer({"{\"index\":{\"status\":400,\"error\":{\"reason\":\"caf\xc3\xa9\"}}}"}),
       Items({400}, {"status 400, caf\xc3\xa9"}), false},
      {"escaped non-ASCII", Answer({R"({"index":{"status":400,"error":{"reason":"caf\u00e9"}}})"}),
       Items({400}, {"status 400, caf\xc3\xa9"}), false},
      {"fractional status", Answer({R"({"index":{"status":409.5,"error":"e"}})"}), Items({409}, {"status 409, e"}),
       false},
      // The parser refuses a number it cannot hold, and so the answer.
      {"beyond 64 bits", Answer({R"({"index":{"_version":9223372036854775808,"status":409,"error":"e"}})"}),
       std::nullopt, false},
      {"an exponent", Answer({R"({"index":{"status":409,"took":1e2,"error":"e"}})"}), Items({409}, {"status 409, e"}),
       false},
      {"the least int64", Answer({R"({"index":{"_version":-9223372036854775808,"status":409,"error":"e"}})"}),
       Items({409}, {"status 409, e"}), true},
      {"escaped key", Answer({R"({"index":{"st\u0061tus":404,"error":"e"}})"}), Items({404}, {"status 404, e"}), false},
      // Malformed answers say nothing of their items: all are delivered.
      {"not JSON", "<html>502 Bad Gateway</html>", std::nullopt, false},
      {"cut short", Answer({conflict}).substr(0, 60), std::nullopt, false},
      {"text after the object", Answer({conflict}) + "x", std::nullopt, false},
      {"a list", "[1,2]", std::nullopt, false},
      {"empty", "", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReadBulkItemErrors(c.answer), c.expected);
    // Called directly as well, so that the parser is tested on the rows the scan vouches for too.
    EXPECT_EQ(ParseItemErrors(c.answer), c.expected);
    std::optional<BulkItemErrors> scanned;
    const bool vouched = ScanItemErrors(c.answer, &scanned);
    EXPECT_EQ(vouched, c.scanned);
    // When the scan declines, its output is not compared: the expected value of such a row is the
    // parser's.
    if (vouched) {
      EXPECT_EQ(scanned, c.expected);
    }
  }
}

// Damaged answers: whatever the one pass vouches for reads as the parser
// reads it.
TEST(BulkAnswerTest, WhatTheScanReadsTheParserReadsTheSame) {
  // The first base has nested causes and an escaped quote, the second a plain string error and a
  // list of mixed values, so damage can land in each of these forms.
  const std::vector<std::string> bases = {
      Answer({kConflict, kCreated,
              R"({"delete":{"status":400,"error":{"type":"a","reason":"b\"c","caused_by":{"type":"d","reason":"e"}}}})"}),
      Answer({R"({"index":{"status":503,"error":"plain","shard":[1,25,-32,true,null,{},[]]}})", kCreated}),
  };
  // Mostly JSON punctuation, digits and the letters of true, false and null, so that a changed
  // character often yields something close to valid JSON.
  const std::string alphabet = "{}[]:,\"\\ 0123456789.-eE+tfnulsrax\n";
  // A fixed seed, with plain remainders instead of library distributions, gives the same texts on
  // every run, so a failure can be repeated.
  std::mt19937 random(20240611);
  int vouched = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text = bases[random() % bases.size()];
    // One to three damages. The loop also ends once the text is empty, since the remainder by its
    // size below would divide by zero.
    for (int damage = 1 + random() % 3; damage > 0 && !text.empty(); --damage) {
      const size_t at = random() % text.size();
      switch (random() % 4) {
        case 0: text.erase(at, 1); break;
        case 1: text.insert(at, 1, alphabet[random() % alphabet.size()]); break;
        case 2: text[at] = alphabet[random() % alphabet.size()]; break;
        // `at` is below the size, so this always shortens the text, to nothing when `at` is 0.
        case 3: text.resize(at); break;
      }
    }
    std::optional<BulkItemErrors> scanned;
    // Declining is always allowed, as the parser then decides; only a wrong result that the scan
    // vouches for is an error.
    if (!ScanItemErrors(text, &scanned)) continue;
    ++vouched;
    ASSERT_EQ(scanned, ParseItemErrors(text)) << text;
  }
  // Many damages leave valid JSON (in a string, or a changed digit).
  EXPECT_GT(vouched, 2000);
}

}  // namespace
