/*
 * Checks gzip decompression and the request trace that relies on it, using bodies built at run
 * time by Gzip(). Damaged bodies are made by editing a good one at known offsets, so each fault
 * lands in the header, the deflate data or the trailer. The decompression tests separate
 * kBadHeader from kBadData, and the trace test shows what that difference means for the log: an
 * unreadable header leaves just the request line, while corrupt data adds an error line.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quorvelle/connections/gzip.h"
#include "quorvelle/connections/trace.h"
#include "tests/connections/log_capture.h"

namespace {

using quorvelle::GunzipResult;
using Outcome = quorvelle::GunzipResult::Outcome;

std::string Gzip(const std::string& text) { return quorvelle::GzipCompress(text).value(); }

TEST(GzipTest, RoundTripsAndReadsConcatenatedMembers) {
  std::string text(100000, 'a');
  // The multiples of 7 modulo 26 run through the whole alphabet (a, h, o, ...), which breaks up
  // the long run of 'a'.
  for (size_t i = 0; i < text.size(); i += 7) text[i] = static_cast<char>('a' + i % 26);
  GunzipResult back = quorvelle::GzipDecompress(Gzip(text));
  ASSERT_EQ(back.outcome, Outcome::kOk) << back.error;
  EXPECT_EQ(back.data, text);

  GunzipResult two = quorvelle::GzipDecompress(Gzip("first,") + Gzip("second"));
  ASSERT_EQ(two.outcome, Outcome::kOk) << two.error;
  EXPECT_EQ(two.data, "first,second");
}

TEST(GzipTest, HeaderFailuresAreToldApartFromDataFailures) {
  std::string good = Gzip("{\"a\":1}");
  std::string corrupt = good;
  // Spares the 10-byte header and the 8-byte trailer. The first 0xff already selects the reserved
  // deflate block type, so decoding fails at once.
  for (size_t i = 10; i < corrupt.size() - 8; ++i) corrupt[i] = static_cast<char>(0xff);
  std::string bad_checksum = good;
  // The trailer is four CRC-32 bytes, then four length bytes, so size - 6 is the third CRC byte.
  bad_checksum[bad_checksum.size() - 6] ^= 0x55;
  // FNAME flag set but the name is never terminated.
  std::string unterminated_name = good.substr(0, 10);
  unterminated_name[3] = 8;
  unterminated_name += "name-without-end";

  struct Case {
    const char* name;
    // Bodies with NUL bytes need the explicit length, or the string would end at the first one.
    std::string body;
    Outcome outcome;
  } cases[] = {
      {"signature only", std::string("\x1f\x8b", 2), Outcome::kBadHeader},
      {"wrong method", std::string("\x1f\x8b\x07\0\0\0\0\0\0\x03xxxx", 14), Outcome::kBadHeader},
      {"reserved flag bits", std::string("\x1f\x8b\x08\xe0\0\0\0\0\0\x03xxxx", 14), Outcome::kBadHeader},
      {"unterminated file name", unterminated_name, Outcome::kBadHeader},
      {"corrupt deflate data", corrupt, Outcome::kBadData},
      {"truncated", good.substr(0, good.size() - 4), Outcome::kBadData},
      {"bad checksum", bad_checksum, Outcome::kBadData},
      {"garbage after a member", good + "junk-not-gzip", Outcome::kBadData},
  };
  for (const auto& c : cases) {
    GunzipResult r = quorvelle::GzipDecompress(c.body);
    EXPECT_EQ(r.outcome, c.outcome) << c.name << ": " << r.error;
    if (r.outcome != Outcome::kOk) {
      EXPECT_FALSE(r.error.empty()) << c.name;
      // Even a checksum fault, found after the data has been decoded, must leave no partial
      // output.
      EXPECT_TRUE(r.data.empty()) << c.name;
    }
  }
  EXPECT_EQ(quorvelle::GzipDecompress(good.substr(0, good.size() - 4)).error, "unexpected EOF");
}

TEST(TraceRequestTest, LinesForEachKindOfBody) {
  std::string good = Gzip("{\"query\":1}");
  std::string corrupt = good;
  for (size_t i = 10; i < corrupt.size() - 8; ++i) corrupt[i] = static_cast<char>(0xff);
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> info;
    bool unzip_error;
  } cases[] = {
      {"no body", "", {"GET request sent to http://h:9200/"}, false},
      {"plain body", "{\"a\":1}", {"GET request sent to http://h:9200/", "request body: {\"a\":1}"}, false},
      {"gzip body shown decompressed",
       good,
       {"GET request sent to http://h:9200/", "request body: {\"query\":1}"},
       false},
      {"one byte 0x1f unchanged", "\x1f", {"GET request sent to http://h:9200/", "request body: \x1f"}, false},
      {"gzip signature without a readable header",
       std::string("\x1f\x8bnot a header", 14),
       {"GET request sent to http://h:9200/"},
       false},
      {"readable header, corrupt data", corrupt, {"GET request sent to http://h:9200/"}, true},
  };
  for (const auto& c : cases) {
    // A new capture per case starts with empty logs, so lines from earlier cases cannot count
    // here.
    conntest::LogCapture logs;
    quorvelle::TraceRequest("GET", "http://h:9200/", c.body);
    EXPECT_EQ(logs.InfoLines(), c.info) << c.name;
    std::vector<std::string> errors = logs.ErrorLines();
    if (c.unzip_error) {
      // Stops the test before errors[0] is read from an empty vector.
      ASSERT_EQ(errors.size(), 1u) << c.name;
      EXPECT_EQ(errors[0].rfind("unable to unzip response: ", 0), 0u) << errors[0];
    } else {
      EXPECT_TRUE(errors.empty()) << c.name;
    }
  }
}

}  // namespace
