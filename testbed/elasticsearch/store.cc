/*
 * Keeps the node's indexes, mappings and documents in memory, all guarded by the one mutex mu_.
 * Methods whose names end in Locked expect the caller to hold it. Writes come in batches through
 * Write, and ApplyLocked takes each item through index and type lookup, version check, mapping
 * check and storing; partial updates are first turned into whole documents by PrepareUpdateLocked.
 * Most reads resolve an index expression with ResolveLocked and copy what they need out under the
 * lock, so results stay valid after it is released. Deleted documents leave tombstones, which let
 * version numbers go on counting for a while.
 */
#include "testbed/elasticsearch/store.h"

#include <algorithm>

#include "common/base64.h"
#include "testbed/elasticsearch/names.h"

namespace testbed::elasticsearch {
namespace {

// Document ids and index uuids: URL-safe base64 without padding.
std::string UrlBase64(const unsigned char* data, size_t size) {
  return common::Base64Encode(std::string_view(reinterpret_cast<const char*>(data), size),
                              {.alphabet = common::Base64Alphabet::kUrl, .padded = false});
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// `type_label` is "[type]", or empty where messages name no type.
EsError VersionConflict(const std::string& type_label, const std::string& id, const std::string& what,
                        const std::string& index, const std::string& uuid) {
  EsError e =
      MakeError(409, "version_conflict_engine_exception", type_label + "[" + id + "]: version conflict, " + what);
  e.extra["index_uuid"] = uuid;
  e.extra["shard"] = "2";
  e.extra["index"] = index;
  return e;
}

// Looks for the key bare, then inside an "index" object, then as "index.<key>"; the first place
// found wins. An absent key is a success that leaves *out alone, so the caller's default stands.
// False means that a value was there but could not be used.
bool ReadSettingInt(const Json& settings, const char* key, int* out) {
  const Json* value = nullptr;
  if (settings.contains(key)) {
    value = &settings[key];
  } else if (settings.contains("index") && settings["index"].is_object() && settings["index"].contains(key)) {
    value = &settings["index"][key];
  } else {
    std::string dotted = std::string("index.") + key;
    if (settings.contains(dotted)) value = &settings[dotted];
  }
  if (!value) return true;
  if (value->is_number_integer()) {
    *out = value->get<int>();
    return *out >= 0 && *out <= 1024;
  }
  if (value->is_string()) {
    const std::string& s = value->get_ref<const std::string&>();
    // Digits only, so a sign, a blank or "1.0" is refused, and at most four of them, which keeps
    // std::stoi from overflowing.
    if (s.empty() || s.size() > 4 || s.find_first_not_of("0123456789") != std::string::npos) return false;
    *out = std::stoi(s);
    return true;
  }
  return false;
}

// Empty or "_all" selects every type, else `type` is a wildcard pattern.
bool SelectsType(const std::string& type, const std::string& type_name) {
  return type.empty() || type == "_all" || WildcardMatch(type, type_name);
}

}  // namespace

Store::Store(const Options& options) : options_(options), random_(std::random_device{}()) {
  rules_.version = options.version;
  rules_.mapper_attachments = options.plugins.count("mapper-attachments") > 0;
}

// random_ is shared state, hence the lock. Each byte takes the low eight bits of a draw of its
// own.
std::string Store::RandomBase64Locked(size_t bytes) {
  std::vector<unsigned char> data(bytes);
  for (auto& b : data) b = static_cast<unsigned char>(random_());
  return UrlBase64(data.data(), data.size());
}

std::string Store::GenerateIdLocked() {
  // Time, a sequence number and random bits: 15 bytes, 20 characters.
  unsigned char data[15];
  uint64_t ms = static_cast<uint64_t>(NowMs());
  uint32_t seq = ++id_counter_;
  // Six bytes of milliseconds, highest first: the shifts run 40, 32, ... 0. The low 24 bits of the
  // sequence number follow in the same order, so 0x010203 gives 01 02 03, and then six bytes of
  // one random draw. At six bits a character, the 120 bits fill 20 characters exactly.
  for (int i = 0; i < 6; ++i) data[i] = static_cast<unsigned char>(ms >> (8 * (5 - i)));
  data[6] = static_cast<unsigned char>(seq >> 16);
  data[7] = static_cast<unsigned char>(seq >> 8);
  data[8] = static_cast<unsigned char>(seq);
  uint64_t r = random_();
  for (int i = 9; i < 15; ++i) data[i] = static_cast<unsigned char>(r >> (8 * (i - 9)));
  return UrlBase64(data, sizeof data);
}

MaybeError Store::ValidateType(const std::string& type) const {
  // From 7.0 _doc is accepted without asking ValidateTypeName; in earlier versions it goes through
  // the same check as other names.
  if (type == "_doc" && rules_.version.SevenOrLater()) return std::nullopt;
  return ValidateTypeName(type);
}

std::string Store::TypeLabel(const DocumentWrite& write) const {
  return rules_.version.Typeless() ? "" : "[" + write.type + "]";
}

Store::IndexState Store::NewIndexLocked() {
  IndexState state;
  // 16 bytes are 128 bits, which unpadded base64 writes as 22 characters, so the cut drops
  // nothing.
  state.uuid = RandomBase64Locked(16).substr(0, 22);
  state.creation_ms = NowMs();
  // 7.0 made one primary shard the default.
  if (rules_.version.SevenOrLater()) state.shards = 1;
  return state;
}

// Checks only and changes nothing; the caller adds the type afterwards. From 6.0 an index that
// already has a type accepts that one alone: adding b to an index with a is refused with the list
// [a, b]. An index with no types yet accepts its first.
MaybeError Store::CheckNewType(const std::string& index_name, const IndexState& index, const std::string& type) {
  MaybeError e = ValidateType(type);
  if (e) return e;
  if (rules_.version.SixOrLater() && !index.types.empty() && !index.types.count(type)) {
    std::vector<std::string> names;
    for (const auto& entry : index.types) names.push_back(entry.first);
    names.push_back(type);
    std::string list;
    for (size_t i = 0; i < names.size(); ++i) list += (i ? ", " : "") + names[i];
    return IllegalArgument("Rejecting mapping update to [" + index_name +
                           "] as the final mapping would have more than 1 type: [" + list + "]");
  }
  return std::nullopt;
}

// Fills *state as it reads, so after an error it may be half done and the caller has to throw it
// away. A null body keeps the defaults that NewIndexLocked set.
MaybeError Store::ParseIndexBody(const std::string& name, const Json& body, bool typed_mappings, IndexState* state) {
  if (body.is_null()) return std::nullopt;
  if (!body.is_object()) return ParseException("Failed to derive xcontent");
  Json settings = Json::object();
  for (auto it = body.begin(); it != body.end(); ++it) {
    const std::string& key = it.key();
    if (key == "settings") {
      if (!it.value().is_object()) return ParseException("key [settings] must be an object");
      settings = it.value();
    } else if (key == "mappings") {
      if (!it.value().is_object()) return ParseException("key [mappings] must be an object");
      // Points into `body` rather than copying the mappings. With typed mappings each key is a
      // type name; otherwise the whole object is the mapping of _doc.
      std::vector<std::pair<std::string, const Json*>> by_type;
      const Json& mappings = it.value();
      if (typed_mappings) {
        for (auto m = mappings.begin(); m != mappings.end(); ++m) by_type.emplace_back(m.key(), &m.value());
      } else if (mappings.size() == 1 && mappings.contains("_doc") && mappings["_doc"].is_object()) {
        // 8.x takes the _doc wrapper as a leftover of types; 7.x insists on
        // include_type_name for it.
        if (!rules_.version.Typeless()) {
          return IllegalArgument(
              "The mapping definition cannot be nested under a type [_doc] unless include_type_name is set to true.");
        }
        by_type.emplace_back("_doc", &mappings["_doc"]);
      } else if (!mappings.empty()) {
        // An empty object registers no type, so the first write to the index may still bring its
        // own.
        by_type.emplace_back("_doc", &mappings);
      }
      for (const auto& [type_name, mapping_body] : by_type) {
        // Checked against the state built so far, so from 6.0 a second type within the same body
        // is refused as well.
        MaybeError e = CheckNewType(name, *state, type_name);
        if (e) return e;
        TypeMapping mapping;
        e = ParseTypeMapping(*mapping_body, rules_, &mapping);
        if (e) {
          // Only parsing errors get the outer message naming the type, with the original as
          // caused_by; other errors pass through unchanged.
          if (e->type == "mapper_parsing_exception") {
            EsError wrapped = MapperParsing("Failed to parse mapping [" + type_name + "]: " + e->reason);
            wrapped.caused_by = e->ToJson();
            return wrapped;
          }
          return e;
        }
        state->types[type_name].mapping = std::move(mapping);
      }
    } else if (key == "aliases") {
      // Accepted; aliases are not modelled.
    } else if (rules_.version.SixOrLater()) {
      return ParseException("unknown key [" + key + "] for create index");
    } else {
      // Before 6.0 other keys are read as settings.
      settings[key] = it.value();
    }
  }
  // Read after the loop, when settings from every accepted key have been gathered. An index needs
  // at least one shard, while zero replicas are fine.
  if (!ReadSettingInt(settings, "number_of_shards", &state->shards) || state->shards < 1) {
    return IllegalArgument("Failed to parse value for setting [index.number_of_shards]");
  }
  if (!ReadSettingInt(settings, "number_of_replicas", &state->replicas)) {
    return IllegalArgument("Failed to parse value for setting [index.number_of_replicas]");
  }
  // Json and OrderedJson are different types, so the value crosses over as text. The false
  // argument makes parse return a discarded value instead of throwing.
  state->settings = OrderedJson::parse(Dump(settings), nullptr, false);
  return std::nullopt;
}

MaybeError Store::CreateIndex(const std::string& name, const Json& body, bool typed_mappings) {
  MaybeError e = ValidateIndexName(name);
  if (e) return e;
  std::lock_guard<std::mutex> lock(mu_);
  auto existing = indexes_.find(name);
  if (existing != indexes_.end()) return IndexAlreadyExists(name, existing->second.uuid, rules_.version.major);
  IndexState state = NewIndexLocked();
  // The state is built aside and put into the map only when the whole body was accepted, so a bad
  // body leaves no index behind. The name is looked up first: for an existing index the answer is
  // "already exists", whatever the body holds.
  e = ParseIndexBody(name, body, typed_mappings, &state);
  if (e) return e;
  indexes_.emplace(name, std::move(state));
  return std::nullopt;
}

bool Store::IndexExists(const std::string& name) {
  std::lock_guard<std::mutex> lock(mu_);
  return indexes_.count(name) > 0;
}

// Turns an expression into sorted, distinct index names. Parts are handled from left to right:
// with indexes a1, ab1 and b1, "a*,-ab*" collects a1 and ab1, then drops ab1. An empty expression
// means every index. On an error *names may be partly filled.
MaybeError Store::ResolveLocked(const std::string& expression, std::vector<std::string>* names) {
  names->clear();
  std::vector<std::string> parts = SplitCommas(expression);
  if (parts.empty() || (parts.size() == 1 && (parts[0] == "_all" || parts[0] == "*"))) {
    for (const auto& entry : indexes_) names->push_back(entry.first);
    return std::nullopt;
  }
  bool seen_wildcard = false;
  for (const std::string& part : parts) {
    // A leading minus excludes only after a wildcard or _all has been seen, and only from the
    // names collected so far. Before that the part is read as an ordinary name or pattern.
    if (part[0] == '-' && seen_wildcard) {
      std::string pattern = part.substr(1);
      names->erase(
          std::remove_if(names->begin(), names->end(), [&](const std::string& n) { return WildcardMatch(pattern, n); }),
          names->end());
      continue;
    }
    if (part == "_all") {
      for (const auto& entry : indexes_) names->push_back(entry.first);
      seen_wildcard = true;
      continue;
    }
    if (HasWildcard(part)) {
      seen_wildcard = true;
      for (const auto& entry : indexes_) {
        if (WildcardMatch(part, entry.first)) names->push_back(entry.first);
      }
      continue;
    }
    // A plain name must exist, whereas a pattern that matches nothing just adds nothing.
    if (!indexes_.count(part)) return IndexNotFound(part);
    names->push_back(part);
  }
  // Overlapping parts such as "a*,a1" find the same index twice; std::unique drops neighbours
  // only, so the sort has to come first.
  std::sort(names->begin(), names->end());
  names->erase(std::unique(names->begin(), names->end()), names->end());
  return std::nullopt;
}

// Calls visit(name, index) for each resolved index with mu_ held throughout. The visitor must not
// call a Store method that takes the lock, since std::mutex is not recursive. An expression that
// fails to resolve returns its error before any visit.
template <class Visit>
MaybeError Store::VisitIndices(const std::string& expression, Visit visit) {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> names;
  MaybeError e = ResolveLocked(expression, &names);
  if (e) return e;
  for (const auto& name : names) visit(name, indexes_[name]);
  return std::nullopt;
}

OrderedJson Store::MappingsJson(const IndexState& index, const std::string& type, bool typed) {
  // One type at most from 7.0: typeless answers show its mapping unwrapped.
  if (!typed)
    return index.types.empty() ? OrderedJson::object() : TypeMappingToJson(index.types.begin()->second.mapping);
  OrderedJson mappings = OrderedJson::object();
  for (const auto& [type_name, state] : index.types) {
    if (SelectsType(type, type_name)) mappings[type_name] = TypeMappingToJson(state.mapping);
  }
  return mappings;
}

MaybeError Store::ResolveIndices(const std::string& expression, std::vector<std::string>* names) {
  std::lock_guard<std::mutex> lock(mu_);
  return ResolveLocked(expression, names);
}

MaybeError Store::DeleteIndices(const std::string& expression) {
  // Freed once the lock is let go: dropping a large index takes a while,
  // and writes to the other indexes need not wait for it.
  std::vector<decltype(indexes_)::node_type> dropped;
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> names;
  MaybeError e = ResolveLocked(expression, &names);
  if (e) return e;
  // extract unhooks the map node without copying or freeing the index; `dropped`, declared before
  // the lock, frees it after the unlock.
  for (const auto& name : names) dropped.push_back(indexes_.extract(name));
  return std::nullopt;
}

// Applies to all the named indexes or to none: types are checked first, then the update is merged
// into copies, and only when every merge has succeeded are the copies moved in.
MaybeError Store::PutMapping(const std::string& expression, const std::string& type, const Json& raw_body) {
  if (!raw_body.is_object())
    return MapperParsing("Root mapping definition has unsupported parameters: " + Dump(raw_body));
  // The body may carry the type name around the mapping.
  const Json* body = &raw_body;
  // For type t, {"t":{"properties":{}}} is unwrapped to the inner object. A body with a second key
  // beside t is taken as the mapping itself.
  if (raw_body.size() == 1 && raw_body.contains(type) && raw_body[type].is_object()) body = &raw_body[type];
  TypeMapping update;
  MaybeError e = ParseTypeMapping(*body, rules_, &update);
  if (e) return e;
  e = ValidateType(type);
  if (e) return e;
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> names;
  e = ResolveLocked(expression, &names);
  if (e) return e;
  // A pattern that matches no index resolves without error, so the empty result is refused here.
  if (names.empty()) return IndexNotFound(expression);
  for (const auto& name : names) {
    IndexState& index = indexes_[name];
    if (!index.types.count(type)) {
      e = CheckNewType(name, index, type);
      if (e) return e;
    }
  }
  // Check every index before changing any.
  std::vector<TypeMapping> merged;
  for (const auto& name : names) {
    IndexState& index = indexes_[name];
    auto found = index.types.find(type);
    TypeMapping current = found == index.types.end() ? TypeMapping() : found->second.mapping;
    e = MergeTypeMapping(update, &current);
    if (e) return e;
    merged.push_back(std::move(current));
  }
  // Can no longer fail on a check. The subscript also creates the type in indexes that did not
  // have it.
  for (size_t i = 0; i < names.size(); ++i) indexes_[names[i]].types[type].mapping = std::move(merged[i]);
  return std::nullopt;
}

MaybeError Store::GetMapping(const std::string& expression, const std::string& type, bool typed, OrderedJson* out) {
  *out = OrderedJson::object();
  return VisitIndices(expression, [&](const std::string& name, const IndexState& index) {
    OrderedJson mappings = MappingsJson(index, type, typed);
    // When a type was asked for, indexes without it are left out of the answer; with no type given
    // they appear with empty mappings.
    if (!type.empty() && mappings.empty()) return;
    (*out)[name] = {{"mappings", mappings}};
  });
}

MaybeError Store::GetIndex(const std::string& expression, bool typed, OrderedJson* out) {
  *out = OrderedJson::object();
  return VisitIndices(expression, [&](const std::string& name, const IndexState& index) {
    OrderedJson settings = OrderedJson::object();
    settings["creation_date"] = std::to_string(index.creation_ms);
    settings["number_of_shards"] = std::to_string(index.shards);
    settings["number_of_replicas"] = std::to_string(index.replicas);
    settings["uuid"] = index.uuid;
    // Two decimal digits each for minor, patch and a closing 99: 5.6.16 gives 5000000 + 60000 +
    // 1600 + 99 = 5061699. OpenSearch reports by its API level, so 7.10.2 gives 7100299.
    settings["version"] = {{"created", std::to_string(rules_.version.major * 1000000 + rules_.version.minor * 10000 +
                                                      rules_.version.patch * 100 + 99)}};
    settings["provided_name"] = name;
    OrderedJson entry = OrderedJson::object();
    entry["aliases"] = OrderedJson::object();
    entry["mappings"] = MappingsJson(index, "", typed);
    entry["settings"] = {{"index", settings}};
    (*out)[name] = std::move(entry);
  });
}

namespace {

// Type and id as one key, joined by a NUL byte.
std::string TombstoneKey(const std::string& type, const std::string& id) {
  std::string key = type;
  key.push_back('\0');
  key += id;
  return key;
}

}  // namespace

// Holds the lock for the whole batch, so other threads see none of it or all of it. Items are
// applied in order, and a later one sees what an earlier one did. outcomes[i] belongs to
// writes[i], and a failed item does not stop the rest.
void Store::Write(const std::vector<DocumentWrite*>& writes, std::vector<WriteOutcome>* outcomes) {
  outcomes->assign(writes.size(), WriteOutcome());
  std::lock_guard<std::mutex> lock(mu_);
  for (size_t i = 0; i < writes.size(); ++i) ApplyLocked(writes[i], &(*outcomes)[i]);
}

// Applies one item and always fills *out. The order matters: versions are settled before the
// mapping check, and the document is stored only after both have passed. On success the source is
// moved out of *w, so the caller cannot read it there afterwards.
void Store::ApplyLocked(DocumentWrite* w, WriteOutcome* out) {
  auto fail = [&](EsError e) {
    out->result = WriteOutcome::Result::kFailed;
    out->status = e.status;
    out->error = std::move(e);
  };
  bool is_delete = w->kind == DocumentWrite::Kind::kDelete;
  // The node names an item before anything can fail it.
  if (w->id.empty() && !is_delete) w->id = GenerateIdLocked();
  if (w->error) return fail(*w->error);
  auto index_it = indexes_.find(w->index);
  if (index_it == indexes_.end()) {
    MaybeError e = ValidateIndexName(w->index);
    if (e) return fail(*e);
    // 6.x no longer creates an index just to delete from it.
    if (is_delete && rules_.version.SixOrLater() && w->version_type == VersionType::kInternal) {
      return fail(IndexNotFound(w->index));
    }
    // Reached by writes, by deletes before 6.0 and by deletes with a version type other than
    // internal. The new index stays even when a later check fails the item.
    index_it = indexes_.emplace(w->index, NewIndexLocked()).first;
  }
  IndexState& index = index_it->second;

  auto type_it = index.types.find(w->type);
  // A type seen for the first time is built here and joins the index only after its document has
  // passed the mapping check, so a refused document leaves no type behind. For a delete `type`
  // stays null and none is made.
  TypeState fresh;
  TypeState* type = type_it == index.types.end() ? nullptr : &type_it->second;
  if (!type && !is_delete) {
    MaybeError e = CheckNewType(w->index, index, w->type);
    if (e) return fail(*e);
    type = &fresh;
  }

  StoredDocument* existing = nullptr;
  int64_t current = -1;  // the node's "not found"
  if (type) {
    existing = type->docs.Find(w->id);
    if (existing) current = existing->version;
  }
  // A recent delete still counts for versions. Most indexes never see
  // one, and then no key is made.
  int64_t tombstone = -1;
  // A delete needs the key to record its tombstone, other writes only when there is a tombstone to
  // look up or clear.
  const std::string tombstone_key =
      is_delete || !index.tombstones.empty() ? TombstoneKey(w->type, w->id) : std::string();
  if (!existing && !index.tombstones.empty()) {
    if (const Tombstone* t = index.tombstones.Find(tombstone_key)) {
      // Expired tombstones are dropped when a write looks them up. With gc_deletes at 60 s, a
      // delete made 61 s ago no longer counts.
      if (std::chrono::steady_clock::now() - t->at < options_.gc_deletes) {
        tombstone = t->version;
      } else {
        index.tombstones.Erase(tombstone_key);
      }
    }
  }
  if (w->kind == DocumentWrite::Kind::kUpdate) {
    // An update's version is compared here with the stored one, which is -1 for a missing
    // document. It is then reset, so that the switch below does not test it a second time.
    if (w->version != kMatchAnyVersion && w->version != current) {
      return fail(VersionConflict(TypeLabel(*w), w->id,
                                  "current version [" + std::to_string(current) +
                                      "] is different than the one provided [" + std::to_string(w->version) + "]",
                                  w->index, index.uuid));
    }
    // False means that *out is already complete, either as a failure or as an update that changes
    // nothing.
    if (!PrepareUpdateLocked(w, existing, index.uuid, out)) return;
    w->version = kMatchAnyVersion;
  }
  // The live version if there is one, else that of a recent delete, else -1.
  int64_t compare = existing ? current : tombstone;
  int64_t next_version;
  switch (w->version_type) {
    case VersionType::kInternal:
      if (w->kind == DocumentWrite::Kind::kCreate && existing) {
        return fail(VersionConflict(TypeLabel(*w), w->id,
                                    "document already exists (current version [" + std::to_string(current) + "])",
                                    w->index, index.uuid));
      }
      // Compares with the live document only: after a delete, naming the old version conflicts
      // even while the tombstone is remembered.
      if (w->version != kMatchAnyVersion && w->version != current) {
        return fail(VersionConflict(TypeLabel(*w), w->id,
                                    "current version [" + std::to_string(current) +
                                        "] is different than the one provided [" + std::to_string(w->version) + "]",
                                    w->index, index.uuid));
      }
      // Numbering goes on across a delete: a document at version 3 leaves a tombstone with 4, and
      // indexing it again gives 5. With neither document nor tombstone it starts at 1.
      next_version = compare < 0 ? 1 : compare + 1;
      break;
    case VersionType::kExternal:
      // The provided number must be greater: against 5, a 5 conflicts and a 6 is stored as 6.
      // External-gte below differs only in accepting the 5. Both also compare with a recent
      // delete.
      if (compare >= 0 && w->version <= compare) {
        return fail(VersionConflict(TypeLabel(*w), w->id,
                                    "current version [" + std::to_string(compare) +
                                        "] is higher or equal to the one provided [" + std::to_string(w->version) + "]",
                                    w->index, index.uuid));
      }
      next_version = w->version;
      break;
    case VersionType::kExternalGte:
      if (compare >= 0 && w->version < compare) {
        return fail(VersionConflict(TypeLabel(*w), w->id,
                                    "current version [" + std::to_string(compare) +
                                        "] is higher than the one provided [" + std::to_string(w->version) + "]",
                                    w->index, index.uuid));
      }
      next_version = w->version;
      break;
    case VersionType::kForce:
    default: next_version = w->version; break;
  }

  if (is_delete) {
    if (type && existing) {
      // `existing` points into docs, so its size is taken before Erase.
      index.bytes -= existing->source.size();
      type->docs.Erase(w->id);
      --index.docs;
      out->result = WriteOutcome::Result::kDeleted;
      out->status = 200;
    } else {
      out->result = WriteOutcome::Result::kNotFound;
      out->status = 404;
    }
    // Recorded even when nothing was found. Deleting a missing id twice with internal versions
    // therefore gives versions 1 and 2, and each delete takes a sequence number.
    index.tombstones[tombstone_key] = {next_version, std::chrono::steady_clock::now()};
    out->version = next_version;
    out->seq_no = ++index.seq_no;
    return;
  }

  // A scanned source that fits the mapping as it stands needs no tree. Otherwise the tree is built
  // from the source, unless the tape is empty and w->document already holds it, and MapDocument
  // decides, adding new fields or refusing.
  if (w->tape.empty() || !FitsMapping(w->tape, w->source, rules_, type->mapping)) {
    if (!w->tape.empty()) {
      // The scan accepted the source, so the parser does too.
      ParseJson(w->source, &w->document, nullptr);
      w->tape.Clear();
    }
    bool changed = false;
    MaybeError e = MapDocument(w->document, rules_, w->type, &type->mapping, &changed);
    // Nothing has been stored or counted for the document yet, so failing here needs no undoing.
    if (e) return fail(*e);
  }
  if (type == &fresh) {
    // `fresh` has been moved from, so `type` must now point at the entry inside the index.
    type = &index.types.emplace(w->type, std::move(fresh)).first->second;
    existing = nullptr;
  }
  // The live document carries the version from here on.
  if (!index.tombstones.empty()) index.tombstones.Erase(tombstone_key);
  if (existing) {
    index.bytes -= existing->source.size();
    // Both sizes are read before the move empties w->source; index.bytes stays the sum of the
    // stored source lengths.
    index.bytes += w->source.size();
    existing->source = std::move(w->source);
    existing->version = next_version;
    existing->seq_no = index.seq_no + 1;
    out->result = WriteOutcome::Result::kUpdated;
    out->status = 200;
  } else {
    StoredDocument doc;
    doc.source = std::move(w->source);
    doc.version = next_version;
    doc.seq_no = index.seq_no + 1;
    // Given once, when the document is created, and kept by later overwrites. Documents sorts by
    // it, so an updated document keeps its place, while one deleted and indexed again goes to the
    // end.
    doc.order = next_order_++;
    index.bytes += doc.source.size();
    type->docs.Insert(w->id, std::move(doc));
    ++index.docs;
    out->result = WriteOutcome::Result::kCreated;
    out->status = 201;
  }
  out->version = next_version;
  // Makes good the seq_no + 1 stored with the document above; the two must stay in step.
  out->seq_no = ++index.seq_no;
}

namespace {

// Goes deeper only where both sides hold an object: {"a":{"x":1}} patched with {"a":{"y":2}} keeps
// x and adds y. Any other value replaces the old one whole, arrays included, and a null is stored
// as null rather than removing the field.
void MergeInto(OrderedJson* target, const OrderedJson& patch) {
  for (auto it = patch.begin(); it != patch.end(); ++it) {
    auto found = target->find(it.key());
    if (found != target->end() && found->is_object() && it.value().is_object()) {
      MergeInto(&*found, it.value());
    } else {
      (*target)[it.key()] = it.value();
    }
  }
}

}  // namespace

// Turns an update request into the full document to store. True means w->source and w->document
// now hold it and ApplyLocked goes on as for a plain write; false means *out has the final
// outcome.
bool Store::PrepareUpdateLocked(DocumentWrite* w, const StoredDocument* existing, const std::string& uuid,
                                WriteOutcome* out) {
  auto fail = [&](EsError e) {
    out->result = WriteOutcome::Result::kFailed;
    out->status = e.status;
    out->error = std::move(e);
    return false;
  };
  const Json& body = w->document;
  if (!body.is_object()) return fail(ParseException("Failed to derive xcontent"));
  if (body.contains("script")) return fail(IllegalArgument("scripted updates are not supported by this node"));
  auto doc = body.find("doc");
  if (doc != body.end() && !doc->is_object()) return fail(ParseException("Failed to derive xcontent"));
  bool doc_as_upsert =
      body.contains("doc_as_upsert") && body["doc_as_upsert"].is_boolean() && body["doc_as_upsert"].get<bool>();
  OrderedJson result;
  if (existing) {
    if (doc == body.end()) {
      return fail(ValidationFailed({"script or doc is missing"}));
    }
    std::string ignored;
    // A stored source that does not parse to an object is treated as an empty one, so the patch
    // alone becomes the document.
    if (!ParseJson(existing->source, &result, &ignored) || !result.is_object()) result = OrderedJson::object();
    OrderedJson before = result;
    MergeInto(&result, OrderedJson::parse(Dump(*doc), nullptr, false));
    // On unless the request holds a literal false; a value that is not a boolean counts as absent.
    bool detect_noop =
        !body.contains("detect_noop") || !body["detect_noop"].is_boolean() || body["detect_noop"].get<bool>();
    // The stored version is reported and nothing is written, so neither the version nor the
    // sequence number moves.
    if (detect_noop && result == before) {
      out->result = WriteOutcome::Result::kNoop;
      out->status = 200;
      out->version = existing->version;
      return false;
    }
  } else if (doc_as_upsert && doc != body.end()) {
    // With no stored document, doc_as_upsert takes precedence over "upsert"; with neither, the
    // update fails with 404.
    result = OrderedJson::parse(Dump(*doc), nullptr, false);
  } else if (body.contains("upsert") && body["upsert"].is_object()) {
    result = OrderedJson::parse(Dump(body["upsert"]), nullptr, false);
  } else {
    EsError e = MakeError(404, "document_missing_exception", TypeLabel(*w) + "[" + w->id + "]: document missing");
    e.extra["index_uuid"] = uuid;
    e.extra["shard"] = "2";
    e.extra["index"] = w->index;
    return fail(e);
  }
  w->source = Dump(result);
  // `body` and `doc` refer into w->document, so they must not be used after this assignment.
  w->document = Json::parse(w->source, nullptr, false);
  // The merged result is checked, not just the request, since it is what will be stored.
  MaybeError shape = CheckDocumentShape(w->document, rules_);
  if (shape) return fail(*shape);
  return true;
}

// A missing index is an error, but a missing document is not: it returns no error with *found
// false and *hit untouched. The index name is taken literally, without wildcards. Type "_all"
// takes the first type that holds the id.
MaybeError Store::Get(const std::string& index_name, const std::string& type, const std::string& id, bool* found,
                      StoredHit* hit) {
  *found = false;
  std::lock_guard<std::mutex> lock(mu_);
  auto index = indexes_.find(index_name);
  if (index == indexes_.end()) return IndexNotFound(index_name);
  for (const auto& [type_name, state] : index->second.types) {
    if (type != "_all" && type != type_name) continue;
    const StoredDocument* doc = state.docs.Find(id);
    if (!doc) continue;
    *found = true;
    hit->index = index_name;
    hit->type = type_name;
    hit->id = id;
    hit->version = doc->version;
    hit->seq_no = doc->seq_no;
    hit->source = doc->source;
    return std::nullopt;
  }
  return std::nullopt;
}

// Copies every matching document under the lock, then sorts by creation order after releasing it.
// The order counter spans all indexes, so hits from several of them interleave as they were
// created. On an error *hits is left alone.
MaybeError Store::Documents(const std::string& expression, const std::string& type, std::vector<StoredHit>* hits) {
  std::vector<std::pair<uint64_t, StoredHit>> ordered;
  MaybeError e = VisitIndices(expression, [&](const std::string& name, const IndexState& index) {
    for (const auto& [type_name, state] : index.types) {
      if (!SelectsType(type, type_name)) continue;
      // Worked out once per type, as its documents share one mapping.
      std::vector<std::string> attachments = AttachmentFieldPaths(state.mapping);
      for (const auto& entry : state.docs.entries()) {
        StoredHit hit;
        hit.index = name;
        hit.type = type_name;
        hit.id = entry.key.view();
        hit.version = entry.value.version;
        hit.source = entry.value.source;
        hit.attachment_paths = attachments;
        ordered.emplace_back(entry.value.order, std::move(hit));
      }
    }
  });
  if (e) return e;
  std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  hits->clear();
  for (auto& entry : ordered) hits->push_back(std::move(entry.second));
  return std::nullopt;
}

MaybeError Store::Count(const std::string& expression, const std::string& type, size_t* count, int* shards) {
  *count = 0;
  *shards = 0;
  return VisitIndices(expression, [&](const std::string&, const IndexState& index) {
    *shards += index.shards;
    // index.docs already counts all types together; a type pattern has to add up the matching
    // types. Either way *shards covers every resolved index, even one without the type.
    if (type.empty() || type == "_all") {
      *count += index.docs;
      return;
    }
    for (const auto& [type_name, state] : index.types) {
      if (WildcardMatch(type, type_name)) *count += state.docs.size();
    }
  });
}

// The error is not passed on: an expression that fails to resolve visits no index and gives an
// empty list.
std::vector<IndexSummary> Store::Summaries(const std::string& expression) {
  std::vector<IndexSummary> out;
  VisitIndices(expression, [&](const std::string& name, const IndexState& index) {
    IndexSummary s;
    s.name = name;
    s.uuid = index.uuid;
    s.shards = index.shards;
    s.replicas = index.replicas;
    s.docs = index.docs;
    s.bytes = index.bytes;
    out.push_back(s);
  });
  return out;
}

// Adds up primary shards only; replicas are not counted.
MaybeError Store::Shards(const std::string& expression, int* shards) {
  *shards = 0;
  return VisitIndices(expression, [&](const std::string&, const IndexState& index) { *shards += index.shards; });
}

void Store::Clear() {
  decltype(indexes_) dropped;  // freed after the lock, as in DeleteIndices
  std::lock_guard<std::mutex> lock(mu_);
  // Only the indexes go. id_counter_ and next_order_ carry on from where they were.
  dropped.swap(indexes_);
}

}  // namespace testbed::elasticsearch
