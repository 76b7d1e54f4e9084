// The stand-in's OP_MSG parser: what each level of checking lets through.
#include "testbed/mongod/wire.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace testbed::mongod {
namespace {

// {"a": "xy"} as bytes, its string's declared length replaced by `declared`.
std::vector<uint8_t> StringDocument(int32_t declared) {
  std::vector<uint8_t> doc = {0, 0, 0, 0, 0x02, 'a', 0, 0, 0, 0, 0, 'x', 'y', 0, 0};
  const int32_t len = static_cast<int32_t>(doc.size());
  std::memcpy(doc.data(), &len, 4);
  std::memcpy(doc.data() + 7, &declared, 4);
  return doc;
}

// An OP_MSG after its header: no flags, one body section holding `doc`.
std::vector<uint8_t> Message(const std::vector<uint8_t>& doc) {
  std::vector<uint8_t> msg = {0, 0, 0, 0, 0};
  msg.insert(msg.end(), doc.begin(), doc.end());
  return msg;
}

TEST(WireTest, FullChecksRefuseBrokenElementsAndFramingChecksRefuseOnlyBrokenFrames) {
  std::vector<uint8_t> overlong_frame = StringDocument(3);
  overlong_frame[0] = 0x40;  // the document claims more bytes than the message holds
  struct Case {
    const char* name;
    std::vector<uint8_t> doc;
    bool full_accepts, framing_accepts;
  } cases[] = {
      {"well formed", StringDocument(3), true, true},
      {"a string running past its document", StringDocument(100), false, true},
      {"a negative string length", StringDocument(-7), false, true},
      {"a document longer than the message", overlong_frame, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> msg = Message(c.doc);
    for (BsonCheck check : {BsonCheck::kFull, BsonCheck::kFraming}) {
      OpMsgRequest parsed;
      std::string error;
      const bool accepted = ParseOpMsg(msg.data(), msg.size(), &parsed, &error, check);
      EXPECT_EQ(accepted, check == BsonCheck::kFull ? c.full_accepts : c.framing_accepts) << error;
      if (!accepted) continue;
      // What framing lets through is still walked only within its bytes
      // (the sanitizer builds would catch a read past them).
      bson_t body;
      ASSERT_TRUE(bson_init_static(&body, parsed.body.data, parsed.body.len));
      bson_iter_t it;
      ASSERT_TRUE(bson_iter_init(&it, &body));
      int elements = 0;
      while (bson_iter_next(&it)) {
        uint32_t len = 0;
        if (BSON_ITER_HOLDS_UTF8(&it)) bson_iter_utf8(&it, &len);
        ++elements;
      }
      EXPECT_EQ(elements, c.full_accepts ? 1 : 0);
    }
  }
}

}  // namespace
}  // namespace testbed::mongod
