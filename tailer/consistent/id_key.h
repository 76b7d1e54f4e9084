// The text an operation's _id is hashed as.
//
// The rule is tailer::IdText (tailer/id_text.h) with every kind that is not
// a scalar as canonical Extended JSON with sorted keys, so the text is the
// same on every worker.
#pragma once

#include <bson/bson.h>

#include <string>

namespace tailer::consistent {

std::string IdKey(const bson_value_t* id);

}  // namespace tailer::consistent
