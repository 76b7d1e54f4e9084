// Mapping types and their fields: what PUT _mapping and index creation
// record, what GET _mapping returns, and the check of every document
// against its type's mapping, which adds the fields the node would add by
// dynamic mapping and refuses the values the node would refuse.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "testbed/elasticsearch/es_error.h"
#include "testbed/elasticsearch/json_scan.h"
#include "testbed/elasticsearch/json_util.h"
#include "testbed/elasticsearch/options.h"

namespace testbed::elasticsearch {

struct MappingRules {
  EsVersion version;
  bool mapper_attachments = false;  // the "attachment" field type exists
};

// Names in byte order, as std::less orders strings. Every document's every
// field is looked up by name, and most names part at their first byte:
// that byte is compared here, the rest only when it ties.
struct NameOrder {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const {
    if (!a.empty() && !b.empty() && a[0] != b[0])
      return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
    return a < b;
  }
};

struct FieldMapping;
// By name, in name order as the node lists them; found by views too.
using FieldMap = std::map<std::string, FieldMapping, NameOrder>;

struct FieldMapping {
  std::string type;                                // "object" for objects, whether or not written
  OrderedJson params = OrderedJson::object();      // the other parameters, as given
  FieldMap properties;  // objects and nested
  // Views, so that a type of another length costs no byte compare.
  bool IsObject() const {
    std::string_view t = type;
    return t == std::string_view("object") || t == std::string_view("nested");
  }
};

struct TypeMapping {
  FieldMap properties;
  OrderedJson params = OrderedJson::object();  // dynamic, _source, _all, ...
};

// Reads one type's mapping ({"properties":{...},"dynamic":...}).
MaybeError ParseTypeMapping(const Json& body, const MappingRules& rules, TypeMapping* out);

// Merges `update` into *mapping; a field whose type would change is an
// illegal_argument_exception and leaves *mapping as it was.
MaybeError MergeTypeMapping(const TypeMapping& update, TypeMapping* mapping);

OrderedJson TypeMappingToJson(const TypeMapping& mapping);

// Checks of a document body that need no mapping: it is an object, has no
// metadata field at its top, and (before 5.0) no dot in any field name.
MaybeError CheckDocumentShape(const Json& document, const MappingRules& rules);

// Checks `document` against *mapping and adds the fields dynamic mapping
// adds; *changed tells whether it did. On error *mapping is unchanged.
MaybeError MapDocument(const Json& document, const MappingRules& rules, const std::string& type_name,
                       TypeMapping* mapping, bool* changed);

// The same two checks over a scanned document, for the bulk path, where
// most documents pass both and building their trees would cost more than
// all the rest. Each answers true only when its counterpart above would
// pass the document (and, for MapDocument, leave the mapping unchanged);
// false says only that the caller must build the tree and ask it, which
// keeps every error and every dynamic mapping update where it was.
bool ShapeIsPlain(const JsonTape& tape, std::string_view text);
bool FitsMapping(const JsonTape& tape, std::string_view text, const MappingRules& rules, const TypeMapping& mapping);

// Paths (a.b.c) of the fields of type "attachment".
std::vector<std::string> AttachmentFieldPaths(const TypeMapping& mapping);

// strict_date_optional_time: yyyy-MM-dd with optional THH:mm:ss.SSS and zone
// (the year alone and year-month are accepted too when `allow_short`).
bool IsStrictDateOptionalTime(std::string_view text, bool allow_short);

}  // namespace testbed::elasticsearch
