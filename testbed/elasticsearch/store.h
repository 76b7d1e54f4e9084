// The node's data, all in memory: indexes with their settings, mapping
// types and documents, behind one mutex. Every call is atomic with respect
// to the others; a batch of writes takes the mutex once.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "testbed/elasticsearch/es_error.h"
#include "testbed/elasticsearch/id_table.h"
#include "testbed/elasticsearch/json_scan.h"
#include "testbed/elasticsearch/json_util.h"
#include "testbed/elasticsearch/mapping.h"
#include "testbed/elasticsearch/options.h"

namespace testbed::elasticsearch {

enum class VersionType { kInternal, kExternal, kExternalGte, kForce };
constexpr int64_t kMatchAnyVersion = -3;

// One index, create, update or delete, as the bulk and document APIs hand
// it over. For an update, `document` is the update body ("doc",
// "doc_as_upsert", "upsert") and `source` is unused.
struct DocumentWrite {
  enum class Kind { kIndex, kCreate, kDelete, kUpdate };
  Kind kind = Kind::kIndex;
  std::string index;
  std::string type;
  std::string id;  // empty for index and create: one is generated
  int64_t version = kMatchAnyVersion;
  VersionType version_type = VersionType::kInternal;
  std::string source;  // kept byte for byte as _source
  Json document;       // `source` parsed, unless `tape` holds it
  // An index or create whose source the scan read and found of a plain
  // shape: `document` stays null until a check needs the tree.
  JsonTape tape;
  MaybeError error;  // set beforehand: the write fails with it untouched
};

struct WriteOutcome {
  enum class Result { kCreated, kUpdated, kDeleted, kNotFound, kNoop, kFailed };
  Result result = Result::kFailed;
  int status = 500;
  int64_t version = 0;
  int64_t seq_no = 0;
  MaybeError error;
};

struct StoredHit {
  std::string index;
  std::string type;
  std::string id;
  int64_t version = 0;
  int64_t seq_no = 0;  // filled by Get
  std::string source;
  // Paths of the "attachment" fields of the document's type.
  std::vector<std::string> attachment_paths;
};

struct IndexSummary {
  std::string name;
  std::string uuid;
  int shards = 5;
  int replicas = 1;
  size_t docs = 0;
  size_t bytes = 0;
};

class Store {
 public:
  explicit Store(const Options& options);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const MappingRules& rules() const { return rules_; }

  // Applies the writes in order; outcomes[i] belongs to writes[i]. Generated
  // ids are written back into writes[i].id. Missing indexes are created as
  // the node's automatic index creation does.
  void Write(const std::vector<DocumentWrite*>& writes, std::vector<WriteOutcome>* outcomes);

  // PUT /{index} with an optional body (null: none). Unless
  // `typed_mappings`, "mappings" is one mapping, for the type _doc.
  MaybeError CreateIndex(const std::string& name, const Json& body, bool typed_mappings);
  bool IndexExists(const std::string& name);
  // Comma lists, * wildcards, _all, and -exclusions after a wildcard. A
  // missing concrete name is index_not_found_exception; a wildcard that
  // matches nothing is not an error.
  MaybeError ResolveIndices(const std::string& expression, std::vector<std::string>* names);
  MaybeError DeleteIndices(const std::string& expression);

  // PUT mapping for `type` on every index of `expression`.
  MaybeError PutMapping(const std::string& expression, const std::string& type, const Json& body);
  // {INDEX:{"mappings":{TYPE:{...}}}}; `type` empty means every type.
  // Unless `typed`: {INDEX:{"mappings":{...}}}, the index's one type unwrapped.
  MaybeError GetMapping(const std::string& expression, const std::string& type, bool typed, OrderedJson* out);
  // GET /{index}: aliases, mappings (as GetMapping writes them) and settings.
  MaybeError GetIndex(const std::string& expression, bool typed, OrderedJson* out);

  // One document; `type` "_all" finds the id in any type. *found false with
  // no error when the index exists but the document does not.
  MaybeError Get(const std::string& index, const std::string& type, const std::string& id, bool* found, StoredHit* hit);

  // Copies of every document of the indexes, in the order they were first
  // written; `type` empty means every type.
  MaybeError Documents(const std::string& expression, const std::string& type, std::vector<StoredHit>* hits);
  MaybeError Count(const std::string& expression, const std::string& type, size_t* count, int* shards);

  std::vector<IndexSummary> Summaries(const std::string& expression);
  // Shards of the indexes of `expression` (for _refresh answers).
  MaybeError Shards(const std::string& expression, int* shards);

  void Clear();

 private:
  struct StoredDocument {
    std::string source;
    int64_t version = 0;
    int64_t seq_no = 0;
    uint64_t order = 0;
  };
  struct Tombstone {
    int64_t version = 0;
    std::chrono::steady_clock::time_point at;
  };
  struct TypeState {
    TypeMapping mapping;
    IdTable<StoredDocument> docs;
  };
  struct IndexState {
    std::string uuid;
    int64_t creation_ms = 0;
    int shards = 5;
    int replicas = 1;
    OrderedJson settings = OrderedJson::object();
    std::map<std::string, TypeState> types;
    // Recent deletes by TombstoneKey(type, id). They belong to the index,
    // not to a type: a delete keeps its version even when the document's
    // type never existed, as the node's version map does.
    IdTable<Tombstone> tombstones;
    int64_t seq_no = -1;
    size_t docs = 0;
    size_t bytes = 0;
  };

  MaybeError ResolveLocked(const std::string& expression, std::vector<std::string>* names);
  // Resolves `expression` and calls visit(name, index) for each of its
  // indexes in name order, all under the lock.
  template <class Visit>
  MaybeError VisitIndices(const std::string& expression, Visit visit);
  // The "mappings" object of an index; `type` (empty or "_all" for every
  // type, else a wildcard pattern) picks the types.
  static OrderedJson MappingsJson(const IndexState& index, const std::string& type, bool typed);
  MaybeError ParseIndexBody(const std::string& name, const Json& body, bool typed_mappings, IndexState* state);
  // The type name rules; _doc is the typeless name from 7.0.
  MaybeError ValidateType(const std::string& type) const;
  // "[type]" for messages that name the document's type; empty without types.
  std::string TypeLabel(const DocumentWrite& write) const;
  IndexState NewIndexLocked();
  std::string RandomBase64Locked(size_t bytes);
  std::string GenerateIdLocked();
  void ApplyLocked(DocumentWrite* write, WriteOutcome* outcome);
  // Turns an update into the full document to index; false with
  // *outcome filled when the update ends here (error or no-op).
  bool PrepareUpdateLocked(DocumentWrite* write, const StoredDocument* existing, const std::string& uuid,
                           WriteOutcome* outcome);
  MaybeError CheckNewType(const std::string& index_name, const IndexState& index, const std::string& type);

  const Options& options_;
  MappingRules rules_;
  std::mutex mu_;
  std::map<std::string, IndexState> indexes_;
  uint64_t next_order_ = 0;
  uint32_t id_counter_ = 0;
  std::mt19937_64 random_;
};

}  // namespace testbed::elasticsearch
