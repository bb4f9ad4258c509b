// The log file: repair of a torn last line at open, appending, and taking entries back.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "log/log.h"
#include "support/process.h"

using veqtest::read_file;
using veqtest::write_file;

namespace {

struct OpenCase {
  const char* name;
  std::string before;
  std::string after;
  size_t dropped;
};

const std::string kLongLine(10000, 'x');  // longer than one read of the repair

const OpenCase kOpenCases[] = {
    {"new_file", "", "", 0},
    {"whole_entries", "a\nb\n", "a\nb\n", 0},
    {"torn_last_line", "a\nb\npart", "a\nb\n", 4},
    {"no_line_end_at_all", "only part", "", 9},
    {"just_a_line_end", "\n", "\n", 0},
    {"torn_line_longer_than_a_read", "a\n" + kLongLine, "a\n", kLongLine.size()},
    {"whole_line_longer_than_a_read", "a\n" + kLongLine + "\n", "a\n" + kLongLine + "\n", 0},
    {"torn_after_a_long_line", kLongLine + "\n" + kLongLine, kLongLine + "\n", kLongLine.size()},
};

void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.name; }

class LogOpen : public testing::TestWithParam<OpenCase> {};

TEST_P(LogOpen, KeepsExactlyTheWholeEntries) {
  const OpenCase& c = GetParam();
  veqtest::TempDir dir;
  std::string path = dir / "veq.log";
  if (!c.before.empty()) write_file(path, c.before);
  veq::Log log;
  size_t dropped = 99;
  bool stopped = false;
  std::string err;
  ASSERT_TRUE(log.open(path, &dropped, &stopped, &err)) << err;
  EXPECT_EQ(dropped, c.dropped);
  EXPECT_EQ(read_file(path), c.after);
  // Appending goes on after what was kept.
  ASSERT_TRUE(log.append("next\n", &err)) << err;
  EXPECT_EQ(read_file(path), c.after + "next\n");
}

INSTANTIATE_TEST_SUITE_P(Log, LogOpen, testing::ValuesIn(kOpenCases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(Log, EveryTruncationKeepsItsWholeEntries) {
  const std::string full = "2026-12-22T00:00:00.000Z start pid=1\nnote text=\"a\"\n\nsignal event=\"e\"\n";
  veqtest::TempDir dir;
  std::string path = dir / "veq.log";
  for (size_t len = 0; len <= full.size(); ++len) {
    write_file(path, full.substr(0, len));
    veq::Log log;
    size_t dropped = 0;
    bool stopped = false;
    std::string err;
    ASSERT_TRUE(log.open(path, &dropped, &stopped, &err)) << err;
    size_t keep = full.rfind('\n', len == 0 ? 0 : len - 1);
    keep = (len == 0 || keep == std::string::npos) ? 0 : keep + 1;
    EXPECT_EQ(read_file(path), full.substr(0, keep)) << "cut at " << len;
    EXPECT_EQ(dropped, len - keep) << "cut at " << len;
  }
}

TEST(Log, TakesEntriesBackAndRefusesWhatIsNotAFile) {
  veqtest::TempDir dir;
  std::string path = dir / "veq.log";
  veq::Log log;
  size_t dropped = 0;
  bool stopped = false;
  std::string err;
  ASSERT_TRUE(log.open(path, &dropped, &stopped, &err)) << err;
  ASSERT_TRUE(log.append("one\n", &err));
  ASSERT_TRUE(log.append("two\nthree\n", &err));
  ASSERT_TRUE(log.take_back(10, &err)) << err;
  EXPECT_EQ(read_file(path), "one\n");
  EXPECT_FALSE(log.take_back(5, &err));  // more than the file holds
  EXPECT_EQ(read_file(path), "one\n");

  ASSERT_EQ(mkdir((dir / "dir").c_str(), 0700), 0);
  veq::Log other;
  EXPECT_FALSE(other.open(dir / "dir", &dropped, &stopped, &err));
}

}  // namespace
