// The node's rules for index and type names, index expressions (comma
// lists, * wildcards, _all, -exclusions), and the splitting of lists, URL
// paths and dotted field names.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "testbed/elasticsearch/es_error.h"
#include "testbed/elasticsearch/options.h"

namespace testbed::elasticsearch {

// invalid_index_name_exception for a name the node would refuse.
MaybeError ValidateIndexName(const std::string& name);

// invalid_type_name_exception (or illegal_argument_exception) for a type
// name the node would refuse when it becomes a mapping type.
MaybeError ValidateTypeName(const std::string& name);

// Glob match with "*" only.
bool WildcardMatch(std::string_view pattern, std::string_view text);

bool HasWildcard(std::string_view expression);

// The pieces between `separator`s, empty ones dropped: "a,,b" gives a, b.
std::vector<std::string> SplitNonEmpty(std::string_view text, char separator);
inline std::vector<std::string> SplitCommas(std::string_view text) { return SplitNonEmpty(text, ','); }

// The steps of a dotted field name: "a.b" gives a, b (empty steps are kept).
std::vector<std::string> SplitDots(std::string_view name);

}  // namespace testbed::elasticsearch
