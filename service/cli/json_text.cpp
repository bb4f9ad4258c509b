/*
 * Renders byte strings as JSON through nlohmann, whose strict dump serves as the UTF-8 test that
 * decides whether field adds the raw bytes.
 */
#include "cli/json_text.h"

#include <nlohmann/json.hpp>

namespace veq {

std::string js(const std::string& s) {
  return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool valid_utf8(const std::string& s) {
  try {
    (void)nlohmann::json(s).dump();
    return true;
  } catch (const nlohmann::json::type_error&) {
    return false;
  }
}

std::string field(const char* key, const std::string& s) {
  std::string out = std::string("\"") + key + "\": " + js(s);
  if (valid_utf8(s)) return out;
  out += std::string(", \"") + key + "_bytes\": [";
  // Through unsigned char, byte 0xFF prints as 255 and not as -1.
  for (size_t i = 0; i < s.size(); ++i) out += (i > 0 ? ", " : "") + std::to_string(static_cast<unsigned char>(s[i]));
  return out + "]";
}

}  // namespace veq
