/*
 * Delegates to IdText, fixing the form in which non-scalar _id values are hashed.
 */
#include "tailer/consistent/id_key.h"

#include "tailer/id_text.h"

namespace tailer::consistent {

std::string IdKey(const bson_value_t* id) { return IdText(id, OtherKindsAs::kCanonicalSortedJson); }

}  // namespace tailer::consistent
