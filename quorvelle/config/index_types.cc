/*
 * Turns the configured mapping entries into a lookup table from namespace to index and type names.
 * The member LoadIndexTypes hands its list to the free function, which normalises the names and
 * installs the finished table, and ConfiguredIndexTypeMapping then reads it. Nothing here locks,
 * so loading must be over before other threads look names up.
 */
#include "quorvelle/config/index_types.h"

#include <utility>

#include "common/utf8.h"

namespace quorvelle {

std::optional<std::map<std::string, indexTypeMapping, std::less<>>> mapIndexTypes;

std::string_view WithoutOneUnderscore(std::string_view name) {
  if (!name.empty() && name.front() == '_') name.remove_prefix(1);
  return name;
}

std::string NormalizeIndexName(std::string_view name) {
  name = WithoutOneUnderscore(name);
  std::string out;
  out.reserve(name.size());
  while (!name.empty()) {
    const common::utf8::Decoded d = common::utf8::Decode(name);
    // Lower-casing works on whole code points and encodes them again, as the result can differ in
    // byte length.
    if (d.valid) {
      common::utf8::Append(common::utf8::SimpleLower(d.code_point), &out);
    } else {
      out.push_back(name.front());
    }
    name.remove_prefix(d.width);
  }
  return out;
}

std::string NormalizeTypeName(std::string_view name) { return std::string(WithoutOneUnderscore(name)); }

// The pointer leads into the table, so a later successful load invalidates it.
const indexTypeMapping* ConfiguredIndexTypeMapping(std::string_view ns) {
  if (!mapIndexTypes) return nullptr;
  const auto it = mapIndexTypes->find(ns);
  return it == mapIndexTypes->end() ? nullptr : &it->second;
}

common::Status LoadIndexTypes(const std::vector<indexTypeMapping>& mapping) {
  // Filled aside, so that a bad entry halfway leaves mapIndexTypes untouched.
  std::map<std::string, indexTypeMapping, std::less<>> table;
  for (const indexTypeMapping& entry : mapping) {
    if (entry.Namespace.empty() || entry.Index.empty() || entry.Type.empty()) {
      return common::Status::Error("mappings must specify namespace, index, and type attributes");
    }
    table[entry.Namespace] =
        indexTypeMapping{entry.Namespace, NormalizeIndexName(entry.Index), NormalizeTypeName(entry.Type)};
  }
  mapIndexTypes = std::move(table);
  return common::Status();
}

common::Status configOptions::LoadIndexTypes() const {
  // An empty list, unlike an absent one, installs an empty table.
  if (!Mapping) return common::Status();
  return quorvelle::LoadIndexTypes(*Mapping);
}

}  // namespace quorvelle
