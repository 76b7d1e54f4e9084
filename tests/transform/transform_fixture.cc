/*
 * Carries documents through MapData as text. InsertOp parses extended JSON into an insert, Map
 * runs it and prints what is left, and Canonical brings expected text into the same form, so tests
 * can compare strings that still show number kinds. LoadOne has to come before Map for a script to
 * run.
 */
#include "tests/transform/transform_fixture.h"

namespace transform_test {

std::string Canonical(const bson_t* doc) {
  size_t len = 0;
  char* text = bson_as_canonical_extended_json(doc, &len);
  std::string out(text ? text : "", text ? len : 0);
  bson_free(text);
  return out;
}

std::string Canonical(const std::string& json) {
  bson_error_t error;
  bson_t* doc =
      bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()), static_cast<ssize_t>(json.size()), &error);
  if (!doc) {
    ADD_FAILURE() << "bad extended JSON " << json << ": " << error.message;
    return "";
  }
  std::string out = Canonical(doc);
  bson_destroy(doc);
  return out;
}

tailer::Op InsertOp(const std::string& json, const std::string& ns) {
  tailer::Op op;
  op.Operation.push_back('i');  // assigning "i" trips a false -Wrestrict in GCC 12
  op.Namespace = ns;
  bson_error_t error;
  bson_t* doc =
      bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()), static_cast<ssize_t>(json.size()), &error);
  if (!doc) ADD_FAILURE() << "bad extended JSON " << json << ": " << error.message;
  op.Data = common::BsonDoc(doc);
  return op;
}

Outcome Map(tailer::Op op) {
  Outcome out;
  if (common::Status error = quorvelle::MapData(op); !error.ok()) out.error = error.message();
  // Read after a failure too, so tests can check what the failed call left behind.
  if (op.Data) out.document = Canonical(op.Data->get());
  return out;
}

void LoadOne(const std::string& script) {
  common::Status error = quorvelle::LoadScripts({{kNamespace, script}});
  // Ends only LoadOne; the calling test goes on.
  ASSERT_TRUE(error.ok()) << error.message() << "\nscript: " << script;
}

}  // namespace transform_test
