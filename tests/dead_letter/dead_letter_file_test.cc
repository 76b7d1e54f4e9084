// The dead-letter file: one valid JSON line per refused action, bodies cut
// at the cap with a note, lines appended to what the file held, whole lines
// from many threads, and the error log when the disk refuses a line.
#include "quorvelle/pipeline/dead_letter/dead_letter_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/base64.h"
#include "tests/connections/log_capture.h"
#include "tests/support/temp_file.h"

namespace quorvelle {
namespace {

using Json = nlohmann::json;
using Body = RefusedAction::Body;

// Binary mode keeps each byte as it is on disk. A file that cannot be read gives an empty string
// rather than an error, so it shows up in a caller as a wrong number of lines.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// std::getline drops the '\n' and also returns a last line that has none, so a count from here
// does not prove that the file ends in a newline. Empty text gives no lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Builds the record the tests vary by id, kind and body. The action follows the kind: kNone stands
// for a delete, which carries no document, and the other kinds for an index action. The fixed
// timestamp is the one expected later as position "1700000000:7".
RefusedAction Refused(std::string id, Body kind, std::string body) {
  RefusedAction r;
  r.timestamp = tailer::MakeTimestamp(1700000000, 7);
  r.ns = "shop.orders";
  r.id = std::move(id);
  r.action = kind == Body::kNone ? "delete" : "index";
  r.error = "mapper_parsing_exception: failed to parse [n]";
  r.body_kind = kind;
  r.body = std::move(body);
  return r;
}

// A file of the test's own, empty or with `content`.
struct File {
  explicit File(const std::string& content = "") : temp("/tmp/", "dead-letter-", ".jsonl", content) {}
  // A failed open is recorded without stopping the test and comes back as null, so callers must
  // ASSERT on the pointer before using it. Each call opens the same path, which lets a test close
  // the file and open it again.
  std::unique_ptr<DeadLetterFile> Open(DeadLetterFile::Settings settings = {}) {
    auto opened = DeadLetterFile::Open(temp.path(), settings);
    EXPECT_TRUE(opened.ok()) << opened.status().message();
    return opened.ok() ? std::move(opened).value() : nullptr;
  }
  testsupport::TempFile temp;
};

TEST(DeadLetterLine, EachKindOfRecordIsOneValidJsonLine) {
  // The length is passed because the constructor would otherwise stop at the first NUL and keep
  // one byte of the five.
  const std::string bson("\x05\x00\x00\x00\x00", 5);
  struct Case {
    const char* name;
    RefusedAction refused;
    Json body;
    const char* encoding;  // "body_encoding", or null when there is none
  };
  // Quotes, a backslash, a newline, a control byte and a byte that is not valid UTF-8, each of
  // which would break the line or its JSON if copied through unescaped.
  RefusedAction odd = Refused("a\"b\\c\n\x01<&>\xff", Body::kJson, R"({"k":"v"})");
  odd.ns = "we\"ird\tns";
  odd.error = "line one\nline two\r\x7f";
  const Case cases[] = {
      {"json document", Refused("7", Body::kJson, R"({"n":"abc","sub":{"x":[1,2.5]}})"),
       Json::parse(R"({"n":"abc","sub":{"x":[1,2.5]}})"), nullptr},
      {"bson bytes", Refused("8", Body::kBson, bson), common::Base64Encode(bson), "base64"},
      {"delete", Refused("9", Body::kNone, ""), nullptr, nullptr},
      {"names that need escaping", odd, Json::parse(R"({"k":"v"})"), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The epoch gives a fixed "ts" to compare with, and a cap of 1024 is above every body here, so
    // no case may carry a note.
    const std::string line = DeadLetterFile::Line(c.refused, std::chrono::system_clock::time_point{}, 1024);
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(line.back(), '\n');
    // The first newline must also be the last byte: those inside the id and the error have to be
    // escaped, or one record would be read back as several lines.
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
    // With exceptions off, bad JSON gives a discarded value, so the failure can print the line
    // instead of ending the test with a parse error.
    const Json parsed = Json::parse(line, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << line;
    EXPECT_EQ(parsed["ts"], "1970-01-01T00:00:00.000Z");
    EXPECT_EQ(parsed["position"], "1700000000:7");
    EXPECT_EQ(parsed["namespace"], c.refused.ns);
    // Bytes that are not UTF-8 come out as U+FFFD, like every JSON string.
    EXPECT_EQ(parsed["id"], c.refused.id == odd.id ? "a\"b\\c\n\x01<&>\xef\xbf\xbd" : c.refused.id);
    EXPECT_EQ(parsed["action"], c.refused.action);
    EXPECT_EQ(parsed["error"], c.refused.error);
    EXPECT_EQ(parsed["body"], c.body);
    if (c.encoding)
      EXPECT_EQ(parsed["body_encoding"], c.encoding);
    else
      EXPECT_FALSE(parsed.contains("body_encoding")) << line;
    EXPECT_FALSE(parsed.contains("note")) << line;
  }
}

TEST(DeadLetterLine, TimeIsUtcWithMilliseconds) {
  // 1766304907123 ms is 1766304907 whole seconds and 123 ms left over; the remainder must appear
  // as ".123".
  const auto at = std::chrono::system_clock::time_point{} + std::chrono::milliseconds(1766304907123);
  const Json parsed = Json::parse(DeadLetterFile::Line(Refused("1", Body::kNone, ""), at, 1024));
  EXPECT_EQ(parsed["ts"], "2025-12-21T08:15:07.123Z");
}

TEST(DeadLetterLine, ABodyOverTheCapIsCutWithANoteOfItsFullSize) {
  // "é" takes bytes 8 and 9; a cap of 9 falls inside it.
  const std::string json = R"({"s":"aaé)" + std::string(20, 'x') + R"("})";
  const std::string bson(40, '\x01');
  struct Case {
    const char* name;
    RefusedAction refused;
    std::string kept;
    const char* encoding;
    size_t size;
  };
  // Cap and size both count the encoded text, not the raw bytes: 40 bytes become 56 characters of
  // base64, so the note reads "first 9 of 56 bytes".
  const std::string base64 = common::Base64Encode(bson);
  const Case cases[] = {
      {"json cut before a split character", Refused("1", Body::kJson, json), R"({"s":"aa)", "json", json.size()},
      {"base64 text", Refused("2", Body::kBson, bson), base64.substr(0, 9), "base64", base64.size()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string line = DeadLetterFile::Line(c.refused, std::chrono::system_clock::now(), 9);
    const Json parsed = Json::parse(line, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << line;
    // A cut document is no longer valid JSON, so it is stored as a string and marked "json". Here
    // the cut backs up from 9 to 8 bytes, to keep "é" from being split, and the note reads "first
    // 8 of 32 bytes".
    EXPECT_EQ(parsed["body"], c.kept);
    EXPECT_EQ(parsed["body_encoding"], c.encoding);
    EXPECT_EQ(parsed["body_size"], c.size);
    EXPECT_EQ(parsed["note"],
              "body cut to its first " + std::to_string(c.kept.size()) + " of " + std::to_string(c.size) + " bytes");
  }
  // At the cap exactly, nothing is cut.
  const Json whole = Json::parse(DeadLetterFile::Line(Refused("3", Body::kJson, R"({"a":1})"), {}, 7));
  // The body is 7 bytes long, equal to the cap, and stays a nested object rather than a string.
  EXPECT_EQ(whole["body"], Json::parse(R"({"a":1})"));
  EXPECT_FALSE(whole.contains("note"));
}

TEST(DeadLetterFile, AppendsToWhatTheFileHeldAndSyncsOnClose) {
  File file("{\"earlier\":true}\n");
  auto letters = file.Open();
  ASSERT_TRUE(letters);
  letters->Append(Refused("1", Body::kJson, R"({"a":1})"));
  letters->Append(Refused("2", Body::kNone, ""));
  // The writer is destroyed before the file is opened again or read, so its lines must have
  // reached the file by then.
  letters.reset();
  // Opened again, it appends after its own lines too.
  letters = file.Open();
  ASSERT_TRUE(letters);
  letters->Append(Refused("3", Body::kNone, ""));
  letters.reset();

  const std::vector<std::string> lines = Lines(ReadFile(file.temp.path()));
  ASSERT_EQ(lines.size(), 4u) << ReadFile(file.temp.path());
  EXPECT_EQ(lines[0], "{\"earlier\":true}");
  for (size_t i = 1; i < lines.size(); ++i) EXPECT_EQ(Json::parse(lines[i])["id"], std::to_string(i));
}

TEST(DeadLetterFile, LinesFromManyThreadsStayWhole) {
  File file;
  auto letters = file.Open(DeadLetterFile::Settings{DeadLetterFile::kDefaultBodyCap, std::chrono::milliseconds(1)});
  ASSERT_TRUE(letters);
  constexpr int kThreads = 4, kEach = 200;
  // Bodies large enough that a torn write would show.
  const std::string body = R"({"pad":")" + std::string(5000, 'p') + R"("})";
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop changes it while threads start; the rest can be
    // references, since the threads are joined before those objects go away.
    threads.emplace_back([&, t] {
      // Ids run from 0 to 799 without overlap: thread 3 at i = 199 writes 3 * 200 + 199 = 799.
      for (int i = 0; i < kEach; ++i) letters->Append(Refused(std::to_string(t * kEach + i), Body::kJson, body));
    });
  }
  // All threads must be done before the reset, since they append through the same object.
  for (std::thread& t : threads) t.join();
  letters.reset();

  std::set<std::string> ids;
  for (const std::string& line : Lines(ReadFile(file.temp.path()))) {
    const Json parsed = Json::parse(line, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << line.substr(0, 200);
    ids.insert(parsed["id"].get<std::string>());
  }
  // A set of 800 distinct ids shows that no line was lost; a line written twice would not show
  // here.
  EXPECT_EQ(ids.size(), static_cast<size_t>(kThreads * kEach));
}

TEST(DeadLetterFile, APathThatCannotBeOpenedNamesTheOptionAndThePath) {
  // The directory is missing, so the open itself fails and the status must carry the system's
  // reason.
  auto opened = DeadLetterFile::Open("/nonexistent-dir/dead.jsonl");
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.status().message(),
            "Unable to open dead-letter-file /nonexistent-dir/dead.jsonl: No such file or directory");
}

TEST(DeadLetterFile, ALineTheDiskRefusesGoesToTheErrorLogWhole) {
  conntest::LogCapture log;
  // /dev/full can be opened, but writes to it fail with "No space left on device", so the failure
  // comes at the append and not at the open.
  auto letters = DeadLetterFile::Open("/dev/full");
  ASSERT_TRUE(letters.ok()) << letters.status().message();
  (*letters)->Append(Refused("42", Body::kJson, R"({"kept":"here"})"));
  // Read right after Append, with the file still open: the error must be logged by the time the
  // call returns, not at close.
  const std::vector<std::string> lines = log.ErrorLines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string prefix =
      "Unable to write to dead-letter-file /dev/full: No space left on device; the refused action: ";
  ASSERT_EQ(lines[0].substr(0, prefix.size()), prefix) << lines[0];
  // What follows the prefix must parse as the complete record, so a refused action can still be
  // recovered from the log.
  const Json record = Json::parse(lines[0].substr(prefix.size()));
  EXPECT_EQ(record["id"], "42");
  EXPECT_EQ(record["body"], Json::parse(R"({"kept":"here"})"));
}

}  // namespace
}  // namespace quorvelle
