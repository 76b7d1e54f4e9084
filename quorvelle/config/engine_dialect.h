// Which form of the REST API the search engine speaks, decided once from
// the start-up probe (its major version and distribution) and only read
// after that. Everything that differs between engine releases asks this
// value, never the version number itself.
//
//   Elasticsearch 0-4   typed requests, file content by the mapper-attachments
//                       field mapping
//   Elasticsearch 5-6   typed requests, file content by the "attachment"
//                       ingest pipeline
//   Elasticsearch 7+    typeless requests, ingest pipeline
//   OpenSearch (any)    typeless requests, ingest pipeline: its 1.x and 2.x
//                       speak the API of the Elasticsearch 7.10 it forked
//                       from, so its version number says nothing of types
//
// Typeless: bulk action lines carry no "_type" and document paths use
// "_doc"; a [[mapping]] entry's type has no place in any request. 7.x still
// takes types with a deprecation warning, but 8.x and OpenSearch 2 refuse a
// whole bulk request that names one, so every typeless engine gets none.
#pragma once

#include <cstdint>
#include <string_view>

namespace quorvelle {

struct EngineDialect {
  bool typeless = false;
  bool ingest_attachment = false;
};

// The dialect of an engine whose probe read `major` (0 when the number could
// not be read) and `distribution` (version.distribution; empty when absent,
// which is Elasticsearch). Any distribution other than "opensearch" is taken
// for Elasticsearch.
EngineDialect DialectOf(int64_t major, std::string_view distribution);

}  // namespace quorvelle
