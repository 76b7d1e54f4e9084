/*
 * Looks up a release by exact name in a fixed table and returns a pointer into it, valid for the
 * whole run; VersionNames repeats those names by hand.
 */
#include "testbed/mongod/version.h"

namespace testbed::mongod {

namespace {

constexpr ServerVersion kVersions[] = {
    {"6.0", "6.0.14", {6, 0, 14, 0}, 17, false, false},
    {"7.0", "7.0.12", {7, 0, 12, 0}, 21, true, true},
    {"8.0", "8.0.4", {8, 0, 4, 0}, 25, true, true},
};

}  // namespace

const ServerVersion* FindVersion(std::string_view name) {
  for (const ServerVersion& v : kVersions)
    if (v.name == name) return &v;
  return nullptr;
}

const char* VersionNames() { return "6.0, 7.0, 8.0"; }

}  // namespace testbed::mongod
