/*
 * Generates reproducible BSON documents of a chosen size and loads them into MongoDB in batches.
 * The maker prepares one long filler text up front, and each document is built from its sequence
 * number alone plus a slice of that text, so making a document changes no shared state. Loading
 * spreads the sequence numbers over the collections in turn, gathers a batch for each and writes
 * it either as a plain bulk insert or inside a transaction. The first failure ends the load, and
 * batches written before it stay in the database.
 */
#include "bench/replication/documents.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/mongoc_handles.h"

namespace bench {
namespace {

// ASCII only, so a filler cut anywhere stays valid UTF-8; a few need
// escaping in JSON.
constexpr const char* kWords[] = {"lorem",      "ipsum",      "dolor",        "sit",       "amet",       "consectetur",
                                  "adipiscing", "elit",       "sed",          "do",        "eiusmod",    "tempor",
                                  "incididunt", "ut",         "labore",       "et",        "dolore",     "magna",
                                  "aliqua",     "\"quoted\"", "<b>&amp;</b>", "tab\there", "line\nbreak"};
// Also the size of the pointer array in LoadDocuments, so no batch may be larger.
constexpr size_t kInsertBatch = 1000;

// The members of a string member of `len` bytes: type, key and NUL,
// length, bytes and NUL.
size_t StringMemberSize(const char* key, size_t len) { return 1 + std::strlen(key) + 1 + 4 + len + 1; }

}  // namespace

// A xorshift generator with a fixed, nonzero seed picks the words, so the filler is the same in
// every run. Make starts a slice at most 1023 bytes in and takes at most target_size bytes; the
// extra 4096 keep that inside the text.
DocumentMaker::DocumentMaker(size_t target_size) : target_size_(target_size) {
  uint64_t state = 88172645463325252ull;
  while (filler_.size() < target_size + 4096) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    filler_ += kWords[state % (sizeof kWords / sizeof kWords[0])];
    filler_ += ' ';
  }
}

// Ids are distinct for distinct seq, and with the big-endian bytes they sort in seq order for
// values from 0 up. For seq 258 the last two bytes are 01 02.
bson_oid_t DocumentMaker::IdOf(int64_t seq) {
  uint8_t bytes[12] = {0x62, 0x65, 0x6e, 0x63};  // "benc", then seq big-endian
  for (int i = 0; i < 8; ++i) bytes[4 + i] = static_cast<uint8_t>(static_cast<uint64_t>(seq) >> (56 - 8 * i));
  bson_oid_t oid;
  bson_oid_init_from_data(&oid, bytes);
  return oid;
}

common::BsonDoc DocumentMaker::Make(int64_t seq) const {
  common::BsonDoc doc;
  bson_t* d = doc.get();
  const bson_oid_t id = IdOf(seq);
  BSON_APPEND_OID(d, "_id", &id);
  BSON_APPEND_INT64(d, "seq", seq);
  // The literal is split because a hex escape takes every hex digit after it: without the break,
  // the "caf" after \xab would be read as part of the escape.
  const std::string name = "customer " + std::to_string(seq) +
                           " \xc2\xab"
                           "caf\xc3\xa9"
                           "\xc2\xbb";
  BSON_APPEND_UTF8(d, "name", name.c_str());
  BSON_APPEND_DOUBLE(d, "price", static_cast<double>(seq % 100000) / 100.0 + 0.25);
  BSON_APPEND_INT32(d, "quantity", static_cast<int32_t>(seq % 97));
  BSON_APPEND_BOOL(d, "active", seq % 3 == 0);
  BSON_APPEND_DATE_TIME(d, "created", 1600000000000 + seq * 1000);
  bson_decimal128_t amount;
  const std::string amount_text = std::to_string(seq % 1000) + ".45";
  bson_decimal128_from_string(amount_text.c_str(), &amount);
  BSON_APPEND_DECIMAL128(d, "amount", &amount);
  bson_t tags;
  BSON_APPEND_ARRAY_BEGIN(d, "tags", &tags);
  // The indexes here stay within 0 to 13, and the city below within 0 to 18. The words that need
  // escaping start at 19, so they appear in the filler text only.
  BSON_APPEND_UTF8(&tags, "0", kWords[seq % 7]);
  BSON_APPEND_UTF8(&tags, "1", kWords[7 + seq % 7]);
  BSON_APPEND_INT32(&tags, "2", static_cast<int32_t>(seq % 11));
  bson_append_array_end(d, &tags);
  bson_t owner;
  BSON_APPEND_DOCUMENT_BEGIN(d, "owner", &owner);
  // The XOR with a nonzero constant makes the owner's id differ from the document's own _id.
  const bson_oid_t owner_id = IdOf(seq ^ 0x5a5a5a);
  BSON_APPEND_OID(&owner, "id", &owner_id);
  BSON_APPEND_UTF8(&owner, "city", kWords[seq % 19]);
  BSON_APPEND_INT32(&owner, "age", static_cast<int32_t>(18 + seq % 60));
  bson_append_document_end(d, &owner);
  uint8_t blob[48];
  for (size_t i = 0; i < sizeof blob; ++i) blob[i] = static_cast<uint8_t>(seq * 31 + i * 7);
  BSON_APPEND_BINARY(d, "blob", BSON_SUBTYPE_BINARY, blob, sizeof blob);
  BSON_APPEND_NULL(d, "note");

  // Must come after all other members, since d->len has to include them. An empty "text" member
  // costs 11 bytes: with d->len at 500 and a target of 1024, base is 511 and the filler gets 513,
  // which gives 1024 in total. If base already reaches the target, the filler is empty.
  const size_t base = d->len + StringMemberSize("text", 0);
  const size_t len = target_size_ > base ? target_size_ - base : 0;
  // Neighbouring documents start one byte apart, so their filler texts differ.
  const size_t start = static_cast<size_t>(seq) % 1024;
  bson_append_utf8(d, "text", 4, filler_.data() + start, static_cast<int>(len));
  return doc;
}

std::string CollectionName(int64_t seq, int64_t collections) { return "c" + std::to_string(seq % collections); }

std::optional<std::string> LoadDocuments(mongoc_client_t* client, const DocumentMaker& maker, int64_t count,
                                         int64_t collections, const char* db, size_t per_transaction) {
  // A per_transaction above 1000 is cut to 1000, so such a load commits more, smaller transactions
  // than asked for.
  const size_t batch = per_transaction > 0 ? std::min(per_transaction, kInsertBatch) : kInsertBatch;
  std::vector<std::vector<common::BsonDoc>> pending(static_cast<size_t>(collections));
  // Writes the documents pending for collection c and empties its list, on failure too. An empty
  // list is a success, which lets the final loop call this for every collection.
  const auto flush = [&](int64_t c) -> std::optional<std::string> {
    std::vector<common::BsonDoc>& docs = pending[static_cast<size_t>(c)];
    if (docs.empty()) return std::nullopt;
    // A plain array: bson_t's alignment attribute is lost on a vector of
    // its pointers.
    const bson_t* pointers[kInsertBatch];
    size_t n = 0;
    for (const common::BsonDoc& doc : docs) pointers[n++] = doc.get();
    const std::string name = "c" + std::to_string(c);
    const std::string failed = std::string("loading ") + db + "." + name + ": ";
    common::MongoCollection collection(mongoc_client_get_collection(client, db, name.c_str()));
    bson_error_t error;
    // The pointers are good until the documents go, after the write.
    struct Cleared {
      std::vector<common::BsonDoc>& docs;
      ~Cleared() { docs.clear(); }
    } cleared{docs};
    if (per_transaction == 0) {
      if (!mongoc_collection_insert_many(collection.get(), pointers, n, nullptr, nullptr, &error))
        return failed + error.message;
      return std::nullopt;
    }
    common::MongoClientSession session(mongoc_client_start_session(client, nullptr, &error));
    if (!session) return failed + error.message;
    common::BsonDoc opts;
    // The steps run in order and stop at the first failure, whose message is in error. Appending
    // the session to opts is what makes the insert part of the transaction.
    if (!mongoc_client_session_start_transaction(session.get(), nullptr, &error) ||
        !mongoc_client_session_append(session.get(), opts.get(), &error) ||
        !mongoc_collection_insert_many(collection.get(), pointers, n, opts.get(), nullptr, &error) ||
        !mongoc_client_session_commit_transaction(session.get(), nullptr, &error))
      return failed + error.message;
    return std::nullopt;
  };
  for (int64_t seq = 0; seq < count; ++seq) {
    const int64_t c = seq % collections;
    pending[static_cast<size_t>(c)].push_back(maker.Make(seq));
    if (pending[static_cast<size_t>(c)].size() >= batch) {
      if (auto error = flush(c)) return error;
    }
  }
  // Writes what is left in each collection once seq has run out, usually less than a full batch.
  for (int64_t c = 0; c < collections; ++c) {
    if (auto error = flush(c)) return error;
  }
  return std::nullopt;
}

}  // namespace bench
