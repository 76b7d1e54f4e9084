/*
 * Derives both dialect switches, with an exact "opensearch" match overriding the major version.
 */
#include "quorvelle/config/engine_dialect.h"

namespace quorvelle {

EngineDialect DialectOf(int64_t major, std::string_view distribution) {
  if (distribution == "opensearch") return {true, true};
  return {major >= 7, major >= 5};
}

}  // namespace quorvelle
