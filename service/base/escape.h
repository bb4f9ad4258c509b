// Escaping of names and text for the log, so that an entry is always one line of text with
// no control character in it.
#pragma once

#include <string>
#include <string_view>

namespace veq {

// Appends in to out, quoted: printable ASCII and well-formed UTF-8 of U+00A0 and above stay
// as they are; backslash and quote become \\ and \"; newline, carriage return and tab become
// \n, \r and \t; every other byte (controls, DEL, C1 controls, malformed UTF-8, and the
// bytes of U+2028..U+202E and U+2066..U+2069, which make a terminal show a line other
// than what it holds) becomes \xHH.
void append_quoted(std::string& out, std::string_view in);

// Reverses append_quoted on the text between the quotes. Returns false for a malformed
// escape, leaving out unspecified.
bool unescape(std::string_view in, std::string& out);

}  // namespace veq
