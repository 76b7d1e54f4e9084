#include "common/gzip.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

namespace common {
namespace {

std::string Gzip(const std::string& text) { return GzipCompress(text).value(); }

std::string Zlib(const std::string& text) {
  uLongf size = compressBound(static_cast<uLong>(text.size()));
  std::string out(size, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(text.data()),
            static_cast<uLong>(text.size()), Z_DEFAULT_COMPRESSION);
  out.resize(size);
  return out;
}

// Larger than one inflate chunk, so the output grows over several.
std::string Large() {
  std::string text;
  for (int i = 0; text.size() < 200000; ++i) text += "{\"n\":" + std::to_string(i) + "}\n";
  return text;
}

const InflateRules kEither{.format = InflateRules::Format::kGzipOrZlib};

TEST(GzipTest, ReadsWhatEachFormatAllows) {
  const std::string large = Large();
  const std::string two = Gzip("first,") + Gzip("second");
  struct Case {
    const char* name;
    std::string data;
    InflateRules rules;
    std::string plain;
  } cases[] = {
      {"empty text", Gzip(""), {}, ""},
      {"large text", Gzip(large), {}, large},
      {"members as one stream", two, {}, "first,second"},
      {"only the first member", two, {.concatenated_members = false}, "first,"},
      {"gzip told by its header", Gzip(large), kEither, large},
      {"zlib told by its header", Zlib(large), kEither, large},
      {"bytes after the stream ignored", Zlib("body") + "trailing", kEither, "body"},
  };
  for (const Case& c : cases) {
    Result<std::string> r = Inflate(c.data, c.rules);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.status().message();
    EXPECT_EQ(*r, c.plain) << c.name;
  }
  EXPECT_TRUE(HasGzipSignature(Gzip("")));
  EXPECT_FALSE(HasGzipSignature(Zlib("")));
}

TEST(GzipTest, EachFailureIsNamed) {
  const std::string good = Gzip(Large());
  std::string corrupt = good;
  for (size_t i = 10; i < corrupt.size() - 8; ++i) corrupt[i] = static_cast<char>(0xff);
  struct Case {
    const char* name;
    std::string data;
    InflateRules rules;
    InflateFailure failure;
    const char* message;  // when it is the caller's to rely on
  } cases[] = {
      {"zlib where gzip is read", Zlib("x"), {}, InflateFailure::kHeader, "invalid gzip header"},
      {"truncated", good.substr(0, good.size() / 2), {}, InflateFailure::kTruncated, "unexpected EOF"},
      {"truncated, either format", good.substr(0, good.size() / 2), kEither, InflateFailure::kTruncated,
       "unexpected EOF"},
      {"corrupt data", corrupt, {}, InflateFailure::kCorrupt, nullptr},
      {"junk after a member", good + "junk", {}, InflateFailure::kCorrupt, "invalid gzip header of a following member"},
      {"over the size limit",
       good,
       {.max_size = 1000},
       InflateFailure::kTooLarge,
       "inflated data is larger than 1000 bytes"},
      {"over the size limit, either format",
       good,
       {.format = InflateRules::Format::kGzipOrZlib, .max_size = 1000},
       InflateFailure::kTooLarge,
       nullptr},
  };
  for (const Case& c : cases) {
    InflateFailure failure = InflateFailure::kSetup;
    Result<std::string> r = Inflate(c.data, c.rules, &failure);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(failure, c.failure) << c.name << ": " << r.status().message();
    if (c.message) {
      EXPECT_EQ(r.status().message(), c.message) << c.name;
    }
  }
}

}  // namespace
}  // namespace common
