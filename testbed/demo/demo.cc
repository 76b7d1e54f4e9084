// The demo behind scripts/demo: starts testbed-mongod, testbed-elasticsearch
// and quorvelle on free loopback ports, makes a few changes in MongoDB, and
// shows what each store then holds. With --keep everything is left running.
#include <mongoc/mongoc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "common/bson.h"
#include "common/mongoc_handles.h"
#include "tests/support/http_client.h"
#include "tests/support/process.h"

namespace {

using namespace std::chrono_literals;

// The body comes back whatever the status, so a caller that must tell an error from a result
// passes `status` or searches the text.
std::string HttpGet(testsupport::HttpClient& elastic, const std::string& path, long* status = nullptr) {
  testsupport::HttpAnswer answer = elastic.Send("GET", path);
  if (status) *status = answer.status;
  return answer.body;
}

// Polls for up to ten seconds; false when `done` never held.
template <class Done>
bool WaitFor(Done done) {
  // A hundred tries with 100 ms between them make the ten seconds; the time `done` itself takes
  // comes on top. The test runs before the first sleep, so a condition that already holds costs no
  // wait.
  for (int i = 0; i < 100; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// Hands `ok` back unchanged and reads the message only on failure, when the driver has filled it.
// The callers here ignore the result, so a failed change is reported and the demo goes on.
bool Check(bool ok, const bson_error_t& error, const char* what) {
  if (!ok) std::fprintf(stderr, "demo: %s failed: %s\n", what, error.message);
  return ok;
}

void InsertJson(mongoc_collection_t* coll, const char* json) {
  bson_error_t error;
  // A length of -1 makes libbson measure the text, so `json` must end in a null byte.
  common::BsonDoc doc(bson_new_from_json(reinterpret_cast<const uint8_t*>(json), -1, &error));
  Check(mongoc_collection_insert_one(coll, doc.get(), nullptr, nullptr, &error), error, "insert");
}

// The update must use operators such as $set or $inc, since update_one takes no plain replacement
// document. It changes at most one document.
void UpdateJson(mongoc_collection_t* coll, const char* selector, const char* update) {
  bson_error_t error;
  common::BsonDoc sel(bson_new_from_json(reinterpret_cast<const uint8_t*>(selector), -1, &error));
  common::BsonDoc upd(bson_new_from_json(reinterpret_cast<const uint8_t*>(update), -1, &error));
  Check(mongoc_collection_update_one(coll, sel.get(), upd.get(), nullptr, nullptr, &error), error, "update");
}

void DeleteJson(mongoc_collection_t* coll, const char* selector) {
  bson_error_t error;
  common::BsonDoc sel(bson_new_from_json(reinterpret_cast<const uint8_t*>(selector), -1, &error));
  Check(mongoc_collection_delete_one(coll, sel.get(), nullptr, nullptr, &error), error, "delete");
}

void PrintCollection(mongoc_client_t* client, const char* db, const char* name) {
  common::MongoCollection coll(mongoc_client_get_collection(client, db, name));
  common::BsonDoc filter;
  common::MongoCursor cursor(mongoc_collection_find_with_opts(coll.get(), filter.get(), nullptr, nullptr));
  const bson_t* doc;
  std::printf("  %s.%s:\n", db, name);
  // `doc` belongs to the cursor and holds only until the next call, so it is turned into text
  // inside the loop.
  while (mongoc_cursor_next(cursor.get(), &doc)) {
    char* json = bson_as_relaxed_extended_json(doc, nullptr);
    std::printf("    %s\n", json);
    // libbson allocated the text, so bson_free has to release it.
    bson_free(json);
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool keep = argc > 1 && std::strcmp(argv[1], "--keep") == 0;
  mongoc_init();

  std::string error;
  auto mongod = testsupport::Server::StartMongod({"--noop-interval-secs", "1"}, &error);
  if (!mongod) {
    std::fprintf(stderr, "demo: %s\n", error.c_str());
    return 1;
  }
  auto elastic = testsupport::Server::StartElasticsearch({}, &error);
  if (!elastic) {
    std::fprintf(stderr, "demo: %s\n", error.c_str());
    return 1;
  }
  std::string mongo_url = "mongodb://" + mongod->HostPort() + "/?replicaSet=rs0";
  std::string es_url = "http://" + elastic->HostPort();
  testsupport::HttpClient es(es_url, std::chrono::seconds(10));
  std::printf("testbed-mongod         %s\n", mongo_url.c_str());
  std::printf("testbed-elasticsearch  %s\n", es_url.c_str());

  // The example configuration, pointed at the stand-ins.
  std::string config_path = "/tmp/quorvelle-demo-" + std::to_string(getpid()) + ".toml";
  {
    // The process id in the name keeps demos that run side by side apart. The block closes the
    // stream, which flushes the file before the daemon reads it.
    std::ofstream config(config_path);
    config << "mongo-url = \"" << mongo_url << "\"\n"
           << "elasticsearch-url = \"" << es_url << "\"\n"
           << "resume = true\n"
           // Replay from the oplog's start, so writes made before the tailer
           // opened its cursor still arrive.
           << "replay = true\n"
           << "elasticsearch-max-seconds = 1\n"
           << "[[mapping]]\nnamespace = \"shop.orders\"\nindex = \"orders\"\ntype = \"order\"\n";
  }
  auto daemon = testsupport::Process::Start({testsupport::QuorvelleBinary(), "-f", config_path}, &error);
  if (!daemon) {
    std::fprintf(stderr, "demo: %s\n", error.c_str());
    return 1;
  }
  std::printf("quorvelle              pid %d, configuration %s\n\n", daemon->pid(), config_path.c_str());

  common::MongoUri uri(mongoc_uri_new(mongo_url.c_str()));
  mongoc_client_t* client = mongoc_client_new_from_uri(uri.get());
  {
    // These handles live in their own block because libmongoc wants collections destroyed before
    // their client, which is destroyed by hand further down.
    common::MongoCollection people(mongoc_client_get_collection(client, "shop", "people"));
    common::MongoCollection orders(mongoc_client_get_collection(client, "shop", "orders"));
    common::MongoCollection scratch(mongoc_client_get_collection(client, "shop", "scratch"));
    // Only shop.orders has a mapping, to the index orders. The other two collections are looked up
    // below under database and collection name joined by a dot.
    InsertJson(people.get(), R"({"_id": 1, "name": "Ada", "city": "London"})");
    InsertJson(people.get(), R"({"_id": 2, "name": "Grace", "city": "New York"})");
    InsertJson(people.get(), R"({"_id": 3, "name": "Linus", "city": "Helsinki"})");
    InsertJson(orders.get(), R"({"_id": "o-1", "person": 1, "total": 12.5, "items": ["tea", "scones"]})");
    InsertJson(orders.get(), R"({"_id": "o-2", "person": 2, "total": 7})");
    InsertJson(scratch.get(), R"({"_id": "tmp", "note": "dropped below"})");
    UpdateJson(people.get(), R"({"_id": 2})", R"({"$set": {"city": "Arlington"}})");
    // 12.5 plus 1 gives 13.5, the text the last wait searches for.
    UpdateJson(orders.get(), R"({"_id": "o-1"})", R"({"$inc": {"total": 1}})");
    DeleteJson(people.get(), R"({"_id": 3})");
    // The drop waits until its document is in Elasticsearch: a drop that
    // overtook the insert still queued in quorvelle would find no index.
    bool indexed =
        WaitFor([&] { return HttpGet(es, "/shop.scratch/scratch/tmp").find("\"found\":true") != std::string::npos; });
    if (!indexed) std::fprintf(stderr, "demo: shop.scratch never reached Elasticsearch\n");
    bson_error_t err;
    Check(mongoc_collection_drop(scratch.get(), &err), err, "drop");
  }

  // Wait until Elasticsearch shows the last changes before printing.
  WaitFor([&] {
    // Both must hold in one poll: 404 shows that the drop arrived, 13.5 that the update did. While
    // the index still exists the second request is not sent. The result is ignored, so after the
    // time limit the demo prints what is there.
    long status = 0;
    HttpGet(es, "/shop.scratch", &status);
    return status == 404 && HttpGet(es, "/orders/order/o-1").find("13.5") != std::string::npos;
  });
  // A get by id sees a write at once, but Elasticsearch's searches see it only after a refresh,
  // and the listings below are searches.
  HttpGet(es, "/_refresh");

  std::printf("MongoDB holds:\n");
  PrintCollection(client, "shop", "people");
  PrintCollection(client, "shop", "orders");
  std::printf("\nElasticsearch holds (_cat/indices):\n  %s\n", HttpGet(es, "/_cat/indices?format=json").c_str());
  std::printf("  shop.people: %s\n", HttpGet(es, "/shop.people/_search?size=10").c_str());
  std::printf("  orders:      %s\n", HttpGet(es, "/orders/_search?size=10").c_str());
  mongoc_client_destroy(client);

  if (keep) {
    std::printf(
        "\nEverything keeps running (--keep). Reach them at:\n"
        "  MongoDB:       %s\n  Elasticsearch: %s\n  quorvelle:     kill %d (SIGTERM stops it)\n"
        "Stop the stand-ins with: kill %d %d\n",
        mongo_url.c_str(), es_url.c_str(), daemon->pid(), mongod->process().pid(), elastic->process().pid());
    // _exit does not flush stdio, so without this the text could be lost when standard output is a
    // pipe or a file.
    std::fflush(stdout);
    // Skips the destructors and the unlink too, so the configuration file stays in place.
    _exit(0);  // leave the children running
  }
  int status = daemon->Terminate(std::chrono::seconds(10));
  std::printf("\nquorvelle stopped with exit status %d\n", status);
  std::printf("--- quorvelle standard output ---\n%s", daemon->Stdout().c_str());
  std::printf("--- quorvelle standard error ---\n%s", daemon->Stderr().c_str());
  elastic->Stop();
  mongod->Stop();
  unlink(config_path.c_str());
  // Only the daemon's exit status counts here; a change that failed or a wait that ran out does
  // not alter it.
  return status == 0 ? 0 : 1;
}
