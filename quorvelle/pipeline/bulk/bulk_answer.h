// What a successful "/_bulk" answer says of its items.
//
// Contract:
//  - ReadBulkItemErrors gives nothing when the answer reports no errors: its
//    first "errors" member is not true, or it is not a JSON object at all.
//    Otherwise one entry per element of its first "items" member (none when
//    that is missing or not an array), in answer order:
//      - an element that is not {"<action>": {...}} (an object whose first
//        member is an object) cannot be read: status -1, counted as failed,
//        reason "an item of the answer that cannot be read";
//      - an element whose result object has an "error" member (of any kind)
//        failed: its status is the result's first "status" member when that
//        is a number (truncated), else -1; its reason is "status <N>, <error
//        text>" for a status above 0, else the error text alone;
//      - any other element succeeded: status 0, no reason.
//    The error text is a string error as it is, else "<type>: <reason>" of
//    an error object (either alone when the other is missing), followed by
//    " (caused by <text of its caused_by>)" when that gives any text.
//  - Answers are first read by one pass over their bytes that builds nothing
//    but the result. Whatever that pass cannot vouch for reading exactly as
//    the JSON parser would (escapes in keys, "$" keys that the parser would
//    read as extended JSON, non-ASCII or control bytes in strings, a NUL
//    escape, integers beyond 64 bits, fractions and exponents, deep nesting,
//    text after the object, malformed JSON) is read by the full parser
//    instead, so the result never depends on which way it was read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvelle {

struct BulkItemErrors {
  int with_error = 0;                // items that failed or cannot be read
  std::vector<int64_t> statuses;     // per item: 0 when it succeeded, else its status (-1 unknown)
  std::vector<std::string> reasons;  // per item: why it failed, empty when it succeeded
  bool operator==(const BulkItemErrors&) const = default;
};

std::optional<BulkItemErrors> ReadBulkItemErrors(std::string_view answer);

namespace bulk_answer_internal {

// The two readers ReadBulkItemErrors chooses between, for tests. The scan
// answers false when it cannot vouch for its reading; the parse reads any
// answer through libbson's JSON parser.
bool ScanItemErrors(std::string_view answer, std::optional<BulkItemErrors>* out);
std::optional<BulkItemErrors> ParseItemErrors(std::string_view answer);

}  // namespace bulk_answer_internal
}  // namespace quorvelle
