// Reading GridFS files as base64 against testbed-mongod: files written by
// libmongoc, and files documents and chunks that are broken in the ways a
// real store can hold them, none of which may crash the reader.
#include <gtest/gtest.h>

#include "quorvelle/pipeline/files/gridfs.h"
#include "tests/file_content/stores.h"

namespace quorvelle {
namespace {

using filetest::Base64;
using filetest::Text;

// Each test gets its own servers from SetUp, while buffer_ is shared by all reads of one test, so
// a test can see what one read leaves behind for the next.
class GridFsReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stores_ = std::make_unique<filetest::Stores>("5.6.16");
    ASSERT_TRUE(stores_->ok()) << stores_->error();
  }

  // The _id value only borrows the bytes of `id`, so `id` has to outlive the call; a temporary
  // made from a literal does, as it lasts until the full expression ends. The outcome comes in two
  // parts: the returned struct, and the base64 text in buffer_.
  GridFsReadResult Read(const std::string& ns, const std::string& id, GridFsReadLimits limits = {}) {
    bson_value_t value;
    value.value_type = BSON_TYPE_UTF8;
    value.value.v_utf8.str = const_cast<char*>(id.c_str());
    value.value.v_utf8.len = static_cast<uint32_t>(id.size());
    return ReadGridFsFileBase64(stores_->client(), GridFsLocationOf(ns), &value, limits, &buffer_);
  }

  std::unique_ptr<filetest::Stores> stores_;
  std::string buffer_;
};

TEST_F(GridFsReadTest, ReadsEveryChunkAndKeepsTheBufferBetweenFiles) {
  const std::string content = Text(2500);  // chunks of 1000, 1000 and 500
  ASSERT_TRUE(stores_->UploadFile("media", "fs", "big", "big.txt", content));
  ASSERT_TRUE(stores_->UploadFile("media", "fs", "small", "small.txt", "abc"));

  GridFsReadResult big = Read("media.fs.files", "big");
  ASSERT_TRUE(big.error.ok()) << big.error.message();
  EXPECT_FALSE(big.over_limit);
  EXPECT_EQ(buffer_, Base64(content));
  EXPECT_EQ(big.file.filename, "big.txt");
  EXPECT_EQ(big.file.length, 2500);
  // The 2500 bytes take 4 * ((2500 + 2) / 3) = 3336 characters and "abc" takes 4. An unchanged
  // capacity after the second read therefore shows that the large allocation was kept and not cut
  // down to the smaller file.
  const size_t capacity = buffer_.capacity();

  GridFsReadResult small = Read("media.fs.files", "small");
  ASSERT_TRUE(small.error.ok()) << small.error.message();
  EXPECT_EQ(buffer_, "YWJj");
  EXPECT_EQ(buffer_.capacity(), capacity);
}

TEST_F(GridFsReadTest, FilesLongerThanTheLimitAreNotRead) {
  ASSERT_TRUE(stores_->UploadFileWithMd5("media", "fs", "f", "f.txt", "5d41402abc4b2a76b9719d911017c592", "hello"));
  GridFsReadLimits limits;
  // One byte less than "hello" has. Going over this limit is an outcome and not an error: the
  // error stays ok, over_limit is set, and the name and md5 are still filled in.
  limits.max_file_size = 4;
  // A fresh buffer_ is empty already, so without old text the check below would pass even if the
  // read never touched it.
  buffer_ = "left over";
  GridFsReadResult over = Read("media.fs.files", "f", limits);
  EXPECT_TRUE(over.error.ok());
  EXPECT_TRUE(over.over_limit);
  EXPECT_EQ(over.file.filename, "f.txt");
  EXPECT_EQ(over.file.md5, "5d41402abc4b2a76b9719d911017c592");
  EXPECT_EQ(buffer_, "");

  limits.max_file_size = 5;  // exactly the limit is read
  GridFsReadResult exact = Read("media.fs.files", "f", limits);
  EXPECT_TRUE(exact.error.ok());
  EXPECT_FALSE(exact.over_limit);
  EXPECT_EQ(buffer_, "aGVsbG8=");

  limits.max_file_size = 0;
  // Five bytes make two groups of three once rounded up, so 4 * 2 = 8 characters. Passing this
  // limit is an error, unlike passing max_file_size.
  limits.max_base64 = 7;  // the text needs 8
  GridFsReadResult too_long = Read("media.fs.files", "f", limits);
  ASSERT_FALSE(too_long.error.ok());
  EXPECT_EQ(buffer_, "");
}

TEST_F(GridFsReadTest, BucketNamesWithDotsAndEmptyFiles) {
  ASSERT_TRUE(stores_->UploadFile("media", "a.b", "dotted", "d.txt", "xyz"));
  // The bucket keeps its inner dot: "media.a.b.files" has to be taken apart as database "media"
  // and bucket "a.b", or the file just uploaded is not found.
  GridFsReadResult dotted = Read("media.a.b.files", "dotted");
  ASSERT_TRUE(dotted.error.ok()) << dotted.error.message();
  EXPECT_EQ(buffer_, "eHl6");

  ASSERT_TRUE(stores_->UploadFile("media", "fs", "empty", "e.txt", ""));
  buffer_ = "left over";
  GridFsReadResult empty = Read("media.fs.files", "empty");
  ASSERT_TRUE(empty.error.ok()) << empty.error.message();
  // An empty file and a failed read both leave "", so only the error tells them apart.
  EXPECT_EQ(buffer_, "");
}

TEST_F(GridFsReadTest, BrokenFilesAreErrorsWithAnEmptyBuffer) {
  // Extended JSON, which libbson's JSON reader turns into a real binary value holding "hello".
  const std::string five_bytes = R"({"$binary": {"base64": "aGVsbG8=", "subType": "00"}})";
  struct Case {
    const char* id;
    const char* files_doc;  // null: no files document at all
    const char* chunk;      // null: no chunk
    const char* error_part;
  } cases[] = {
      {"absent", nullptr, nullptr, "no files document"},
      {"no-chunks", R"({"_id": "no-chunks", "length": 10, "chunkSize": 1000})", nullptr, "chunk"},
      {"text-length", R"({"_id": "text-length", "length": "ten", "chunkSize": 1000})", nullptr, "length"},
      {"no-length", R"({"_id": "no-length", "chunkSize": 1000})", nullptr, "length"},
      {"negative", R"({"_id": "negative", "length": -1, "chunkSize": 1000})", nullptr, "length"},
      {"fraction", R"({"_id": "fraction", "length": 2.5, "chunkSize": 1000})", nullptr, "length"},
      {"huge-chunks", R"({"_id": "huge-chunks", "length": 10, "chunkSize": 2000000000})", nullptr, "chunkSize"},
      {"zero-chunks", R"({"_id": "zero-chunks", "length": 10, "chunkSize": 0})", nullptr, "chunk size"},
      {"short", R"({"_id": "short", "length": 10, "chunkSize": 1000})", R"({"files_id": "short", "n": 0, "data": )",
       "size"},
      {"text-data", R"({"_id": "text-data", "length": 5, "chunkSize": 1000})",
       R"({"files_id": "text-data", "n": 0, "data": "hello"})", "size"},
      {"wrong-n", R"({"_id": "wrong-n", "length": 5, "chunkSize": 1000})",
       R"({"files_id": "wrong-n", "n": 1, "data": )", "chunk"},
  };
  // All rows share one store, so each needs its own id: a repeated _id would make the insert into
  // fs.files fail.
  for (const Case& c : cases) {
    if (c.files_doc) {
      ASSERT_TRUE(stores_->Insert("media", "fs.files", c.files_doc)) << c.id;
    }
    if (c.chunk) {
      std::string chunk = c.chunk;
      // Rows whose chunk text stops after `"data": ` are completed here with the binary value and
      // the closing brace. "short" thus gets 5 bytes where its length says 10, and "wrong-n" gets
      // the right bytes under n 1, though a 5-byte file has only chunk 0. "text-data" is complete
      // already and keeps its string.
      if (chunk.back() == ' ') chunk += five_bytes + "}";
      ASSERT_TRUE(stores_->Insert("media", "fs.chunks", chunk)) << c.id;
    }
    buffer_ = "left over";
    GridFsReadResult result = Read("media.fs.files", c.id);
    ASSERT_FALSE(result.error.ok()) << c.id;
    EXPECT_NE(result.error.message().find(c.error_part), std::string::npos) << c.id << ": " << result.error.message();
    EXPECT_EQ(buffer_, "") << c.id;
  }
}

}  // namespace
}  // namespace quorvelle
