// The configured names of namespaces, `mapIndexTypes`, built from the
// configuration file's [[mapping]] tables, and the normalising rules the
// names in it follow.
//
// mapIndexTypes is written only during start-up, before any other thread
// exists, and only read afterwards.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"
#include "quorvelle/config/options.h"

namespace quorvelle {

// The configured names by namespace as written in the file; absent unless
// the configuration file had a mapping list. Values hold normalised names.
extern std::optional<std::map<std::string, indexTypeMapping, std::less<>>> mapIndexTypes;

// Removes one leading "_" (a second one stays), then lower-cases every
// character by the Unicode simple lower-case mapping (the full table of
// Unicode 14.0; "İ" U+0130 becomes "i"). Nothing else changes: dots,
// hyphens, blanks and bytes that are not UTF-8 stay as they are.
std::string NormalizeIndexName(std::string_view name);

// Removes one leading "_"; the case is kept.
std::string NormalizeTypeName(std::string_view name);

// `name` without its first character when that is "_": the rule every name
// and document id follows.
std::string_view WithoutOneUnderscore(std::string_view name);

// The configured entry for exactly `ns`, or null.
const indexTypeMapping* ConfiguredIndexTypeMapping(std::string_view ns);

// Builds a new table from `mapping` in file order, the names normalised; a
// later entry for a namespace replaces an earlier one. Error, leaving the
// table as it was: "mappings must specify namespace, index, and type
// attributes" for an entry with any of the three empty.
common::Status LoadIndexTypes(const std::vector<indexTypeMapping>& mapping);

}  // namespace quorvelle
