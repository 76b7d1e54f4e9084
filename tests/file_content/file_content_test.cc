// The parts of file indexing that need no server: base64 in pieces, the
// set-up bodies, the names a file namespace maps to, where its chunks live,
// and which operations DoFileContent leaves alone.
#include "quorvelle/pipeline/files/file_content.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "common/bson.h"
#include "quorvelle/pipeline/files/attachment_mapping.h"
#include "quorvelle/pipeline/files/base64.h"
#include "quorvelle/pipeline/files/gridfs.h"
#include "quorvelle/pipeline/names.h"

namespace quorvelle {
namespace {

// One encoder takes the pieces in separate Update calls, so bytes left over from one piece have to
// be joined with the next. The text is complete only after Finish, so out is not read before it.
std::string Encode(const std::vector<std::string>& pieces) {
  std::string out;
  Base64Encoder encoder(&out);
  for (const std::string& piece : pieces) encoder.Update(reinterpret_cast<const uint8_t*>(piece.data()), piece.size());
  encoder.Finish();
  return out;
}

std::string OpenSslBase64(const std::string& bytes) {
  // EVP_EncodeBlock also writes a terminating NUL, hence the extra byte: 11 bytes make (11 + 2) /
  // 3 = 4 groups, so 16 characters and the NUL, 17 in all.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  // The returned length leaves out the NUL. Without this cut the string would be one character too
  // long to equal the encoder's text.
  out.resize(static_cast<size_t>(n));
  return out;
}

TEST(Base64EncoderTest, ShortInputsArePaddedToWholeGroups) {
  // The zero byte needs an explicit length, since a plain literal would end at it and give an
  // empty string. The last two rows reach '+' and '/': fb ff splits into the values 62, 63 and 60,
  // which gives "+/8" and one pad.
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\0", 1), "AA=="},
      {"\xff\xfe\xfd", "//79"},
      {"\xfb\xff", "+/8="},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Encode({c.in}), c.out) << "input of " << c.in.size() << " bytes";
    // The size computed up front has to include the padding: 4 bytes make 8 characters, not 6.
    EXPECT_EQ(Base64Encoder::EncodedSize(c.in.size()), c.out.size());
  }
}

// Chunks end anywhere: every split of the input into pieces must give the
// text of the whole.
TEST(Base64EncoderTest, AnySplitGivesTheTextOfTheWhole) {
  std::string bytes;
  // The cast keeps the low byte of the sum, so 0x9c + 37 * 3 = 267 becomes 11. Eleven bytes are
  // three full groups and two bytes over, so the whole text ends in padding too.
  for (int i = 0; i < 11; ++i) bytes += static_cast<char>(0x9c + 37 * i);
  const std::string whole = OpenSslBase64(bytes);
  ASSERT_EQ(Encode({bytes}), whole);
  // Both bounds include the size and b starts at a, so empty pieces occur as well: a = 0 and b = 0
  // gives two empty pieces and then the whole input.
  for (size_t a = 0; a <= bytes.size(); ++a) {
    for (size_t b = a; b <= bytes.size(); ++b) {
      EXPECT_EQ(Encode({bytes.substr(0, a), bytes.substr(a, b - a), bytes.substr(b)}), whole)
          << "split at " << a << " and " << b;
    }
  }
  // One byte per Update makes every group of three span several calls.
  std::vector<std::string> single_bytes;
  for (char c : bytes) single_bytes.emplace_back(1, c);
  EXPECT_EQ(Encode(single_bytes), whole);
}

TEST(FileMappingBodiesTest, BodiesAreTheExactJsonTexts) {
  EXPECT_EQ(IngestPipelineBody(),
            R"({"description":"Extract file information","processors":[{"attachment":{"field":"file"}}]})");
  const std::string plain = R"({"type":"attachment"})";
  const std::string highlighted =
      R"({"fields":{"content":{"store":true,"term_vector":"with_positions_offsets","type":"string"}},)"
      R"("type":"attachment"})";
  // The bodies are compared as text, so the order of keys counts. With new_index the type's
  // mapping sits inside "mappings"; without it the body starts at the type name. The last row
  // needs the quote and the backslash in the type name escaped.
  struct Case {
    const char* type;
    bool highlighting;
    bool new_index;
    std::string body;
  } cases[] = {
      {"fs.files", false, false, R"({"fs.files":{"properties":{"file":)" + plain + "}}}"},
      {"fs.files", false, true, R"({"mappings":{"fs.files":{"properties":{"file":)" + plain + "}}}}"},
      {"photos", true, false, R"({"photos":{"properties":{"file":)" + highlighted + "}}}"},
      {"photos", true, true, R"({"mappings":{"photos":{"properties":{"file":)" + highlighted + "}}}}"},
      {"a\"b\\c", false, false, R"({"a\"b\\c":{"properties":{"file":)" + plain + "}}}"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(AttachmentMappingBody(c.type, c.highlighting, c.new_index), c.body)
        << c.type << " highlighting=" << c.highlighting << " new_index=" << c.new_index;
}

class FileMappingNamesTest : public ::testing::Test {
 protected:
  // The mappings are global to the process, so an entry left behind would change the names that
  // later tests get.
  void TearDown() override { mapIndexTypes.reset(); }
};

TEST_F(FileMappingNamesTest, DefaultRuleAndConfiguredEntry) {
  ASSERT_TRUE(LoadIndexTypes({{"media.fs.files", "Files", "blob"}}).ok());
  // Without an entry the index is the whole namespace in lower case and the type is the collection
  // with its case kept. A leading underscore is dropped from either: "Shop._Photos.files" keeps
  // the one inside its index name but loses it in the type.
  struct Case {
    const char* ns;
    const char* index;
    const char* type;
  } cases[] = {
      {"media.fs.files", "files", "blob"},               // configured (the index normalised)
      {"Media.fs.files", "media.fs.files", "fs.files"},  // the entry matches case and all
      {"Shop._Photos.files", "shop._photos.files", "Photos.files"},
      {"_media.fs.files", "media.fs.files", "fs.files"},
  };
  for (const Case& c : cases) {
    common::Result<indexTypeMapping> names = FileMappingNames(c.ns);
    ASSERT_TRUE(names.ok()) << names.status().message();
    EXPECT_EQ(names->Index, c.index) << c.ns;
    EXPECT_EQ(names->Type, c.type) << c.ns;
  }
}

TEST_F(FileMappingNamesTest, NamespaceWithoutCollectionIsAnErrorNamingIt) {
  // The collection is missing, empty, or nothing but an underscore, which leaves no type name once
  // it is dropped.
  for (const char* ns : {"media", "media.", "media._"}) {
    common::Result<indexTypeMapping> names = FileMappingNames(ns);
    ASSERT_FALSE(names.ok()) << ns;
    EXPECT_NE(names.status().message().find(std::string("\"") + ns + "\""), std::string::npos)
        << names.status().message();
  }
}

TEST(GridFsLocationTest, BucketOfAFilesCollection) {
  // The database ends at the first dot. The last dotted part of the collection is dropped whatever
  // it is called, so "x.y" gives "x", while a collection without a dot is the bucket as it stands.
  struct Case {
    const char* ns;
    const char* database;
    const char* bucket;
  } cases[] = {
      {"media.fs.files", "media", "fs"},   {"media.photos.files", "media", "photos"},
      {"media.a.b.files", "media", "a.b"},  // the chunks are in a.b.chunks
      {"media.photos", "media", "photos"}, {"media.x.y", "media", "x"},
      {"media.files", "media", "files"},
  };
  for (const Case& c : cases) {
    GridFsLocation where = GridFsLocationOf(c.ns);
    EXPECT_EQ(where.database, c.database) << c.ns;
    EXPECT_EQ(where.bucket, c.bucket) << c.ns;
  }
}

class DoFileContentTest : public ::testing::Test {
 protected:
  // FileNamespaces has to be filled in before LoadGridFsConfig reads the configuration.
  void SetUp() override {
    configuration_.IndexFiles = true;
    configuration_.ElasticMajorVersion = 5;
    configuration_.FileNamespaces = std::vector<std::string>{"media.fs.files"};
    configuration_.LoadGridFsConfig();
  }
  // The loaded namespaces are global as well and would outlive the fixture.
  void TearDown() override { fileNamespaces.reset(); }

  static tailer::Op Insert(const char* ns) {
    tailer::Op op;
    op.Operation = "i";
    op.Namespace = ns;
    op.Id = common::BsonValue::Utf8("f1");
    op.Data = common::BsonDoc(BCON_NEW("_id", "f1", "length", BCON_INT64(3)));
    return op;
  }

  configOptions configuration_;
};

// These must not touch MongoDB: no client is given.
TEST_F(DoFileContentTest, OtherNamespacesAndIndexFilesOffAreLeftAlone) {
  tailer::Op other = Insert("media.fs.file");  // membership is exact
  // Taken before the call, because DoFileContent works on the operation itself and could change
  // its document.
  const std::string before = other.Data->ToJson();
  FileContentResult result = DoFileContent(nullptr, other, configuration_);
  EXPECT_FALSE(result.ingest);
  EXPECT_TRUE(result.error.ok());
  EXPECT_EQ(other.Data->ToJson(), before);

  // The namespace is a listed one this time, so only the switch can keep the operation untouched.
  configuration_.IndexFiles = false;
  tailer::Op listed = Insert("media.fs.files");
  result = DoFileContent(nullptr, listed, configuration_);
  EXPECT_FALSE(result.ingest);
  EXPECT_TRUE(result.error.ok());
  // The text saved from the first operation serves here too, since Insert builds the same document
  // for any namespace.
  EXPECT_EQ(listed.Data->ToJson(), before);
}

}  // namespace
}  // namespace quorvelle
