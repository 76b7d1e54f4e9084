/*
 * Holds the JSON writers to their exact output text: number forms, string escapes, local dates,
 * key order, error paths and rollback. WriteOne and ErrorOf run a Document through the writer that
 * takes it directly and, after ToBson, through the one that takes BSON, and demand the same answer
 * from both. Other tests build BSON by hand where a Document would hide the case, such as repeated
 * keys, damaged bytes or raw decimal bits. Tests that write dates set a time zone first, because
 * the text depends on the local zone.
 */
#include "quorvelle/pipeline/bulk/json_writer.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/bson.h"
#include "common/document.h"
#include "tests/json_writer/scoped_time_zone.h"

namespace {

// The writer's error text, or none when it wrote the document.
std::optional<std::string> WriteError(const common::Status& written) {
  if (written.ok()) return std::nullopt;
  return written.message();
}

}  // namespace

namespace quorvelle {
namespace {

using common::Array;
using common::BsonDoc;
using common::Document;
using common::Value;

// Both writers on a document holding `value` under "v"; they must agree,
// and the text between {"v": and } is returned.
std::string WriteOne(const Value& value) {
  Document doc;
  doc.Set("v", value);
  std::string from_doc;
  std::optional<std::string> error = WriteError(AppendDocumentJson(doc, &from_doc));
  // The streamed dereference is evaluated only when the expectation fails, which is when an error
  // is present, so an empty optional is not read here.
  EXPECT_FALSE(error) << *error;
  common::Result<BsonDoc> bson = doc.ToBson();
  EXPECT_TRUE(bson.ok());
  std::string from_bson;
  error = WriteError(AppendDocumentJson(bson->get(), &from_bson));
  EXPECT_FALSE(error) << *error;
  EXPECT_EQ(from_doc, from_bson);
  // EXPECT does not stop the function, so a failed write can arrive here with too little text.
  // Without this check size() - 6 would wrap around, and substr(5) would throw on a text under 5
  // bytes.
  if (from_doc.size() < 6) return "(too short) " + from_doc;
  // The opening {"v": takes 5 bytes and the closing brace 1, so {"v":12} has 8 bytes and yields
  // the 2 from offset 5.
  return from_doc.substr(5, from_doc.size() - 6);
}

// Both writers' errors on `doc`; they must agree and leave the output as
// it was.
std::string ErrorOf(const Document& doc) {
  // Starting with text in the output tells a rollback apart from a clear: a writer that emptied
  // the string on failure would fail the check.
  std::string out = "kept";
  std::optional<std::string> from_doc = WriteError(AppendDocumentJson(doc, &out));
  EXPECT_EQ(out, "kept") << "the output must be rolled back";
  common::Result<BsonDoc> bson = doc.ToBson();
  EXPECT_TRUE(bson.ok());
  std::optional<std::string> from_bson = WriteError(AppendDocumentJson(bson->get(), &out));
  EXPECT_EQ(out, "kept") << "the output must be rolled back";
  EXPECT_TRUE(from_doc && from_bson);
  // Returns before the dereferences below, since EXPECT carries on after a failure. The empty text
  // also makes the callers' searches for a path or value fail.
  if (!from_doc || !from_bson) return "";
  EXPECT_EQ(*from_doc, *from_bson);
  return *from_doc;
}

// The plain form holds from 0.0001 up to just under 1000000; nonzero magnitudes outside that range
// take an exponent of at least two digits. So 999999.9999 stays plain while 1000000 becomes 1e+06,
// and 0.0001 stays plain while 0.00001 becomes 1e-05. Zero is plain and keeps its sign.
TEST(JsonWriterNumbers, DoublesInShortestFormWithTheExponentRule) {
  const struct {
    double value;
    const char* json;
  } cases[] = {
      {1000000.0, "1e+06"},
      {123456.0, "123456"},
      {0.00001, "1e-05"},
      {1500000.0, "1.5e+06"},
      {0.0001, "0.0001"},
      {0.000123, "0.000123"},
      {999999.9999, "999999.9999"},
      {12345678.9, "1.23456789e+07"},
      {0.0, "0"},
      {-0.0, "-0"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {0.1, "0.1"},
      {100.0, "100"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {-1.25e-7, "-1.25e-07"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) EXPECT_EQ(WriteOne(Value::Double(c.value)), c.json) << c.value;

  // Integers keep every digit, even where a double would switch form.
  EXPECT_EQ(WriteOne(Value::Int32(1500000)), "1500000");
  EXPECT_EQ(WriteOne(Value::Int32(INT32_MIN)), "-2147483648");
  EXPECT_EQ(WriteOne(Value::Int64(INT64_MIN)), "-9223372036854775808");
  // The same amount as a double would be written 1e+07, so this shows that the integer kind does
  // not pass through the double rule.
  EXPECT_EQ(WriteOne(Value::Int64(10000000)), "10000000");
}

// The significant digits of a number as written (sign, point, exponent,
// leading and trailing zeros removed).
std::string SignificantDigits(std::string_view text) {
  // Makes the plain and the exponent form comparable: 1500000 and 1.5e+06 both reduce to 15. Any
  // zero reduces to the empty text.
  std::string digits;
  // The exponent is cut off first, or its digits would be counted as well. Without an 'e', find
  // gives npos and substr keeps the whole text.
  for (char c : text.substr(0, text.find('e'))) {
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  // With nothing but zeros the search returns npos; the min turns that into the full length, so
  // the erase empties the string.
  digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return digits;
}

// All values go into one array that is written once; the text is then walked comma by comma in
// step with the list. The fixed seed gives the same generator sequence on every run.
TEST(JsonWriterNumbers, DoublesReadBackExactlyWithTheShortestDigits) {
  // Short decimals (the usual content of documents), doubles in the plain
  // range and arbitrary bit patterns; each must read back to itself with
  // the digits of the shortest round-trip form.
  std::mt19937_64 random(20240229);
  std::vector<double> values;
  for (int i = 0; i < 4000; ++i) {
    // Up to nine digits divided by 10^0 to 10^11, so 123456789 with a power of 4 gives 12345.6789.
    const double decimal = static_cast<double>(random() % 1000000000) / std::pow(10.0, static_cast<int>(random() % 12));
    values.push_back(i % 2 ? decimal : -decimal);
    values.push_back(std::uniform_real_distribution<double>(1e-4, 1e6)(random));
    uint64_t bits = random();
    double any;
    std::memcpy(&any, &bits, sizeof any);
    // NaN and the infinities have no JSON number, and one of them would make the write of the
    // whole array fail.
    if (std::isfinite(any)) values.push_back(any);
  }
  Array list;
  for (double v : values) list.push_back(Value::Double(v));
  Document doc;
  doc.Set("v", Value::Arr(std::move(list)));
  std::string out;
  ASSERT_FALSE(WriteError(AppendDocumentJson(doc, &out)));
  // The opening {"v":[ is 6 bytes and the closing ]} is 2, hence the 8 taken off the length.
  const std::string_view body = std::string_view(out).substr(6, out.size() - 8);  // inside {"v":[ ]}

  size_t at = 0;
  for (double v : values) {
    // The last number has no comma after it; the min then ends it at the end of the body.
    const size_t comma = std::min(body.find(',', at), body.size());
    const std::string text(body.substr(at, comma - at));
    at = comma + 1;
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), v) << text;
    // to_chars adds no terminator but returns the end of what it wrote, where the NUL goes. The
    // longest shortest-form double in scientific notation takes 24 characters, so 40 leave room
    // for it.
    char shortest[40];
    *std::to_chars(shortest, shortest + sizeof shortest, v, std::chars_format::scientific).ptr = '\0';
    // Only digits are compared, because the writer may choose the plain form where to_chars is
    // told to use the scientific one: 123456 against 1.23456e+05.
    EXPECT_EQ(SignificantDigits(text), SignificantDigits(shortest)) << text << " vs " << shortest;
  }
}

// Decimals are written as libbson writes them, whatever their sign,
// exponent and significand: amounts of a few digits and every exponent
// about the point, zeros, significands wider than 64 bits, exponents that
// force the scientific form, infinities and NaNs.
TEST(JsonWriterNumbers, DecimalsReadAsLibbsonWritesThem) {
  std::mt19937_64 random(20270103);
  std::vector<bson_decimal128_t> values;
  // Packs the IEEE decimal128 fields: sign in bit 63, the exponent with its bias of 6176 from bit
  // 49, and the upper significand below that. Exponent -2 with low 12345 is 123.45. The caller
  // must keep significand_high under 2^49, or it would spill into the exponent.
  auto make = [](bool negative, int exponent, uint64_t significand_high, uint64_t low) {
    bson_decimal128_t dec;
    dec.high = (negative ? 1ull << 63 : 0) | (static_cast<uint64_t>(exponent + 6176) << 49) | significand_high;
    dec.low = low;
    return dec;
  };
  for (int exponent = -30; exponent <= 3; ++exponent) {
    // Trailing zeros, as in 10 and 1000000, belong to a decimal's value and must survive; the last
    // entry fills the whole low word.
    for (uint64_t low : {0ull, 1ull, 7ull, 10ull, 12345ull, 1000000ull, 18446744073709551615ull}) {
      values.push_back(make(false, exponent, 0, low));
      values.push_back(make(true, exponent, 0, low));
    }
  }
  for (int i = 0; i < 3000; ++i) {
    // The modulus runs from 10^0 to 10^19, so it is never zero and still fits in 64 bits; a
    // modulus of 1 yields a zero significand.
    const uint64_t low = random() % static_cast<uint64_t>(std::pow(10.0, static_cast<int>(random() % 20)));
    values.push_back(make(i % 2, static_cast<int>(random() % 30) - 25, i % 7 == 0 ? random() % 1000 : 0, low));
    // Arbitrary bits also reach encodings that the constructed values do not, such as NaNs with
    // extra bits set.
    bson_decimal128_t any{random(), random()};
    values.push_back(any);
  }
  for (const char* special : {"Infinity", "-Infinity", "NaN", "-0", "0E+3", "1E-7", "0.000001"}) {
    bson_decimal128_t dec;
    ASSERT_TRUE(bson_decimal128_from_string(special, &dec));
    values.push_back(dec);
  }
  for (const bson_decimal128_t& dec : values) {
    char text[BSON_DECIMAL128_STRING];
    bson_decimal128_to_string(&dec, text);
    BsonDoc doc(bson_new());
    // The value is appended straight to BSON, so its bits reach the writer without passing through
    // a Document.
    BSON_APPEND_DECIMAL128(doc.get(), "d", &dec);
    std::string out;
    ASSERT_FALSE(WriteError(AppendDocumentJson(doc.get(), &out)));
    EXPECT_EQ(out, std::string("{\"d\":\"") + text + "\"}") << std::hex << dec.high << " " << dec.low;
  }
}

TEST(JsonWriterStrings, EscapingRules) {
  const struct {
    // A std::string and not a char pointer, because one case contains a NUL byte and needs its
    // length of 3 kept.
    std::string text;
    const char* json;
  } cases[] = {
      {"a<b", R"("a\u003cb")"},
      {"x>y&z", R"("x\u003ey\u0026z")"},
      {"quote\" back\\slash", R"("quote\" back\\slash")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x01\x1f\0", 3), R"("\u0001\u001f\u0000")"},
      {"\x7f/", "\"\x7f/\""},
      {"line\xe2\x80\xa8para\xe2\x80\xa9", R"("line\u2028para\u2029")"},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9d\x84\x9e", "\"\xc3\xa9\xe2\x82\xac\xf0\x9d\x84\x9e\""},  // é € 𝄞
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},                                                  // U+FFFD itself
      {"a\xff", R"("a\ufffd")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},                      // cut short
      {"\xc0\x80", R"("\ufffd\ufffd")"},                      // overlong NUL
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // a surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // past U+10FFFF
      {"\x80x", R"("\ufffdx")"},                              // a lone continuation byte
      {"", R"("")"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJsonString(c.text, &out);
    EXPECT_EQ(out, c.json) << c.text;
    EXPECT_EQ(WriteOne(Value::String(c.text)), c.json);
  }
  // Keys follow the same rules.
  Document doc;
  doc.Set("a<b", Value::Int32(1));
  std::string out;
  ASSERT_FALSE(WriteError(AppendDocumentJson(doc, &out)));
  EXPECT_EQ(out, R"({"a\u003cb":1})");
}

// Long strings are written in pieces sized to the room the output has
// left, so where a piece ends depends on what came before the string: the
// text must not.
TEST(JsonWriterStrings, LongStringsAreTheSameWhateverRoomTheOutputHasLeft) {
  const struct {
    std::string piece;
    std::string json;
  } pieces[] = {
      {"plain text ", "plain text "},
      {"\"q\"\n", R"(\"q\"\n)"},                                        // escapes of 2 bytes
      {std::string("\x01", 1), R"(\u0001)"},                               // 6 bytes for 1
      {"\xf0\x9d\x84\x9e", "\xf0\x9d\x84\x9e"},                             // 4 bytes that stay whole
      {"\xe2\x80\xa8", R"(\u2028)"},                                       // 3 bytes that are escaped
      {"a\xff", R"(a\ufffd)"},                                               // not UTF-8
  };
  for (const auto& piece : pieces) {
    // The output runs from a few dozen bytes to tens of thousands: 3000 control bytes alone become
    // 18000 bytes of escapes, so a piece boundary can fall at many places in a character or
    // escape.
    for (size_t repeat : {13u, 200u, 700u, 3000u}) {
      std::string text, json = "\"";
      for (size_t i = 0; i < repeat; ++i) {
        text += piece.piece;
        json += piece.json;
      }
      json += '"';
      for (size_t before : {0u, 1u, 100u, 1000u, 5000u}) {
        SCOPED_TRACE(piece.json + " x" + std::to_string(repeat) + " after " + std::to_string(before));
        std::string out(before, 'x');
        AppendJsonString(text, &out);
        // Stops on a wrong length before the text is cut: substr(before) throws when the output is
        // shorter than its own prefix.
        ASSERT_EQ(out.size(), before + json.size());
        EXPECT_EQ(out.substr(0, before), std::string(before, 'x'));
        EXPECT_EQ(out.substr(before), json);
      }
      // Inside a document, where the members before it used up the room.
      Document doc;
      // The 900 bytes take up output room before "b" begins, and the keys are already in sorted
      // order, so the expected text can be joined directly.
      doc.Set("a", Value::String(std::string(900, 'y')));
      doc.Set("b", Value::String(text));
      common::Result<BsonDoc> bson = doc.ToBson();
      ASSERT_TRUE(bson.ok());
      std::string out;
      ASSERT_FALSE(WriteError(AppendDocumentJson(bson->get(), &out)));
      EXPECT_EQ(out, "{\"a\":\"" + std::string(900, 'y') + "\",\"b\":" + json + "}");
    }
  }
}

TEST(JsonWriterDates, Rfc3339InTheLocalZone) {
  const struct {
    // POSIX zone strings count hours west of UTC, so the sign is the reverse of the printed
    // offset: <+01>-1 is one hour east and prints +01:00.
    const char* tz;
    // Fractions lose their trailing zeros: 500 ms prints .5, 120 ms .12 and 0 ms nothing. Negative
    // instants must round down to the second: -1 is second -1 plus 999 ms, the last millisecond of
    // 1969.
    int64_t millis;
    const char* json;
  } cases[] = {
      {"UTC0", 500, R"("1970-01-01T00:00:00.5Z")"},
      {"<+01>-1", 500, R"("1970-01-01T01:00:00.5+01:00")"},
      {"<-05>5", 500, R"("1969-12-31T19:00:00.5-05:00")"},
      {"<+0530>-5:30", 0, R"("1970-01-01T05:30:00+05:30")"},
      {"UTC0", 0, R"("1970-01-01T00:00:00Z")"},
      {"UTC0", 1488603967120, R"("2017-03-04T05:06:07.12Z")"},
      {"UTC0", 1488603967123, R"("2017-03-04T05:06:07.123Z")"},
      {"UTC0", -1, R"("1969-12-31T23:59:59.999Z")"},
      {"UTC0", 253402300799999, R"("9999-12-31T23:59:59.999Z")"},
      {"UTC0", -62167219200000, R"("0000-01-01T00:00:00Z")"},
      // The zero instant, 0001-01-01T00:00:00 UTC, is written in UTC in every
      // zone; a millisecond later is local time again.
      {"UTC0", -62135596800000, R"("0001-01-01T00:00:00Z")"},
      {"<+01>-1", -62135596800000, R"("0001-01-01T00:00:00Z")"},
      {"<+01>-1", -62135596799999, R"("0001-01-01T01:00:00.001+01:00")"},
  };
  for (const auto& c : cases) {
    // Must be set before the write and stay alive through it, as both writers look at the local
    // zone while they format the date.
    ScopedTimeZone zone(c.tz);
    EXPECT_EQ(WriteOne(Value::Date(c.millis)), c.json) << c.tz << " " << c.millis;
  }
}

// Non-finite doubles and dates whose local year lies outside 0000 to 9999 are refused. The first
// two dates miss the range by one millisecond; the int64 limits check that extreme instants are
// also reported and not wrapped into a valid year.
TEST(JsonWriterErrors, UnwritableValuesNameTheMemberAndTheValue) {
  ScopedTimeZone zone("UTC0");
  const struct {
    Value value;
    const char* names;
  } cases[] = {
      {Value::Double(std::numeric_limits<double>::quiet_NaN()), "NaN"},
      {Value::Double(std::numeric_limits<double>::infinity()), "+Inf"},
      {Value::Double(-std::numeric_limits<double>::infinity()), "-Inf"},
      {Value::Date(253402300800000), "253402300800000"},
      {Value::Date(-62167219200001), "-62167219200001"},
      {Value::Date(INT64_MIN), "-9223372036854775808"},
      {Value::Date(INT64_MAX), "9223372036854775807"},
  };
  for (const auto& c : cases) {
    // Deep inside, to see the path: {"outer":{"list":[1,2,<value>]}}.
    Array list;
    list.push_back(Value::Int32(1));
    list.push_back(Value::Int32(2));
    list.push_back(c.value);
    Document inner;
    inner.Set("list", Value::Arr(std::move(list)));
    Document doc;
    // "ok" sorts before "outer", so it comes first in key order and a writer that appends as it
    // goes has text to take back when the error turns up.
    doc.Set("ok", Value::String("fine"));
    doc.Set("outer", Value::Doc(std::move(inner)));
    const std::string error = ErrorOf(doc);
    // The path joins keys and array positions with dots; the bad value is the third element, so
    // its position is 2.
    EXPECT_NE(error.find("\"outer.list.2\""), std::string::npos) << error;
    EXPECT_NE(error.find(c.names), std::string::npos) << error;
  }
  {
    // The year is the local one: 9999-12-31T23:30Z is in 10000 an hour east.
    ScopedTimeZone east("<+01>-1");
    Document doc;
    // Half an hour before the UTC limit. In UTC this would still be year 9999, so the refusal can
    // only come from using the local year.
    doc.Set("when", Value::Date(253402300800000 - 1800000));
    EXPECT_NE(ErrorOf(doc).find("\"when\""), std::string::npos);
  }
}

TEST(JsonWriterKinds, EveryKindInItsForm) {
  ScopedTimeZone zone("UTC0");
  bson_oid_t oid;
  bson_oid_init_from_string(&oid, "0123456789abcdef01234567");
  bson_decimal128_t dec, big_dec;
  bson_decimal128_from_string("1.000E-3", &dec);  // trailing zeros are part of the value
  bson_decimal128_from_string("-1.2345E+100", &big_dec);
  Document scope;
  // The scope's keys are set in reverse, to show that a code value's scope is sorted like any
  // other document.
  scope.Set("y", Value::Int32(2));
  scope.Set("x", Value::Int32(1));

  // Binary subtypes 0 and 2 become bare base64 text, while the other subtypes here keep their
  // number in an object. A timestamp is its seconds in the upper 32 bits plus the increment: (1,
  // 2) is 4294967296 + 2. MinKey and MaxKey take the int64 limits.
  const struct {
    Value value;
    const char* json;
  } cases[] = {
      {Value::String("s"), R"("s")"},
      {Value::Symbol("sym"), R"("sym")"},
      {Value::Bool(true), "true"},
      {Value::Bool(false), "false"},
      {Value::Null(), "null"},
      {Value::Undefined(), "{}"},
      {Value::ObjectId(oid), R"("0123456789abcdef01234567")"},
      {Value::Timestamp(1, 2), "4294967298"},
      {Value::Binary(0, "hello"), R"("aGVsbG8=")"},
      {Value::Binary(2, "hell"), R"("aGVsbA==")"},
      {Value::Binary(0, ""), R"("")"},
      {Value::Binary(4, "abc"), R"({"Kind":4,"Data":"YWJj"})"},
      {Value::Binary(0x80, "ab"), R"({"Kind":128,"Data":"YWI="})"},
      {Value::Regex("^a<b", "i"), R"({"Pattern":"^a\u003cb","Options":"i"})"},
      {Value::DbPointer("db.c", oid), R"({"Namespace":"db.c","Id":"0123456789abcdef01234567"})"},
      {Value::Code("f()"), R"j({"Code":"f()","Scope":null})j"},
      {Value::CodeWithScope("x+y", scope), R"({"Code":"x+y","Scope":{"x":1,"y":2}})"},
      {Value::MinKey(), "-9223372036854775808"},
      {Value::MaxKey(), "9223372036854775807"},
      {Value::Decimal128(dec), R"("0.001000")"},
      {Value::Decimal128(big_dec), R"("-1.2345E+100")"},
      {Value::Arr({}), "[]"},
      {Value::Doc({}), "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(WriteOne(c.value), c.json);

  // Values a script stored unconverted have no JSON form but {}.
  struct ScriptObject : common::OpaqueScriptValue {};
  // WriteOne would also need this document as BSON, so only the writer that takes a Document is
  // run.
  Document doc;
  doc.Set("made", Value::Opaque(std::make_shared<ScriptObject>()));
  std::string out;
  ASSERT_FALSE(WriteError(AppendDocumentJson(doc, &out)));
  EXPECT_EQ(out, R"({"made":{}})");
}

// Order is by unsigned byte: the empty key, then B (0x42), a, aa, b and é (0xc3). Compared as
// signed chars, é would come before the ASCII letters.
TEST(JsonWriterKeys, SortedByBytesAtEveryLevelAndTheLaterOfTwoWins) {
  BsonDoc doc;
  bson_t* b = doc.get();
  bson_t child, grandchild;
  BSON_APPEND_INT32(b, "b", 1);
  BSON_APPEND_INT32(b, "\xc3\xa9", 2);  // é sorts after every ASCII key
  BSON_APPEND_DOCUMENT_BEGIN(b, "aa", &child);
  BSON_APPEND_INT32(&child, "z", 1);
  BSON_APPEND_ARRAY_BEGIN(&child, "y", &grandchild);  // arrays keep their order
  BsonDoc element(BCON_NEW("q", BCON_INT32(1), "p", BCON_INT32(2)));
  BSON_APPEND_DOCUMENT(&grandchild, "0", element.get());
  BSON_APPEND_INT32(&grandchild, "1", 0);
  // Nested builders are closed innermost first; until its child is ended, a parent must not be
  // appended to.
  bson_append_array_end(&child, &grandchild);
  bson_append_document_end(b, &child);
  BSON_APPEND_INT32(b, "a", 3);
  BSON_APPEND_INT32(b, "B", 4);
  BSON_APPEND_INT32(b, "b", 5);  // given twice: the later counts
  BSON_APPEND_INT32(b, "", 6);
  const char* expected = R"({"":6,"B":4,"a":3,"aa":{"y":[{"p":2,"q":1},0],"z":1},"b":5,"é":2})";

  // The prefix shows that the writer appends to the output and does not replace it.
  std::string from_bson = "prefix ";
  ASSERT_FALSE(WriteError(AppendDocumentJson(doc.get(), &from_bson)));
  EXPECT_EQ(from_bson, std::string("prefix ") + expected);

  common::Result<Document> tree = Document::FromBson(doc.get());
  ASSERT_TRUE(tree.ok());
  std::string from_doc;
  ASSERT_FALSE(WriteError(AppendDocumentJson(*tree, &from_doc)));
  EXPECT_EQ(from_doc, expected);
}

TEST(JsonWriterKeys, WideDocumentsBeyondTheInlineSlots) {
  // More members per level than the writer keeps on its stack, at two
  // levels, so the slots move to the heap in the middle of a document.
  BsonDoc inner;
  // Keys go in from the highest number down, so the output is only right if the writer sorts them.
  for (int i = 299; i >= 0; --i) BSON_APPEND_INT32(inner.get(), std::to_string(i).c_str(), i);
  BsonDoc doc;
  for (int i = 299; i >= 0; --i) {
    const std::string key = "k" + std::to_string(i);
    if (i == 150)
      BSON_APPEND_DOCUMENT(doc.get(), key.c_str(), inner.get());
    else
      BSON_APPEND_INT32(doc.get(), key.c_str(), i);
  }
  std::string out;
  ASSERT_FALSE(WriteError(AppendDocumentJson(doc.get(), &out)));
  nlohmann::json parsed = nlohmann::json::parse(out);
  ASSERT_EQ(parsed.size(), 300u);
  EXPECT_EQ(parsed["k150"].size(), 300u);
  EXPECT_EQ(parsed["k150"]["42"], 42);
  EXPECT_EQ(parsed["k7"], 7);
  // Order is checked in the raw text because the parsed object sorts its own keys and would hide a
  // mistake. By bytes k10 comes before k2, though not by number.
  EXPECT_LT(out.find("\"k0\""), out.find("\"k1\""));
  EXPECT_LT(out.find("\"k10\""), out.find("\"k2\""));
}

TEST(JsonWriterErrors, CorruptOrTooDeepBsonIsAnError) {
  BsonDoc doc;
  BSON_APPEND_UTF8(doc.get(), "s", "hello");
  std::vector<uint8_t> bytes(bson_get_data(doc.get()), bson_get_data(doc.get()) + doc.get()->len);
  std::vector<uint8_t> bad = bytes;
  // The offset counts 4 bytes of document length, 1 of type and 2 for the key "s" with its NUL, so
  // byte 7 is the low byte of the string length. It becomes 127 in a document of 18 bytes.
  bad[7] = 0x7f;  // the string's length runs past the end
  std::string out = "kept";
  std::optional<std::string> error = WriteError(AppendDocumentJson(bad.data(), bad.size(), &out));
  ASSERT_TRUE(error);
  EXPECT_NE(error->find("corrupt"), std::string::npos) << *error;
  EXPECT_EQ(out, "kept");

  // The earlier of two equal keys is not written, but is still checked.
  BsonDoc shadowed;
  bson_t child;
  BSON_APPEND_DOCUMENT_BEGIN(shadowed.get(), "a", &child);
  BSON_APPEND_BOOL(&child, "x", true);
  bson_append_document_end(shadowed.get(), &child);
  BSON_APPEND_INT32(shadowed.get(), "a", 1);
  bytes.assign(bson_get_data(shadowed.get()), bson_get_data(shadowed.get()) + shadowed.get()->len);
  ASSERT_FALSE(WriteError(AppendDocumentJson(bytes.data(), bytes.size(), &out)));
  EXPECT_EQ(out, "kept{\"a\":1}");
  out = "kept";
  // Counting from the start: 4 bytes of length, 1 type, 2 for "a", 4 for the child's length, 1
  // type and 2 for "x" lead to byte 14. A BSON bool may only be 0 or 1.
  bytes[14] = 2;  // the nested bool's value
  error = WriteError(AppendDocumentJson(bytes.data(), bytes.size(), &out));
  ASSERT_TRUE(error);
  EXPECT_NE(error->find("\"a\""), std::string::npos) << *error;
  EXPECT_EQ(out, "kept");

  BsonDoc deep;
  // Wrapping an empty document kMaxNestingDepth times gives one document more than that number,
  // all inside one another, which must be refused.
  for (int i = 0; i < common::kMaxNestingDepth; ++i) {
    BsonDoc outer;
    BSON_APPEND_DOCUMENT(outer.get(), "a", deep.get());
    // The append above copied the inner bytes into outer, so the old document can be replaced
    // here.
    deep = std::move(outer);
  }
  error = WriteError(AppendDocumentJson(deep.get(), &out));
  ASSERT_TRUE(error);
  EXPECT_NE(error->find("levels deep"), std::string::npos) << *error;
  EXPECT_EQ(out, "kept");
}

TEST(JsonWriterKinds, OutputParsesBackAsTheSameValues) {
  ScopedTimeZone zone("UTC0");
  Document doc;
  doc.Set("text", Value::String("a\"b\\c\n<>&\xe2\x80\xa8\x01\xff"));
  doc.Set("number", Value::Double(0.1));
  doc.Set("big", Value::Double(1.7976931348623157e308));
  doc.Set("tiny", Value::Double(5e-324));
  // A double cannot hold this value exactly, so reading it back unchanged shows that it was
  // written with all its digits.
  doc.Set("int", Value::Int64(INT64_MAX));
  Array list;
  list.push_back(Value::Bool(true));
  list.push_back(Value::Null());
  list.push_back(Value::Date(500));
  doc.Set("list", Value::Arr(std::move(list)));

  std::string out;
  ASSERT_FALSE(WriteError(AppendDocumentJson(doc, &out)));
  nlohmann::json parsed = nlohmann::json::parse(out);
  EXPECT_EQ(parsed["text"], "a\"b\\c\n<>&\xe2\x80\xa8\x01\xef\xbf\xbd");
  EXPECT_EQ(parsed["number"].get<double>(), 0.1);
  EXPECT_EQ(parsed["big"].get<double>(), 1.7976931348623157e308);
  EXPECT_EQ(parsed["tiny"].get<double>(), 5e-324);
  EXPECT_EQ(parsed["int"].get<int64_t>(), INT64_MAX);
  EXPECT_EQ(parsed["list"][2], "1970-01-01T00:00:00.5Z");
  // None of the values contains a space, and the newline in "text" is escaped, so either character
  // found here would be formatting the writer added.
  EXPECT_EQ(out.find(' '), std::string::npos);
  EXPECT_EQ(out.find('\n'), std::string::npos);
}

}  // namespace
}  // namespace quorvelle

namespace {

// The bulk path leaves Elasticsearch's metadata keys out at the top level
// only, keeping everything else, in byte order as always.
TEST(JsonWriterReservedKeys, LeftOutAtTheTopLevelOnly) {
  // "_ids" and "_" show that a reserved key is matched as a whole, not by prefix, and the "_id"
  // members under "a" and "b" show that nested documents keep theirs.
  const char* json = R"({"_id": 1, "b": {"_id": 2, "_source": "s"}, "_type": "t", "_index": "i", "_score": 1.5,)"
                     R"( "_source": {"x": 1}, "_ids": "kept", "a": [{"_id": 3}], "_": 0})";
  bson_error_t error;
  common::BsonDoc doc(bson_new_from_json(reinterpret_cast<const uint8_t*>(json), -1, &error));
  std::string out = "prefix:";
  ASSERT_FALSE(WriteError(quorvelle::AppendDocumentJsonWithoutReservedKeys(doc.get(), &out)));
  EXPECT_EQ(out, R"(prefix:{"_":0,"_ids":"kept","a":[{"_id":3}],"b":{"_id":2,"_source":"s"}})");

  // An unwritable value under a reserved key goes with the key.
  common::BsonDoc nan;
  BSON_APPEND_DOUBLE(nan.get(), "_score", std::numeric_limits<double>::quiet_NaN());
  out.clear();
  // A NaN under an ordinary key makes the write fail; here it must succeed, so the skipped
  // member's value must not cause an error.
  EXPECT_FALSE(WriteError(quorvelle::AppendDocumentJsonWithoutReservedKeys(nan.get(), &out)));
  EXPECT_EQ(out, "{}");
}

}  // namespace
