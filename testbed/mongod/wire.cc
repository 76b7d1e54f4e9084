/*
 * Turns the bytes that follow a message header into requests, and BSON replies into whole
 * messages. ParseOpMsg and ParseOpQuery walk the buffer with a position, compare each length with
 * the bytes left before stepping over it, and hand each document to ReadDocument. The DocViews
 * they fill point into the caller's buffer, which must outlive the request. The builders go the
 * other way: StartMessage needs the body's size first, because the total length opens the message,
 * and the fields are then appended in wire order.
 */
#include "testbed/mongod/wire.h"

#include <cstring>

namespace testbed::mongod {

namespace {

// Needs four readable bytes, which callers check first. Going byte by byte works at any alignment
// and host byte order: dd 07 00 00 gives 0x07dd, 2013. The unsigned type keeps the shift by 24 out
// of a sign bit.
int32_t ReadInt32(const uint8_t* p) {
  uint32_t v = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
  return static_cast<int32_t>(v);
}

void WriteInt32(std::string* out, int32_t value) {
  uint32_t v = static_cast<uint32_t>(value);
  char bytes[4] = {char(v & 0xff), char((v >> 8) & 0xff), char((v >> 16) & 0xff), char((v >> 24) & 0xff)};
  out->append(bytes, 4);
}

// Nesting deeper than the server's limit is refused before anything
// recurses over the document (libbson's validation included).
constexpr int kMaxDepth = 200;

// The outermost document counts as depth 1, so 200 levels pass and the 201st is refused on entry,
// which also bounds this function's own recursion.
bool WithinDepth(const uint8_t* data, uint32_t len, int depth) {
  if (depth > kMaxDepth) return false;
  bson_iter_t it;
  if (!bson_iter_init_from_data(&it, data, len)) return true;  // structure errors are for bson_validate
  // The iterator also stops at a malformed element, so the walk may end early and still return
  // true; under kFull, bson_validate then refuses the document.
  while (bson_iter_next(&it)) {
    uint32_t child_len = 0;
    const uint8_t* child = nullptr;
    if (BSON_ITER_HOLDS_DOCUMENT(&it)) {
      bson_iter_document(&it, &child_len, &child);
    } else if (BSON_ITER_HOLDS_ARRAY(&it)) {
      bson_iter_array(&it, &child_len, &child);
    } else if (BSON_ITER_HOLDS_CODEWSCOPE(&it)) {
      uint32_t code_len;
      bson_iter_codewscope(&it, &code_len, &child_len, &child);
    }
    if (child && !WithinDepth(child, child_len, depth + 1)) return false;
  }
  return true;
}

// A document starting at `p` with at most `avail` bytes; false when its
// length or nesting is broken, or, checked in full, its structure.
bool ReadDocument(const uint8_t* p, size_t avail, DocView* out, std::string* error,
                  BsonCheck check = BsonCheck::kFull) {
  // The smallest BSON document is five bytes: its length and a closing zero.
  if (avail < 5) {
    *error = "truncated document";
    return false;
  }
  int32_t len = ReadInt32(p);
  // A negative length fails the first test, so the cast to size_t only sees positive values. With
  // 20 bytes left, a length of 21 is refused.
  if (len < 5 || static_cast<size_t>(len) > avail) {
    *error = "document length out of bounds";
    return false;
  }
  bson_t doc;
  // Borrows the bytes without copying them, so there is nothing to destroy on the returns below.
  if (!bson_init_static(&doc, p, static_cast<size_t>(len))) {
    *error = "invalid document";
    return false;
  }
  if (!WithinDepth(p, static_cast<uint32_t>(len), 1)) {
    *error = "document nested too deeply";
    return false;
  }
  size_t offset = 0;
  if (check == BsonCheck::kFull && !bson_validate(&doc, BSON_VALIDATE_NONE, &offset)) {
    *error = "corrupt BSON document";
    return false;
  }
  // Written only once every check has passed. The length is at least 5, so callers that advance by
  // it always make progress.
  out->data = p;
  out->len = static_cast<uint32_t>(len);
  return true;
}

}  // namespace

MessageHeader ParseHeader(const uint8_t* bytes) {
  MessageHeader h;
  h.length = ReadInt32(bytes);
  h.request_id = ReadInt32(bytes + 4);
  h.response_to = ReadInt32(bytes + 8);
  h.op_code = ReadInt32(bytes + 12);
  return h;
}

// `data` starts after the header and `len` leaves the header out. Sequences are appended and a
// failure can leave `out` partly filled, so pass a fresh request and drop it when this returns
// false.
bool ParseOpMsg(const uint8_t* data, size_t len, OpMsgRequest* out, std::string* error, BsonCheck check) {
  if (len < 4) {
    *error = "OP_MSG without flags";
    return false;
  }
  out->flags = static_cast<uint32_t>(ReadInt32(data));
  // Bits 0-15 are required to be understood: only the two defined ones are.
  if (out->flags & 0xfffcu) {
    *error = "unknown required flag bits in OP_MSG";
    return false;
  }
  size_t end = len;
  if (out->flags & kMsgChecksumPresent) {
    // Four bytes of flags and four of checksum, so that `end` cannot drop below the first
    // section's position, 4.
    if (end < 8) {
      *error = "OP_MSG too short for its checksum";
      return false;
    }
    end -= 4;  // the crc32c is accepted without being checked
  }
  size_t pos = 4;
  bool have_body = false;
  while (pos < end) {
    uint8_t kind = data[pos++];
    if (kind == 0) {
      if (have_body) {
        *error = "OP_MSG with more than one body section";
        return false;
      }
      if (!ReadDocument(data + pos, end - pos, &out->body, error, check)) return false;
      pos += out->body.len;
      have_body = true;
    } else if (kind == 1) {
      if (end - pos < 4) {
        *error = "truncated document sequence";
        return false;
      }
      int32_t size = ReadInt32(data + pos);
      // The size counts its own four bytes, so the least is 5: the size and the zero of an empty
      // identifier.
      if (size < 5 || static_cast<size_t>(size) > end - pos) {
        *error = "document sequence size out of bounds";
        return false;
      }
      size_t seq_end = pos + static_cast<size_t>(size);
      size_t p = pos + 4;
      const uint8_t* nul = static_cast<const uint8_t*>(memchr(data + p, 0, seq_end - p));
      if (!nul) {
        *error = "document sequence identifier not terminated";
        return false;
      }
      DocumentSequence seq;
      seq.identifier.assign(reinterpret_cast<const char*>(data + p), static_cast<size_t>(nul - (data + p)));
      p = static_cast<size_t>(nul - data) + 1;
      // Documents lie back to back and none may cross seq_end, so the loop ends exactly there. A
      // size of 30 with the identifier "documents" leaves 30 - 4 - 10 = 16 bytes for them.
      while (p < seq_end) {
        DocView doc;
        if (!ReadDocument(data + p, seq_end - p, &doc, error, check)) return false;
        seq.documents.push_back(doc);
        p += doc.len;
      }
      out->sequences.push_back(std::move(seq));
      pos = seq_end;
    } else {
      *error = "unknown OP_MSG section kind " + std::to_string(kind);
      return false;
    }
  }
  if (!have_body) {
    *error = "OP_MSG without a body section";
    return false;
  }
  return true;
}

bool ParseOpQuery(const uint8_t* data, size_t len, OpQueryRequest* out, std::string* error) {
  if (len < 4) {
    *error = "truncated OP_QUERY";
    return false;
  }
  out->flags = ReadInt32(data);
  size_t pos = 4;
  const uint8_t* nul = static_cast<const uint8_t*>(memchr(data + pos, 0, len - pos));
  if (!nul) {
    *error = "OP_QUERY collection name not terminated";
    return false;
  }
  out->full_collection_name.assign(reinterpret_cast<const char*>(data + pos), static_cast<size_t>(nul - (data + pos)));
  pos = static_cast<size_t>(nul - data) + 1;
  // The zero was found inside the buffer, so `pos` is at most `len` and the subtraction cannot
  // wrap.
  if (len - pos < 8) {
    *error = "truncated OP_QUERY";
    return false;
  }
  out->number_to_skip = ReadInt32(data + pos);
  out->number_to_return = ReadInt32(data + pos + 4);
  pos += 8;
  if (!ReadDocument(data + pos, len - pos, &out->query, error)) return false;
  pos += out->query.len;
  // An optional second document, the field selector, must be well formed but is then dropped.
  if (pos < len) {
    DocView selector;
    if (!ReadDocument(data + pos, len - pos, &selector, error)) return false;
  }
  return true;
}

namespace {

// The header of a message whose body after it will be `body_size` bytes.
std::string StartMessage(size_t body_size, int32_t request_id, int32_t response_to, OpCode op_code) {
  std::string out;
  out.reserve(kHeaderSize + body_size);
  // The length includes the header: a 45-byte body gives 61.
  WriteInt32(&out, static_cast<int32_t>(kHeaderSize + body_size));
  WriteInt32(&out, request_id);
  WriteInt32(&out, response_to);
  WriteInt32(&out, op_code);
  return out;
}

}  // namespace

std::string BuildOpMsg(int32_t request_id, int32_t response_to, const bson_t* body) {
  std::string out = StartMessage(5 + body->len, request_id, response_to, kOpMsg);
  WriteInt32(&out, 0);  // flags
  out.push_back('\0');  // section kind 0
  out.append(reinterpret_cast<const char*>(bson_get_data(body)), body->len);
  return out;
}

std::string BuildOpReply(int32_t request_id, int32_t response_to, const bson_t* doc) {
  // Five int32 fields precede the document, 20 bytes in all.
  std::string out = StartMessage(20 + doc->len, request_id, response_to, kOpReply);
  WriteInt32(&out, 0);  // responseFlags
  WriteInt32(&out, 0);  // cursorID, low half
  WriteInt32(&out, 0);  // cursorID, high half
  WriteInt32(&out, 0);  // startingFrom
  WriteInt32(&out, 1);  // numberReturned
  out.append(reinterpret_cast<const char*>(bson_get_data(doc)), doc->len);
  return out;
}

}  // namespace testbed::mongod
