#include "base/escape.h"

#include <array>

namespace veq {

namespace {

// The bytes that stand for themselves inside quotes: printable ASCII but the quote and
// the backslash.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x7F; ++c) t[static_cast<size_t>(c)] = c != '"' && c != '\\';
  return t;
}();

bool plain(char c) {
  return kPlain[static_cast<unsigned char>(c)];
}

// Length of the well-formed UTF-8 sequence of a code point >= U+00A0 starting at s[i],
// or 0. Surrogates, overlong forms and C1 controls (U+0080..U+009F) do not count.
size_t utf8_length(std::string_view s, size_t i) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  auto cont = [&](size_t k) { return k < s.size() && (at(k) & 0xC0) == 0x80; };
  unsigned char c = at(i);
  if (c >= 0xC2 && c <= 0xDF) {
    if (!cont(i + 1)) return 0;
    return (c == 0xC2 && at(i + 1) < 0xA0) ? 0 : 2;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(i + 1) || !cont(i + 2)) return 0;
    if (c == 0xE0 && at(i + 1) < 0xA0) return 0;   // overlong
    if (c == 0xED && at(i + 1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    if (c == 0xF0 && at(i + 1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && at(i + 1) >= 0x90) return 0;  // beyond U+10FFFF
    return 4;
  }
  return 0;
}

// Code points that make a terminal show a line other than what it holds: the line and
// paragraph separators, and the bidirectional embeddings, overrides and isolates.
bool reorders_display(std::string_view s, size_t i, size_t n) {
  if (n != 3 || static_cast<unsigned char>(s[i]) != 0xE2) return false;
  unsigned char b1 = static_cast<unsigned char>(s[i + 1]), b2 = static_cast<unsigned char>(s[i + 2]);
  return (b1 == 0x80 && b2 >= 0xA8 && b2 <= 0xAE) ||  // U+2028..U+202E
         (b1 == 0x81 && b2 >= 0xA6 && b2 <= 0xA9);    // U+2066..U+2069
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

void append_quoted(std::string& out, std::string_view in) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < in.size();) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    if (c >= 0x20 && c < 0x7F) {
      if (c == '\\' || c == '"') {
        out += '\\';
        out += static_cast<char>(c);
        ++i;
        continue;
      }
      // A run that needs no escape goes in at once: most text is such a run.
      size_t j = i + 1;
      while (j < in.size() && plain(in[j])) ++j;
      out.append(in.data() + i, j - i);
      i = j;
      continue;
    }
    if (size_t n = c >= 0x80 ? utf8_length(in, i) : 0; n > 0 && !reorders_display(in, i, n)) {
      out.append(in.substr(i, n));
      i += n;
      continue;
    }
    if (size_t n = c >= 0x80 ? utf8_length(in, i) : 0; n > 0) {
      // Each byte of such a code point is escaped; the way back gives the same bytes.
      for (size_t k = 0; k < n; ++k) {
        unsigned char b = static_cast<unsigned char>(in[i + k]);
        out += "\\x";
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
      }
      i += n;
      continue;
    }
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
    ++i;
  }
  out += '"';
}

bool unescape(std::string_view in, std::string& out) {
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '\\') {
      out += in[i];
      continue;
    }
    if (++i == in.size()) return false;
    switch (in[i]) {
      case '\\': out += '\\'; break;
      case '"': out += '"'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'x': {
        if (i + 2 >= in.size()) return false;
        int hi = hex_value(in[i + 1]), lo = hex_value(in[i + 2]);
        if (hi < 0 || lo < 0) return false;
        out += static_cast<char>(hi << 4 | lo);
        i += 2;
        break;
      }
      default: return false;
    }
  }
  return true;
}

}  // namespace veq
