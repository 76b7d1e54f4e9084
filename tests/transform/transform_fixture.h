// Running scripts over documents written as MongoDB extended JSON, and
// reading the results back the same way, so a test states documents as
// text with their exact BSON kinds ({"$numberLong": "5"} against
// {"$numberDouble": "5.0"}).
#pragma once

#include <bson/bson.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "quorvelle/pipeline/transform/transform.h"

namespace transform_test {

// The namespace the fixtures load their scripts for.
inline constexpr const char kNamespace[] = "db.coll";

// Canonical extended JSON of a document given as extended JSON; the empty
// text (and a test failure) when the input does not parse.
std::string Canonical(const std::string& json);
std::string Canonical(const bson_t* doc);

// An insert of `json` into `ns`.
tailer::Op InsertOp(const std::string& json, const std::string& ns = kNamespace);

// What MapData made of one document.
struct Outcome {
  std::optional<std::string> error;
  std::optional<std::string> document;  // canonical extended JSON; none when dropped
};
Outcome Map(tailer::Op op);

// Loads one script for kNamespace; fails the test on a load error.
void LoadOne(const std::string& script);

// Leaves no script table behind for the next test.
class TransformTest : public ::testing::Test {
 protected:
  void TearDown() override { quorvelle::mapEnvs.reset(); }
};

}  // namespace transform_test
