// Fuzzes the log escaper: the result is one quoted line with no control character, and
// unescaping it gives back the input exactly.

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>

#include "base/escape.h"
#include "fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string out;
  veq::append_quoted(out, in);
  if (out.size() < 2 || out.front() != '"' || out.back() != '"') __builtin_trap();
  for (size_t i = 0; i < out.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(out[i]);
    if (c < 0x20 || c == 0x7F) __builtin_trap();
    // A C1 control (U+0080..U+009F) written as UTF-8 is a control character too.
    if (c == 0xC2 && i + 1 < out.size() && static_cast<unsigned char>(out[i + 1]) < 0xA0) __builtin_trap();
    // Nor may a line or paragraph separator or a bidirectional control pass.
    if (c == 0xE2 && i + 2 < out.size()) {
      unsigned char b1 = static_cast<unsigned char>(out[i + 1]), b2 = static_cast<unsigned char>(out[i + 2]);
      if ((b1 == 0x80 && b2 >= 0xA8 && b2 <= 0xAE) || (b1 == 0x81 && b2 >= 0xA6 && b2 <= 0xA9)) __builtin_trap();
    }
  }
  std::string back;
  if (!veq::unescape(std::string_view(out).substr(1, out.size() - 2), back) || back != in) __builtin_trap();
  return 0;
}
