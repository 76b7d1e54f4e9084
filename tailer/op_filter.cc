/*
 * Joins several filters into one callable that owns them and stops at the first refusal.
 */
#include "tailer/op_filter.h"

#include <utility>

namespace tailer {

OpFilter ChainOpFilters(std::vector<OpFilter> filters) {
  return [filters = std::move(filters)](const Op& op) {
    for (const OpFilter& filter : filters)
      if (filter && !filter(op)) return false;
    return true;
  };
}

}  // namespace tailer
