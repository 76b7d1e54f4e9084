// The MongoDB wire protocol as the server side sees it: message headers,
// OP_MSG requests (a kind-0 body and kind-1 document sequences) and
// OP_QUERY requests, and the OP_MSG / OP_REPLY answers.
#pragma once

#include <bson/bson.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace testbed::mongod {

enum OpCode : int32_t {
  kOpReply = 1,
  kOpQuery = 2004,
  kOpCompressed = 2012,
  kOpMsg = 2013,
};

constexpr size_t kHeaderSize = 16;
constexpr int32_t kMaxMessageSize = 48000000;
constexpr uint32_t kMsgChecksumPresent = 1u << 0;
constexpr uint32_t kMsgMoreToCome = 1u << 1;
constexpr uint32_t kMsgExhaustAllowed = 1u << 16;

struct MessageHeader {
  int32_t length = 0;
  int32_t request_id = 0;
  int32_t response_to = 0;
  int32_t op_code = 0;
};

// Reads a header from 16 little-endian bytes.
MessageHeader ParseHeader(const uint8_t* bytes);

// A BSON document inside a received message (not owned).
struct DocView {
  const uint8_t* data = nullptr;
  uint32_t len = 0;
};

struct DocumentSequence {
  std::string identifier;
  std::vector<DocView> documents;
};

struct OpMsgRequest {
  uint32_t flags = 0;
  DocView body;
  std::vector<DocumentSequence> sequences;
  bool more_to_come() const { return flags & kMsgMoreToCome; }
};

struct OpQueryRequest {
  int32_t flags = 0;
  std::string full_collection_name;
  int32_t number_to_skip = 0;
  int32_t number_to_return = 0;
  DocView query;
};

// How much of each document the parsers check. kFull: well-formed BSON
// throughout (what a client sends). kFraming: lengths, terminators and
// nesting only, for the replies of the router's own shards, whose
// documents it passes on to clients that check them again; libbson's
// iterators stay within the bytes either way, so a broken element only
// ends a walk early. Validating every key of every document a shard
// returned was a fifth of the router's CPU.
enum class BsonCheck { kFull, kFraming };

// Parse the part of a message after its header. Every document is checked
// as `check` says. On failure they return false with a reason.
bool ParseOpMsg(const uint8_t* data, size_t len, OpMsgRequest* out, std::string* error,
                BsonCheck check = BsonCheck::kFull);
bool ParseOpQuery(const uint8_t* data, size_t len, OpQueryRequest* out, std::string* error);

// Whole reply messages, header included.
std::string BuildOpMsg(int32_t request_id, int32_t response_to, const bson_t* body);
std::string BuildOpReply(int32_t request_id, int32_t response_to, const bson_t* doc);

}  // namespace testbed::mongod
