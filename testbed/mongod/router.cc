/*
 * Decides which shards a filter concerns and carries cluster time between clients and shards.
 * Create connects to the configured shards and cuts the signed 64-bit hash space into the initial
 * chunk map. Run learns the client's time, has Execute do the work and stamps the reply. Targets
 * hashes the _id values of a filter and looks up their owners in the namespace's chunks under mu_.
 * The cluster time is an atomic outside that lock: Begin adds it to shard commands, and Finish
 * learns from the answers.
 */
#include "testbed/mongod/router.h"

#include <openssl/evp.h>

#include <cstring>
#include <limits>

#include "testbed/mongod/bson_util.h"

namespace testbed::mongod {

namespace {

// Packs seconds into the high half and the ordinal into the low half, so plain integer comparison
// gives timestamp order: (5, 2) becomes 5 * 2^32 + 2 = 21474836482. A missing field or another
// type reads as 0, which never raises the clock in Learn.
uint64_t ReadTimestampField(const bson_t* doc, const char* path) {
  bson_iter_t it;
  if (!bson_iter_init(&it, doc)) return 0;
  bson_iter_t found;
  if (!bson_iter_find_descendant(&it, path, &found) || !BSON_ITER_HOLDS_TIMESTAMP(&found)) return 0;
  uint32_t t, i;
  bson_iter_timestamp(&found, &t, &i);
  return (uint64_t(t) << 32) | i;
}

}  // namespace

// Borrows `md5`, so a hasher must not outlive the router that fetched it.
Router::KeyHasher::KeyHasher(const EVP_MD* md5) : md5_(md5), ctx_(EVP_MD_CTX_new()) {}

int64_t Router::KeyHasher::operator()(const std::string& id_key) {
  unsigned char digest[EVP_MAX_MD_SIZE] = {};
  unsigned int len = 0;
  // A failed digest leaves zeros: every such value lands in one chunk,
  // which only unbalances the split.
  if (ctx_ && EVP_DigestInit_ex2(ctx_.get(), md5_, nullptr) == 1 &&
      EVP_DigestUpdate(ctx_.get(), id_key.data(), id_key.size()) == 1)
    (void)EVP_DigestFinal_ex(ctx_.get(), digest, &len);
  // Byte 7 goes in first and ends up highest, which makes the result little-endian on any host: a
  // digest starting 2A 01 followed by six zero bytes gives 0x012A = 298.
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | digest[i];
  return static_cast<int64_t>(v);
}

std::unique_ptr<Router> Router::Create(const Options& options, std::string* error) {
  std::unique_ptr<Router> router(new Router());
  router->md5_.reset(EVP_MD_fetch(nullptr, "MD5", nullptr));
  if (!router->md5_) {
    *error = "cannot load the MD5 digest of the hashed shard key";
    return nullptr;
  }
  router->options_ = options;
  size_t start = 0;
  const std::string& list = options.shards;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    // A URL may hold commas between hosts: the next entry starts at the
    // next comma followed by "id=".
    while (comma != std::string::npos) {
      size_t eq = list.find('=', comma + 1);
      size_t scheme = list.find("mongodb://", comma + 1);
      if (eq != std::string::npos && (scheme == std::string::npos || eq < scheme)) break;
      comma = list.find(',', comma + 1);
    }
    std::string item = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    size_t eq = item.find('=');
    // An empty list also ends here, as one empty item, so the split below never divides by zero
    // shards.
    if (eq == std::string::npos || eq == 0) {
      *error = "bad --shards entry \"" + item + "\": want ID=mongodb://host:port/?replicaSet=NAME";
      return nullptr;
    }
    auto shard = std::make_unique<Shard>();
    if (Status s = router->Connect(item.substr(0, eq), item.substr(eq + 1), shard.get()); !s.ok()) {
      *error = s.message();
      return nullptr;
    }
    router->shards_.push_back(std::move(shard));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  // The initial split: equal ranges of the hash space, one per shard.
  const size_t n = router->shards_.size();
  // Adding 2^63 modulo 2^64 turns an unsigned offset into its place in signed order. With four
  // shards the lower bounds fall at or next to -2^63, -2^62, 0 and 2^62. The first is set to the
  // exact minimum because Owner needs a bound at or below every hash.
  const long double width = (long double)std::numeric_limits<uint64_t>::max() / n;
  for (size_t i = 0; i < n; ++i) {
    int64_t lower = i == 0 ? std::numeric_limits<int64_t>::min()
                           : static_cast<int64_t>(static_cast<uint64_t>(width * i) + (uint64_t(1) << 63));
    router->initial_[lower] = router->shards_[i]->id;
  }
  return router;
}

// Fills `out` from the shard's hello answer but does not list it; the caller adds it to shards_ on
// success.
Status Router::Connect(const std::string& id, const std::string& url, Shard* out) {
  std::string host;
  int port = 0;
  if (!ParseShardUrl(url, &host, &port)) return Status(kBadValue, "bad shard URL \"" + url + "\" for shard " + id);
  out->id = id;
  out->link = std::make_unique<ShardLink>(host, port);
  common::BsonDoc hello, reply;
  bson_append_int32(hello.get(), "hello", 5, 1);
  if (Status s = out->link->Run("admin", hello.get(), &reply); !s.ok())
    return Status(s.code(), "shard " + id + ": " + s.message());
  bson_iter_t it;
  std::string_view set;
  if (!bson_iter_init_find(&it, reply.get(), "setName") || !ReadString(&it, &set))
    return Status(kBadValue, "shard " + id + " at " + url + " is not a replica set member");
  out->host = std::string(set) + "/";
  bson_t hosts;
  if (ViewArrayField(reply.get(), "hosts", &hosts)) {
    bson_iter_init(&it, &hosts);
    bool first = true;
    while (bson_iter_next(&it)) {
      std::string_view h;
      if (!ReadString(&it, &h)) continue;
      out->host += (first ? "" : ",") + std::string(h);
      first = false;
    }
  }
  Learn(reply.get());
  return Status::Ok();
}

// Only ever raises the clock. A failed exchange reloads `now`, so the loop ends once this value is
// stored or another thread has stored one at least as high.
void Router::Learn(const bson_t* reply) {
  uint64_t seen =
      std::max(ReadTimestampField(reply, "$clusterTime.clusterTime"), ReadTimestampField(reply, "operationTime"));
  uint64_t now = cluster_time_.load();
  while (seen > now && !cluster_time_.compare_exchange_weak(now, seen)) {
  }
}

Status Router::Send(Shard& shard, const std::string& db, const bson_t* command, common::BsonDoc* reply) {
  ShardCall call;
  if (Status s = Begin(shard, db, command, &call); !s.ok()) return s;
  return Finish(shard, &call, reply);
}

Status Router::Begin(Shard& shard, const std::string& db, const bson_t* command, ShardCall* call) {
  // The time goes into a copy, since the caller may send the same command to several shards.
  common::BsonDoc gossiped = common::BsonDoc::Copy(command);
  AppendClusterTime(cluster_time_.load(), gossiped.get());
  return shard.link->Send(db, gossiped.get(), call);
}

Status Router::Finish(Shard& shard, ShardCall* call, common::BsonDoc* reply) {
  Status s = shard.link->Receive(call, reply);
  // Learnt before the status is returned, so an error answer that carries a time still advances
  // the clock.
  Learn(reply->get());
  return s;
}

Router::Shard* Router::FindShard(const std::string& id) {
  for (auto& s : shards_)
    if (s->id == id) return s.get();
  return nullptr;
}

// First use of a namespace, even by a read, copies initial_; later changes to initial_ do not
// reach that copy. Use the reference only while holding mu_.
Router::ChunkMap& Router::Chunks(const std::string& ns) {
  auto it = chunks_.find(ns);
  if (it == chunks_.end()) it = chunks_.emplace(ns, initial_).first;
  return it->second;
}

std::string Router::Owner(const std::string& ns, int64_t hash) {
  ChunkMap& map = Chunks(ns);
  // Lower bounds are inclusive: with bounds -2^63 and 0, hash -1 belongs to the first chunk and
  // hash 0 to the second.
  auto it = map.upper_bound(hash);
  return std::prev(it)->second;
}

std::vector<Router::Shard*> Router::Targets(const std::string& ns, const bson_t* filter) {
  std::vector<std::string> ids;  // IndexKey of each _id named
  bson_iter_t it;
  bool by_id = false;
  // Only a top-level _id narrows the targets; one nested in $and, or a null filter, leaves by_id
  // false and selects every shard.
  if (filter && bson_iter_init_find(&it, filter, "_id")) {
    bson_t inner;
    if (ViewIterDocument(&it, &inner) && BSON_ITER_HOLDS_DOCUMENT(&it)) {
      bson_iter_t op;
      if (bson_iter_init(&op, &inner) && bson_iter_next(&op)) {
        std::string_view key = bson_iter_key(&op);
        if (key == "$eq") {
          ids.push_back(IndexKey(ValueOf(&op)));
          // Another operator beside $eq clears by_id, and the query goes to every shard.
          by_id = bson_iter_next(&op) == false;
        } else if (key == "$in" && BSON_ITER_HOLDS_ARRAY(&op) && !bson_iter_next(&op)) {
          // The check for a lone $in moved `op` past it, so it has to be found again.
          bson_iter_init_find(&op, &inner, "$in");
          bson_t array;
          ViewIterDocument(&op, &array);
          bson_iter_t el;
          bson_iter_init(&el, &array);
          while (bson_iter_next(&el)) ids.push_back(IndexKey(ValueOf(&el)));
          // An empty $in still counts as naming _ids, so the result is an empty list rather than
          // every shard.
          by_id = true;
        } else if (key[0] != '$') {
          // A first key without $ means the document itself is the _id value, as in {_id: {a: 1}}.
          ids.push_back(IndexKey(ValueOf(&it)));
          by_id = true;
        }
      }
    } else if (!BSON_ITER_HOLDS_REGEX(&it)) {
      ids.push_back(IndexKey(ValueOf(&it)));
      by_id = true;
    }
  }
  // Hashed before the lock, which every command of every client takes.
  std::vector<int64_t> hashes;
  hashes.reserve(ids.size());
  KeyHasher hasher(md5_.get());
  for (const std::string& id : ids) hashes.push_back(hasher(id));
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Shard*> out;
  if (!by_id) {
    for (auto& s : shards_) out.push_back(s.get());
    return out;
  }
  for (int64_t hash : hashes) {
    Shard* owner = FindShard(Owner(ns, hash));
    // Several _ids may share an owner, which is listed once, in order of first appearance.
    if (owner && std::find(out.begin(), out.end(), owner) == out.end()) out.push_back(owner);
  }
  return out;
}

void Router::Run(ConnectionState& connection, const CommandRequest& request, bson_t* reply) {
  if (options_.verbose) {
    common::BsonDoc copy = common::BsonDoc::Copy(request.body);
    fprintf(stderr, "router conn%lld %s %s\n", static_cast<long long>(connection.id), request.db.c_str(),
            copy.ToJson().substr(0, 2000).c_str());
  }
  // A client's cluster time counts as seen: what it read before must sort
  // before what it writes next.
  Learn(request.body);
  // Built apart from `reply`, so fields written before a failure are dropped and only the error
  // goes out.
  common::BsonDoc body;
  Status status = Execute(connection, request, body.get());
  if (status.ok()) {
    bson_concat(reply, body.get());
    bson_append_double(reply, "ok", 2, 1);
  } else {
    AppendError(status, reply);
  }
  // Loaded again after Execute, so the client receives any time the shards reported meanwhile, on
  // errors too.
  AppendClusterTime(cluster_time_.load(), reply);
}

}  // namespace testbed::mongod
