/*
 * Reads a sharded cluster's layout through its router and derives the connection URL for a single
 * shard. ReadShards splits the stored host string into a set name and a host list, and ShardUrl
 * puts those two pieces into the router's own URL. IsRouter is the separate question of whether
 * the server has shards to list. Nothing is kept between calls, and failures of the two server
 * reads come back as a Status holding the driver's message.
 */
#include "quorvelle/shards/shard_list.h"

#include "common/bson.h"
#include "common/mongoc_handles.h"

namespace quorvelle {

common::Result<bool> IsRouter(mongoc_client_t* client) {
  common::BsonDoc hello;
  BSON_APPEND_INT32(hello.get(), "hello", 1);
  bson_t reply;
  bson_error_t error;
  bool ok = mongoc_client_command_simple(client, "admin", hello.get(), nullptr, &reply, &error);
  // The reply is copied into an owner and destroyed before ok is looked at, so the error return
  // frees it too.
  common::BsonDoc owned(bson_copy(&reply));
  bson_destroy(&reply);
  if (!ok) return common::Status::Error(std::string("Unable to ask MongoDB what it is: ") + error.message);
  bson_iter_t it;
  return bson_iter_init_find(&it, owned.get(), "msg") && BSON_ITER_HOLDS_UTF8(&it) &&
         std::string(bson_iter_utf8(&it, nullptr)) == "isdbgrid";
}

common::Result<std::vector<ShardInfo>> ReadShards(mongoc_client_t* client) {
  common::MongoCollection coll(mongoc_client_get_collection(client, "config", "shards"));
  common::BsonDoc filter, opts;
  bson_t sort;
  // The sub-document writes into opts until it is ended, so it has to be closed before opts goes
  // to the find.
  BSON_APPEND_DOCUMENT_BEGIN(opts.get(), "sort", &sort);
  BSON_APPEND_INT32(&sort, "_id", 1);
  bson_append_document_end(opts.get(), &sort);
  common::MongoCursor cursor(mongoc_collection_find_with_opts(coll.get(), filter.get(), opts.get(), nullptr));
  std::vector<ShardInfo> shards;
  const bson_t* doc;
  while (mongoc_cursor_next(cursor.get(), &doc)) {
    bson_iter_t it;
    std::string id, host;
    if (bson_iter_init_find(&it, doc, "_id") && BSON_ITER_HOLDS_UTF8(&it)) id = bson_iter_utf8(&it, nullptr);
    if (bson_iter_init_find(&it, doc, "host") && BSON_ITER_HOLDS_UTF8(&it)) host = bson_iter_utf8(&it, nullptr);
    // "rs0/a:1,b:1" has its slash at 3 and gives set "rs0" and hosts "a:1,b:1". A missing slash,
    // an empty set or an empty host list fails the whole read, not just this entry.
    size_t slash = host.find('/');
    if (id.empty() || slash == std::string::npos || slash == 0 || slash + 1 == host.size())
      return common::Status::Error("Shard \"" + id + "\" (host \"" + host +
                                   "\") is not a replica set: its oplog cannot be followed");
    shards.push_back(ShardInfo{id, host.substr(0, slash), host.substr(slash + 1)});
  }
  bson_error_t error;
  // The loop ends the same way on the last document and on a failure. Without this check a broken
  // read would pass for a shorter list, and ShardedTailer::Update would take the absent shards for
  // removed ones.
  if (mongoc_cursor_error(cursor.get(), &error))
    return common::Status::Error(std::string("Unable to read the shard list: ") + error.message);
  return shards;
}

std::string ShardUrl(const std::string& router_url, const ShardInfo& shard) {
  std::string rest = router_url;
  bool srv = false;
  for (const char* scheme : {"mongodb+srv://", "mongodb://"}) {
    if (rest.rfind(scheme, 0) == 0) {
      srv = std::string(scheme) == "mongodb+srv://";
      rest = rest.substr(std::string(scheme).size());
      break;
    }
  }
  // [credentials@]hosts[/database][?options]
  const size_t hosts_end = rest.find_first_of("/?");
  const std::string authority = rest.substr(0, hosts_end);
  // The search is limited to the part before the first "/" or "?", so an "@" inside an option
  // value is not taken for the end of the credentials.
  const size_t at = authority.rfind('@');
  const std::string credentials = at == std::string::npos ? "" : authority.substr(0, at + 1);
  std::string path = hosts_end == std::string::npos ? "/" : rest.substr(hosts_end);
  std::string database = path.substr(0, path.find('?'));
  // Options may follow the hosts directly, as in "?w=1"; the slash is then supplied.
  if (database.empty()) database = "/";
  std::string query = path.find('?') == std::string::npos ? "" : path.substr(path.find('?') + 1);
  std::string options;
  size_t start = 0;
  // "w=1&replicaSet=x" is walked item by item: "w=1" is kept and the second is dropped by its
  // lower-cased key. Kept items retain their own spelling, and empty ones, as in "a=1&&b=2",
  // vanish.
  while (start <= query.size() && !query.empty()) {
    size_t amp = query.find('&', start);
    std::string item = query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    std::string key = item.substr(0, item.find('='));
    for (char& c : key) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    // The shard's own set replaces the router's; a router URL has none
    // anyway. Direct connections would pin one member.
    if (!item.empty() && key != "replicaset" && key != "directconnection" && key != "connect")
      options += (options.empty() ? "" : "&") + item;
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  if (srv) options += std::string(options.empty() ? "" : "&") + "tls=true";
  options += std::string(options.empty() ? "" : "&") + "replicaSet=" + shard.set;
  return "mongodb://" + credentials + shard.hosts + database + "?" + options;
}

}  // namespace quorvelle
