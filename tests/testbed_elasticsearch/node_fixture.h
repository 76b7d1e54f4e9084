// A testbed-elasticsearch process per test, with a client for it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/testbed_elasticsearch/es_client.h"

namespace testbed_es_test {

class EsNode : public ::testing::Test {
 protected:
  // Starts the node with `args` (after "--port 0") and connects a client.
  void StartNode(std::vector<std::string> args = {}) {
    std::string error;
    node_ = testsupport::Server::StartElasticsearch(std::move(args), &error);
    ASSERT_TRUE(node_) << error;
    client_ = std::make_unique<EsClient>(Url());
  }
  std::string Url() const { return "http://" + node_->HostPort(); }

  // POSTs an NDJSON body to `path` and returns the parsed answer (status 200 expected).
  nlohmann::json Bulk(const std::string& ndjson, const std::string& path = "/_bulk") {
    Reply r = client_->Post(path, ndjson);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.Json();
  }
  long Count(const std::string& index) {
    Reply r = client_->Get("/" + index + "/_count");
    EXPECT_EQ(r.status, 200) << r.body;
    nlohmann::json j = r.Json();
    return j.contains("count") ? j["count"].get<long>() : -1;
  }

  std::unique_ptr<testsupport::Server> node_;
  std::unique_ptr<EsClient> client_;
};

// {"index":{"_index":i,"_type":t,"_id":id}}\n<source>\n
inline std::string IndexLine(const std::string& index, const std::string& type, const std::string& id,
                             const std::string& source) {
  std::string meta = "{\"index\":{\"_index\":\"" + index + "\",\"_type\":\"" + type + "\"";
  if (!id.empty()) meta += ",\"_id\":\"" + id + "\"";
  return meta + "}}\n" + source + "\n";
}

}  // namespace testbed_es_test
