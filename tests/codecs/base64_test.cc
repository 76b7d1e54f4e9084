#include "common/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace common {
namespace {

const Base64Format kUrlUnpadded{.alphabet = Base64Alphabet::kUrl, .padded = false};

TEST(Base64Test, EncodesBothAlphabetsWithAndWithoutPadding) {
  struct Case {
    std::string in;
    std::string standard;  // padded
    std::string url;       // unpadded
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {std::string("\0", 1), "AA==", "AA"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
      {"\xfb\xff", "+/8=", "-_8"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Base64Encode(c.in), c.standard) << c.in.size() << " bytes";
    EXPECT_EQ(Base64Encode(c.in, kUrlUnpadded), c.url) << c.in.size() << " bytes";
    EXPECT_EQ(Base64EncodedSize(c.in.size()), c.standard.size());
    EXPECT_EQ(Base64EncodedSize(c.in.size(), kUrlUnpadded), c.url.size());
  }
  // Appending keeps what was there.
  std::string out = "x:";
  AppendBase64(reinterpret_cast<const uint8_t*>("fo"), 2, &out);
  EXPECT_EQ(out, "x:Zm8=");
}

TEST(Base64Test, DecodingRoundTripsEveryLengthUnderEveryRule) {
  std::string bytes;
  for (int i = 0; i < 40; ++i) {
    const std::string padded = Base64Encode(bytes);
    std::string unpadded = padded;
    while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
    for (Base64Padding padding : {Base64Padding::kRequired, Base64Padding::kOptional, Base64Padding::kLoose}) {
      Result<std::string> back = Base64Decode(padded, {.padding = padding});
      ASSERT_TRUE(back.ok()) << padded << ": " << back.status().message();
      EXPECT_EQ(*back, bytes);
    }
    for (Base64Padding padding : {Base64Padding::kOptional, Base64Padding::kLoose}) {
      Result<std::string> back = Base64Decode(unpadded, {.padding = padding});
      ASSERT_TRUE(back.ok()) << unpadded << ": " << back.status().message();
      EXPECT_EQ(*back, bytes);
    }
    bytes += static_cast<char>(0x9c + 37 * i);
  }
}

TEST(Base64Test, DecodingRulesAndWhereTheTextBreaksThem) {
  constexpr size_t kOk = std::string::npos;
  const Base64DecodeRules required{};
  const Base64DecodeRules optional{.padding = Base64Padding::kOptional};
  const Base64DecodeRules loose{.padding = Base64Padding::kLoose};
  const Base64DecodeRules mime{.padding = Base64Padding::kOptional, .skip_line_breaks = true};
  struct Case {
    const char* text;
    Base64DecodeRules rules;
    size_t stop;        // kOk when the text is accepted
    const char* bytes;  // when accepted
  } cases[] = {
      {"Zm9v", required, kOk, "foo"},
      {"Zm8", required, 3, nullptr},  // padding missing
      {"Zm8", optional, kOk, "fo"},
      {"Z", optional, 1, nullptr},  // a lone character is no byte
      {"Z", loose, kOk, ""},
      {"Zg===", required, 4, nullptr},  // a third '='
      {"Zg===", optional, 4, nullptr},
      {"Zg===", loose, kOk, "f"},
      {"Zm=8", loose, 3, nullptr},  // text after the padding
      {"Z!==", loose, 1, nullptr},
      {"Zm 9v", optional, 2, nullptr},
      {"Zm9v\r\nYmFy", mime, kOk, "foobar"},
      {"Zm9v\r\nYmFy", optional, 4, nullptr},
      {"Zg=\n=", mime, kOk, "f"},
  };
  for (const Case& c : cases) {
    size_t stop = kOk;
    Result<std::string> r = Base64Decode(c.text, c.rules, &stop);
    if (c.stop == kOk) {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.status().message();
      EXPECT_EQ(*r, c.bytes) << c.text;
    } else {
      EXPECT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(stop, c.stop) << c.text;
      EXPECT_FALSE(r.status().message().empty()) << c.text;
    }
  }
  EXPECT_EQ(Base64Decode("Z!==").status().message(), "invalid base64 character 0x21 at offset 1");
}

}  // namespace
}  // namespace common
