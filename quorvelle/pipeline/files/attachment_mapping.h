// What the start-up of file indexing sends to Elasticsearch: the bodies of
// the "attachment" ingest pipeline (5.x and later) and of the
// mapper-attachments mapping (4.x and earlier), and the index and type a file
// namespace's mapping goes to.
//
// Bodies are JSON written by the document encoder (json_writer.h), so the
// members of every object come in ascending byte order of their keys:
//
//   pipeline:      {"description":"Extract file information",
//                   "processors":[{"attachment":{"field":"file"}}]}
//   existing index: {"<type>":{"properties":{"file":F}}}
//   new index:      {"mappings":{"<type>":{"properties":{"file":F}}}}
//   F:              {"type":"attachment"}, and with highlighting
//                   {"fields":{"content":{"store":true,
//                    "term_vector":"with_positions_offsets","type":"string"}},
//                    "type":"attachment"}
#pragma once

#include <string>
#include <string_view>

#include "common/status.h"
#include "quorvelle/config/options.h"

namespace quorvelle {

std::string IngestPipelineBody();

// The type-keyed mapping body; with `new_index` wrapped in "mappings", as
// the body that creates the index.
std::string AttachmentMappingBody(std::string_view type, bool highlighting, bool new_index);

// The index and type of a file namespace "<db>.<collection>": the configured
// mapping entry for exactly this namespace, else NormalizeIndexName of the
// namespace and the collection without one leading "_". A namespace without
// a collection (no dot, or nothing after it) or whose names come out empty
// has nothing to map: the error names the entry.
common::Result<indexTypeMapping> FileMappingNames(const std::string& ns);

}  // namespace quorvelle
