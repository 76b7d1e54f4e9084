#include "tailer/op.h"

#include <mongoc/mongoc.h>

#include <cstring>

#include "common/mongoc_handles.h"

namespace tailer {

namespace {

// The members of an oplog entry that ParseLogEntry reads, each pointing into
// the entry (valid while it lives).
struct EntryMembers {
  bool has_op = false, has_ts = false, has_ns = false;
  std::string_view op, ns;
  MongoTimestamp ts = 0;
  // Documents under "o" and "o2", as raw bytes; null when absent or not a
  // document.
  const uint8_t* o = nullptr;
  uint32_t o_len = 0;
  const uint8_t* o2 = nullptr;
  uint32_t o2_len = 0;
  bool from_migrate = false;
};

std::string_view Utf8Of(const bson_iter_t* it) {
  uint32_t len = 0;
  const char* s = bson_iter_utf8(it, &len);
  return std::string_view(s, len);
}

// libbson checks that a nested document fits inside its parent, not that
// it is itself well-formed; anything handed on from an entry is checked.
bool WellFormed(const uint8_t* data, uint32_t len) {
  if (len < 5 || data[len - 1] != 0) return false;
  uint32_t declared;
  std::memcpy(&declared, data, 4);
  return BSON_UINT32_FROM_LE(declared) == len;
}

// The member names ReadEntry looks for, told apart by their first bytes:
// every entry passes here, and most of its members are none of them.
enum class EntryKey { kOther, kOp, kNs, kTs, kO, kO2, kFromMigrate };

EntryKey KeyOf(const char* key) {
  switch (key[0]) {
    case 'o':
      if (key[1] == '\0') return EntryKey::kO;
      if (key[2] != '\0') return EntryKey::kOther;
      return key[1] == 'p' ? EntryKey::kOp : key[1] == '2' ? EntryKey::kO2 : EntryKey::kOther;
    case 'n': return key[1] == 's' && key[2] == '\0' ? EntryKey::kNs : EntryKey::kOther;
    case 't': return key[1] == 's' && key[2] == '\0' ? EntryKey::kTs : EntryKey::kOther;
    case 'f': return std::strcmp(key, "fromMigrate") == 0 ? EntryKey::kFromMigrate : EntryKey::kOther;
    default: return EntryKey::kOther;
  }
}

uint32_t ReadLength(const uint8_t* at) {
  uint32_t value;
  std::memcpy(&value, at, 4);
  return BSON_UINT32_FROM_LE(value);
}

// The bytes of the value of a member of `type` at [at, end), for the
// kinds whose size the value itself tells; 0 for any other kind, a length
// out of bounds, or a value libbson might not accept as it is (the slow
// path then decides).
size_t ValueBytes(uint8_t type, const uint8_t* at, const uint8_t* end) {
  const size_t room = static_cast<size_t>(end - at);
  const auto fixed = [room](size_t n) -> size_t { return n <= room ? n : 0; };
  switch (type) {
    case BSON_TYPE_DOUBLE:
    case BSON_TYPE_DATE_TIME:
    case BSON_TYPE_TIMESTAMP:
    case BSON_TYPE_INT64: return fixed(8);
    case BSON_TYPE_INT32: return fixed(4);
    case BSON_TYPE_OID: return fixed(12);
    case BSON_TYPE_DECIMAL128: return fixed(16);
    case BSON_TYPE_BOOL: return room >= 1 && at[0] <= 1 ? 1 : 0;
    case BSON_TYPE_UTF8:
    case BSON_TYPE_CODE:
    case BSON_TYPE_SYMBOL: {
      if (room < 4) return 0;
      const size_t n = ReadLength(at);
      return n >= 1 && n <= room - 4 && at[4 + n - 1] == 0 ? 4 + n : 0;
    }
    case BSON_TYPE_DOCUMENT:
    case BSON_TYPE_ARRAY: {
      if (room < 5) return 0;
      const size_t n = ReadLength(at);
      return n >= 5 && n <= room && at[n - 1] == 0 ? n : 0;
    }
    case BSON_TYPE_BINARY: {
      if (room < 5) return 0;
      const size_t n = ReadLength(at);
      // Subtype 2 carries a length of its own inside.
      return n <= room - 5 && at[4] != BSON_SUBTYPE_BINARY_DEPRECATED ? 5 + n : 0;
    }
    default: return 0;
  }
}

// Calls f(type, key, value, end) for each member of a document in order,
// where a member's value is [value, end), told by the members' sizes alone
// instead of libbson's full iteration: every entry and every inserted
// document passes here. False when the walk meets anything it does not
// know for sure (a rare kind, a length out of bounds) or when f answers
// false: the caller then asks libbson, which alone judges what is corrupt.
// Where the walk succeeds libbson finds the document intact too: each
// check is at least as strict as its own.
template <class F>
bool WalkMembers(const uint8_t* data, uint32_t len, F&& f) {
  const uint8_t* at = data + 4;
  const uint8_t* const last = data + len - 1;  // the final NUL
  while (at < last) {
    const uint8_t type = *at++;
    const char* key = reinterpret_cast<const char*>(at);
    // Keys are a few bytes: a plain loop beats memchr's setup.
    while (at < last && *at != 0) ++at;
    if (at == last) return false;
    ++at;
    size_t bytes = 0;
    if (type != BSON_TYPE_NULL && type != BSON_TYPE_UNDEFINED && type != BSON_TYPE_MINKEY &&
        type != BSON_TYPE_MAXKEY) {
      bytes = ValueBytes(type, at, last);
      if (bytes == 0) return false;
    }
    if (!f(type, key, at, at + bytes)) return false;
    at += bytes;
  }
  return at == last;
}

// ReadEntry by WalkMembers; false when that cannot tell.
bool ReadEntryBySizes(const bson_t* entry, EntryMembers* m) {
  if (entry->len < 5) return false;
  bool migrate_seen = false;
  return WalkMembers(
      bson_get_data(entry), entry->len, [&](uint8_t type, const char* name, const uint8_t* value, const uint8_t* end) {
        const EntryKey key = KeyOf(name);
        const auto text = [&] {
          return std::string_view(reinterpret_cast<const char*>(value) + 4, static_cast<size_t>(end - value) - 5);
        };
        switch (key) {
          case EntryKey::kOther: return true;
          case EntryKey::kOp:
            m->has_op = type == BSON_TYPE_UTF8;
            if (m->has_op) m->op = text();
            return true;
          case EntryKey::kNs:
            m->has_ns = type == BSON_TYPE_UTF8;
            if (m->has_ns) m->ns = text();
            return true;
          case EntryKey::kTs: {
            m->has_ts = type == BSON_TYPE_TIMESTAMP;
            if (m->has_ts) m->ts = MakeTimestamp(ReadLength(value + 4), ReadLength(value));
            return true;
          }
          case EntryKey::kO:
          case EntryKey::kO2: {
            // A document the walk passed is well-formed.
            const uint8_t* data = type == BSON_TYPE_DOCUMENT ? value : nullptr;
            const uint32_t len = data ? static_cast<uint32_t>(end - value) : 0;
            (key == EntryKey::kO ? m->o : m->o2) = data;
            (key == EntryKey::kO ? m->o_len : m->o2_len) = len;
            return true;
          }
          case EntryKey::kFromMigrate:
            // Anything but a boolean is read as libbson reads it.
            if (type != BSON_TYPE_BOOL) return false;
            if (!migrate_seen) m->from_migrate = value[0] != 0;
            migrate_seen = true;
            return true;
        }
        return true;
      });
}

// How many top-level "_id" members a document has; nothing when
// WalkMembers cannot tell.
std::optional<int> CountIds(const uint8_t* data, uint32_t len) {
  int ids = 0;
  const bool walked = WalkMembers(data, len, [&ids](uint8_t, const char* key, const uint8_t*, const uint8_t*) {
    if (key[0] == '_' && key[1] == 'i' && key[2] == 'd' && key[3] == '\0') ++ids;
    return true;
  });
  if (!walked) return std::nullopt;
  return ids;
}

// One pass over the entry. A member given twice counts with its later
// value, as for any decoder into a map; "fromMigrate" with its first, as a
// lookup by name finds it. False when the entry is corrupt.
bool ReadEntry(const bson_t* entry, EntryMembers* m) {
  if (ReadEntryBySizes(entry, m)) return true;
  *m = EntryMembers{};
  bson_iter_t it;
  if (!bson_iter_init(&it, entry)) return false;
  bool migrate_seen = false;
  while (bson_iter_next(&it)) {
    const EntryKey key = KeyOf(bson_iter_key(&it));
    switch (key) {
      case EntryKey::kOther: break;
      case EntryKey::kOp:
        m->has_op = BSON_ITER_HOLDS_UTF8(&it);
        if (m->has_op) m->op = Utf8Of(&it);
        break;
      case EntryKey::kNs:
        m->has_ns = BSON_ITER_HOLDS_UTF8(&it);
        if (m->has_ns) m->ns = Utf8Of(&it);
        break;
      case EntryKey::kTs:
        m->has_ts = BSON_ITER_HOLDS_TIMESTAMP(&it);
        if (m->has_ts) {
          uint32_t seconds = 0, ordinal = 0;
          bson_iter_timestamp(&it, &seconds, &ordinal);
          m->ts = MakeTimestamp(seconds, ordinal);
        }
        break;
      case EntryKey::kO:
      case EntryKey::kO2: {
        const uint8_t* data = nullptr;
        uint32_t len = 0;
        if (BSON_ITER_HOLDS_DOCUMENT(&it)) bson_iter_document(&it, &len, &data);
        if (data && !WellFormed(data, len)) return false;
        if (key == EntryKey::kO) {
          m->o = data;
          m->o_len = len;
        } else {
          m->o2 = data;
          m->o2_len = len;
        }
        break;
      }
      case EntryKey::kFromMigrate:
        if (!migrate_seen) m->from_migrate = bson_iter_as_bool(&it);
        migrate_seen = true;
        break;
    }
  }
  return it.err_off == 0;
}

// The "_id" of a well-formed document (the later one if given twice), or
// nothing. False when the document is corrupt.
bool FindId(const uint8_t* data, uint32_t len, std::optional<common::BsonValue>* id) {
  bson_iter_t it;
  if (!bson_iter_init_from_data(&it, data, len)) return false;
  id->reset();
  const std::optional<int> ids = CountIds(data, len);
  if (ids && *ids == 0) return true;
  // With a single "_id" (nearly always the first member) the first one
  // found is the one; otherwise every member is read.
  const bool single = ids && *ids == 1;
  while (bson_iter_next(&it)) {
    const char* key = bson_iter_key(&it);
    if (key[0] == '_' && key[1] == 'i' && key[2] == 'd' && key[3] == '\0') {
      id->emplace(bson_iter_value(&it));
      if (single) return true;
    }
  }
  return it.err_off == 0;
}

// The member `key` of `doc` (the later one if given twice).
bool FindLast(const bson_t* doc, const char* key, bson_iter_t* found) {
  bson_iter_t it;
  if (!bson_iter_init(&it, doc)) return false;
  bool any = false;
  while (bson_iter_next(&it)) {
    if (std::strcmp(bson_iter_key(&it), key) == 0) {
      *found = it;
      any = true;
    }
  }
  return any;
}

}  // namespace

bool Op::ParseLogEntry(const bson_t* entry, bool* from_migrate) { return Parse(entry, nullptr, from_migrate); }

bool Op::ParseInnerOperation(const bson_t* inner, MongoTimestamp position, bool* from_migrate) {
  return Parse(inner, &position, from_migrate);
}

bool Op::Parse(const bson_t* entry, const MongoTimestamp* position, bool* from_migrate) {
  if (from_migrate) *from_migrate = false;
  Operation.clear();
  Namespace.clear();
  Data.reset();
  Timestamp = 0;
  OpenTxnStart = 0;
  MoreInEntry = false;
  // A write's _id is found in place of the fresh Op's empty text; every
  // other outcome ends with that text. It is written once, at the end,
  // since every entry and every operation of a transaction passes here.
  bool id_found = false;
  const auto parse = [&]() -> bool {
    if (entry == nullptr) return false;
    EntryMembers m;
    const bool intact = ReadEntry(entry, &m);
    if (from_migrate) *from_migrate = intact && m.from_migrate;
    // Whatever else the entry holds, its position is taken, so the tailer
    // can move past entries it does not deliver.
    if (m.has_op) Operation.assign(m.op);
    if (m.has_ns) Namespace.assign(m.ns);
    if (m.has_ts) Timestamp = m.ts;
    if (position) {
      // The operation of an applyOps array has no position of its own.
      m.has_ts = true;
      Timestamp = *position;
    }
    if (!intact || !m.has_op || !m.has_ns || !m.has_ts) return false;

    if (IsInsert() || IsDelete() || IsUpdate()) {
      const uint8_t* doc = IsUpdate() ? m.o2 : m.o;
      const uint32_t len = IsUpdate() ? m.o2_len : m.o_len;
      if (doc == nullptr) return false;
      // The entry's copy of the document is not used: FetchData reads the
      // current one.
      id_found = FindId(doc, len, &Id);
      return id_found;
    }
    if (IsCommand()) {
      if (m.o == nullptr) return false;
      bson_t* command = bson_new_from_data(m.o, m.o_len);
      if (command == nullptr) return false;
      Data.emplace(command);
      return IsDrop() || IsRename();
    }
    return false;
  };
  const bool delivered = parse();
  if (!id_found) Id = common::BsonValue::Utf8("");
  return delivered;
}

std::pair<std::string, bool> Op::IsDropDatabase() const {
  bson_iter_t it;
  if (IsCommand() && Data && FindLast(Data->get(), "dropDatabase", &it)) return {GetDatabase(), true};
  return {"", false};
}

std::pair<std::string, bool> Op::IsDropCollection() const {
  bson_iter_t it;
  if (IsCommand() && Data && FindLast(Data->get(), "drop", &it) && BSON_ITER_HOLDS_UTF8(&it))
    return {std::string(Utf8Of(&it)), true};
  return {"", false};
}

bool Op::IsDrop() const { return IsDropDatabase().second || IsDropCollection().second; }

std::optional<Op::Rename> Op::IsRename() const {
  bson_iter_t from, to, target;
  if (!IsCommand() || !Data || !FindLast(Data->get(), "renameCollection", &from) || !BSON_ITER_HOLDS_UTF8(&from) ||
      !FindLast(Data->get(), "to", &to) || !BSON_ITER_HOLDS_UTF8(&to))
    return std::nullopt;
  Rename rename;
  rename.from = std::string(Utf8Of(&from));
  rename.to = std::string(Utf8Of(&to));
  rename.dropped_target = FindLast(Data->get(), "dropTarget", &target) && BSON_ITER_HOLDS_BINARY(&target);
  return rename;
}

std::vector<std::string> Op::ParseNamespace() const {
  const size_t dot = Namespace.find('.');
  if (dot == std::string::npos) return {Namespace};
  return {Namespace.substr(0, dot), Namespace.substr(dot + 1)};
}

std::string Op::GetDatabase() const {
  const size_t dot = Namespace.find('.');
  return dot == std::string::npos ? Namespace : Namespace.substr(0, dot);
}

std::string Op::GetCollection() const {
  if (IsDropDatabase().second) return "";
  if (auto [collection, ok] = IsDropCollection(); ok) return collection;
  const size_t dot = Namespace.find('.');
  return dot == std::string::npos ? "" : Namespace.substr(dot + 1);
}

common::Status Op::FetchData(mongoc_client_t* client) {
  if (!IsInsert() && !IsUpdate()) return common::Status();
  // A document without an _id cannot be looked up; no stored document
  // matches it.
  if (!Id || Id->type() == BSON_TYPE_EOD) return common::Status::Error(kNotFound);
  const std::string database = GetDatabase();
  const std::string collection_name = GetCollection();
  if (database.empty() || collection_name.empty() || database.find('\0') != std::string::npos ||
      collection_name.find('\0') != std::string::npos)
    return common::Status::Error("invalid namespace \"" + Namespace + "\"");
  if (client == nullptr) return common::Status::Error("no MongoDB client");

  common::MongoCollection collection(mongoc_client_get_collection(client, database.c_str(), collection_name.c_str()));
  common::BsonDoc filter;
  common::BsonDoc opts;
  if (!bson_append_value(filter.get(), "_id", 3, Id->get()) || !BSON_APPEND_INT64(opts.get(), "limit", 1) ||
      !BSON_APPEND_BOOL(opts.get(), "singleBatch", true))
    return common::Status::Error("cannot build the query for _id");
  common::MongoCursor cursor(mongoc_collection_find_with_opts(collection.get(), filter.get(), opts.get(), nullptr));

  const bson_t* doc = nullptr;
  if (mongoc_cursor_next(cursor.get(), &doc)) {
    Data = common::BsonDoc::Copy(doc);
    return common::Status();
  }
  bson_error_t error;
  if (mongoc_cursor_error(cursor.get(), &error)) return MongoError(error);
  return common::Status::Error(kNotFound);
}

common::Status MongoError(const bson_error_t& error) {
  const bool from_server = error.domain == MONGOC_ERROR_SERVER || error.domain == MONGOC_ERROR_QUERY;
  return common::Status::Error(error.message, from_server ? static_cast<int>(error.code) : 0);
}

}  // namespace tailer
