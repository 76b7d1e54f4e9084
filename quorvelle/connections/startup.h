// The start-up steps that open the two stores, each answering the complete
// fatal line the driver logs when the step fails (then it aborts with
// status 2). In order:
//
//   6  ConfigHttpTransportStep  "Unable to configure HTTP transport: <error>"
//   7  DialMongoStep            "Unable to connect to mongodb using URL <url>: <error>"
//                               (the URL without its password)
//   9  ResumeWriteStep          (cannot fail)
//   10 ConfigureElasticConnection, elastic_setup.h (cannot fail)
//   11 TestElasticSearchConnStep
//        "Unable to validate connection to elasticsearch using <protocol>://<host>:<port>: <error>"
//        (host: the first elasticsearch-hosts entry as written, else the
//        connection's host; port: the connection's port setting)
//
// Step 8 (reads that keep moving forward) is part of the dial: libmongoc
// fixes a pool's read preference when the pool is made (mongo_session.h).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "quorvelle/config/options.h"
#include "quorvelle/connections/elastic.h"
#include "quorvelle/connections/elastic_setup.h"
#include "quorvelle/connections/mongo_session.h"

namespace quorvelle {

std::optional<std::string> ConfigHttpTransportStep(const std::string& elastic_pem_file);

std::pair<std::unique_ptr<MongoSession>, std::optional<std::string>> DialMongoStep(
    const MongoDialSettings& settings);

// Resume saves go unacknowledged with resume and resume-write-unsafe on and
// no cluster name; acknowledged otherwise.
void ResumeWriteStep(bool resume, bool resume_write_unsafe, const std::string& cluster_name, MongoSession* session);

// On success `major_version` holds the major version when it could be read.
std::optional<std::string> TestElasticSearchConnStep(ElasticConnection& conn, bool verbose, int64_t* major_version);

// The same steps on the options record, as the driver calls them.
std::optional<std::string> ConfigHttpTransportStep(const configOptions& configuration);
std::pair<std::unique_ptr<MongoSession>, std::optional<std::string>> DialMongoStep(
    const configOptions& configuration);
void ResumeWriteStep(const configOptions& configuration, MongoSession* session);
// Step 10: the connection from elasticsearch-url, elasticsearch-hosts,
// verbose and gzip.
void BuildElasticConnection(const configOptions& configuration, ElasticConnection* conn);
// Sets configuration.ElasticMajorVersion on success.
std::optional<std::string> TestElasticSearchConnStep(ElasticConnection& conn, configOptions& configuration);

// The bare operations, answering the error text without the fatal line's
// wording.
std::optional<std::string> ConfigHttpTransport(const configOptions& configuration);
std::pair<std::unique_ptr<MongoSession>, std::optional<std::string>> DialMongo(const configOptions& configuration);
std::optional<std::string> TestElasticSearchConn(ElasticConnection& conn, configOptions& configuration);

// The URL as it may be shown: no password, whichever way the URL hides its
// user information.
std::string MongoUrlForMessage(const std::string& url);

}  // namespace quorvelle
