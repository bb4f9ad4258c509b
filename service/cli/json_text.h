// Names and texts in JSON, for the status and the follow stream: a name is bytes, not
// always UTF-8, and no two names may print alike.
#pragma once

#include <string>

namespace veq {

// A JSON string: a byte that is not part of valid UTF-8 shows as U+FFFD.
std::string js(const std::string& s);

bool valid_utf8(const std::string& s);

// "key": the readable form, and for a name that is not valid UTF-8 also "key_bytes": its
// exact bytes, so that no two names print alike.
std::string field(const char* key, const std::string& s);

}  // namespace veq
