// The log escaper: each kind of byte, and the way back.

#include "base/escape.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Case {
  std::string in;
  std::string out;
};

TEST(Escape, EachKindOfByte) {
  const Case cases[] = {
      {"", "\"\""},
      {"plain text 123", "\"plain text 123\""},
      {"say \"hi\" \\o/", "\"say \\\"hi\\\" \\\\o/\""},
      {"a\nb\rc\td", "\"a\\nb\\rc\\td\""},
      {std::string("nul\0esc\x1b[31m del\x7f", 17), "\"nul\\x00esc\\x1b[31m del\\x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9d\x84\x9e", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9d\x84\x9e\""},
      {"\xc2\x85\xc2\x9f\xc2\xa0", "\"\\xc2\\x85\\xc2\\x9f\xc2\xa0\""},             // C1 controls
      {"\xff\xc0\xaf", "\"\\xff\\xc0\\xaf\""},                                      // never UTF-8, overlong
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},                                      // a surrogate
      {"\xe0\x80\xaf\xf4\x90\x80\x80", "\"\\xe0\\x80\\xaf\\xf4\\x90\\x80\\x80\""},  // overlong, too high
      {"cut \xe2\x82", "\"cut \\xe2\\x82\""},                                       // truncated sequence
      // Separators and bidirectional controls; their neighbours stay as they are.
      {"a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       "\"a\\xe2\\x80\\xa8"
       "b\\xe2\\x80\\xa9\""},                                              // U+2028, U+2029
      {"\xe2\x80\xaa\xe2\x80\xae", "\"\\xe2\\x80\\xaa\\xe2\\x80\\xae\""},  // U+202A, U+202E
      {"\xe2\x81\xa6\xe2\x81\xa9", "\"\\xe2\\x81\\xa6\\xe2\\x81\\xa9\""},  // U+2066, U+2069
      {"\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa",
       "\"\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa\""},  // U+2027, U+202F, U+2065, U+206A
  };
  for (const auto& c : cases) {
    std::string out;
    veq::append_quoted(out, c.in);
    EXPECT_EQ(out, c.out);
    std::string back;
    ASSERT_TRUE(veq::unescape(out.substr(1, out.size() - 2), back)) << out;
    EXPECT_EQ(back, c.in);
  }
}

TEST(Escape, MalformedEscapesAreRejected) {
  for (const char* bad : {"\\", "\\q", "\\x", "\\x4", "\\xg0", "ab\\"}) {
    std::string out;
    EXPECT_FALSE(veq::unescape(bad, out)) << bad;
  }
}

}  // namespace
