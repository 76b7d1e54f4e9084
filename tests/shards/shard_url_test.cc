// A shard's URL keeps what the router's URL says of credentials, database
// and options, with the shard's hosts and set in place of the router's.
#include <gtest/gtest.h>

#include "quorvelle/shards/shard_list.h"

namespace quorvelle {
namespace {

TEST(ShardUrl, TakesTheShardsHostsAndSetAndKeepsTheRest) {
  const ShardInfo shard{"sh1", "rs1", "a:1,b:2"};
  struct Case {
    const char* router;
    const char* shard;
  } cases[] = {
      {"mongodb://r:27017", "mongodb://a:1,b:2/?replicaSet=rs1"},
      {"127.0.0.1", "mongodb://a:1,b:2/?replicaSet=rs1"},
      {"mongodb://u:p%40ss@r1:1,r2:2/app?authSource=admin&w=1",
       "mongodb://u:p%40ss@a:1,b:2/app?authSource=admin&w=1&replicaSet=rs1"},
      // A stale set or a direct connection would pin the wrong servers.
      {"mongodb://r/?replicaSet=other&directConnection=true&tls=true", "mongodb://a:1,b:2/?tls=true&replicaSet=rs1"},
      // SRV implied TLS; the shard's hosts are plain ones.
      {"mongodb+srv://u:p@cluster.example.com/db", "mongodb://u:p@a:1,b:2/db?tls=true&replicaSet=rs1"},
  };
  for (const Case& c : cases) EXPECT_EQ(ShardUrl(c.router, shard), c.shard) << c.router;
}

}  // namespace
}  // namespace quorvelle
