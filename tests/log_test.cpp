// The log file: repair of a torn last line at open, appending, taking entries back, its one
// reader, and the replay at start that reads through it.

#include "log/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "engine/local/recovery.h"
#include "engine/local/store.h"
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

void PrintTo(const OpenCase& c, std::ostream* os) {
  *os << c.name;
}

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

TEST(Log, StampsAreExactInAnyOrderOfTimes) {
  // The formatted second is kept between calls: going back, forward, within one second and
  // across a day must all read as the time given.
  const std::pair<long long, const char*> cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {999, "1970-01-01T00:00:00.999Z"},
      {1000, "1970-01-01T00:00:01.000Z"},
      {1798000000123, "2026-12-23T04:26:40.123Z"},
      {1798000000007, "2026-12-23T04:26:40.007Z"},
      {1797999999999, "2026-12-23T04:26:39.999Z"},
      {1798000000050, "2026-12-23T04:26:40.050Z"},
      {1798070400000, "2026-12-24T00:00:00.000Z"},
      {951782400000, "2000-02-29T00:00:00.000Z"},
      {1000, "1970-01-01T00:00:01.000Z"},
  };
  for (const auto& [ms, text] : cases) EXPECT_EQ(veq::utc_timestamp(ms), text) << ms;
}

// The one reader: whole entries with their offsets; a torn tail is the end; a start inside
// an entry begins at the next; entries across the reader's chunks come whole.
TEST(LogReader, ReadsWholeEntriesOnly) {
  veqtest::TempDir dir;
  std::string path = dir / "veq.log", text;
  for (int i = 0; i < 3000; ++i) text += "entry " + std::to_string(i) + std::string(40, 'x') + "\n";
  write_file(path, text + "torn");
  int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  for (int64_t from : {int64_t{0}, int64_t{5}}) {
    veq::LogReader r(fd, path, from, static_cast<int64_t>(text.size() + 4));
    std::string line, err;
    int64_t at = -1, expect_at = from == 0 ? 0 : static_cast<int64_t>(text.find('\n') + 1);
    int n = 0;
    while (r.next(&line, &at, &err) == 1) {
      EXPECT_EQ(at, expect_at);
      EXPECT_EQ(line + "\n", text.substr(static_cast<size_t>(at), line.size() + 1));
      expect_at += static_cast<int64_t>(line.size()) + 1;
      ++n;
    }
    EXPECT_EQ(n, from == 0 ? 3000 : 2999);
    EXPECT_EQ(r.pos(), static_cast<int64_t>(text.size()));
  }
  close(fd);
}

// A line longer than any entry comes cut to that length, with its true offset, and what
// follows it is read as before.
TEST(LogReader, AnOverlongLineIsCutAndSkippedPast) {
  veqtest::TempDir dir;
  std::string path = dir / "veq.log";
  std::string huge(300000, 'y');
  write_file(path, "first\n" + huge + "\nlast\n");
  int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  veq::LogReader r(fd, path, 0, static_cast<int64_t>(6 + huge.size() + 6));
  std::string line, err;
  int64_t at = 0;
  ASSERT_EQ(r.next(&line, &at, &err), 1);
  EXPECT_EQ(line, "first");
  ASSERT_EQ(r.next(&line, &at, &err), 1);
  EXPECT_EQ(at, 6);
  EXPECT_EQ(line, huge.substr(0, veq::LogReader::kLongestEntry + 1));
  ASSERT_EQ(r.next(&line, &at, &err), 1);
  EXPECT_EQ(line, "last");
  EXPECT_EQ(at, static_cast<int64_t>(6 + huge.size() + 1));
  EXPECT_EQ(r.next(&line, &at, &err), 0);
  close(fd);
}

// The replay, in process: what a start takes from the log into the store, and what it says.
struct ReplayCase {
  const char* name;
  std::function<void(const std::string& dir)> between;  // done to the files between starts
  int64_t posts;                                        // of "e" after the second start
  const char* note;                                     // a piece of what the second start must say, or "" for nothing
};

std::string signals(int64_t from, int64_t to) {
  std::string out;
  for (int64_t i = from; i <= to; ++i) veq::entry::signal(out, veq::utc_timestamp(1000), veq::Peer{}, "e", i);
  return out;
}

const ReplayCase kReplayCases[] = {
    {"as_it_was", [](const std::string&) {}, 3, ""},
    {"no_store", [](const std::string& d) { unlink((d + "/veq.db").c_str()); }, 3, ""},
    {"log_restored_as_a_copy",  // a new inode, the same content
     [](const std::string& d) {
       std::string text = read_file(d + "/veq.log");
       unlink((d + "/veq.log").c_str());
       write_file(d + "/veq.log", text);
     },
     3, ""},
    {"a_cut_in_the_middle",
     [](const std::string& d) {
       unlink((d + "/veq.db").c_str());
       write_file(d + "/veq.log", signals(1, 1) + signals(3, 3));
     },
     2, "before its change 3 at byte "},
    {"moved_then_killed_before_the_reopen",  // changes 4 and 5 were never folded
     [](const std::string& d) {
       write_file(d + "/veq.log", read_file(d + "/veq.log") + signals(4, 5));
       rename((d + "/veq.log").c_str(), (d + "/veq.log.1").c_str());
     },
     5, ""},
    {"copied_then_cut_then_more_posts",  // copytruncate, then a log longer than the copy
     [](const std::string& d) {
       write_file(d + "/veq.log.1", read_file(d + "/veq.log"));
       EXPECT_EQ(truncate((d + "/veq.log").c_str(), 0), 0);
       int fd = open((d + "/veq.log").c_str(), O_WRONLY | O_APPEND);
       std::string more = signals(4, 9);
       EXPECT_EQ(write(fd, more.data(), more.size()), static_cast<ssize_t>(more.size()));
       close(fd);
     },
     9, ""},
    // Moved, compressed or renamed away with changes not yet folded, then a kill before
    // the reopen: the second name kept beside the log still holds them. Without it, the
    // start says they are lost, and numbers none of them again.
    {"moved_elsewhere_then_killed_before_the_reopen",
     [](const std::string& d) {
       write_file(d + "/veq.log", read_file(d + "/veq.log") + signals(4, 5));
       ASSERT_EQ(mkdir((d + "/elsewhere").c_str(), 0700), 0);
       rename((d + "/veq.log").c_str(), (d + "/elsewhere/veq.log").c_str());
     },
     5, ""},
    {"a_rotated_file_compressed_away",
     [](const std::string& d) {
       write_file(d + "/veq.log", read_file(d + "/veq.log") + signals(4, 5));
       rename((d + "/veq.log").c_str(), (d + "/veq.log.1.gz").c_str());
       write_file(d + "/veq.log", signals(6, 6));
     },
     6, ""},
    {"compressed_away_and_its_second_name_gone",
     [](const std::string& d) {
       write_file(d + "/veq.log", read_file(d + "/veq.log") + signals(4, 5));
       rename((d + "/veq.log").c_str(), (d + "/veq.log.1.gz").c_str());
       unlink((d + "/.veq.log.open").c_str());
       write_file(d + "/veq.log", signals(6, 6));
     },
     4, "changes 4 to 5 are not in"},
    {"moved_elsewhere_and_its_second_name_gone",
     [](const std::string& d) {
       write_file(d + "/veq.log", read_file(d + "/veq.log") + signals(4, 5));
       rename((d + "/veq.log").c_str(), (d + "/moved").c_str());
       unlink((d + "/.veq.log.open").c_str());
     },
     3, "after change 3, if any, are lost; numbering goes on from 1000004"},
    {"a_first_replay_cut_short",  // a new store's first transaction made, then a kill
     [](const std::string& d) {
       unlink((d + "/veq.db").c_str());
       veq::Store fresh;
       std::string err;
       ASSERT_TRUE(fresh.open(d + "/veq.db", false, veq::Store::Check::kFull, &err)) << err;
       ASSERT_TRUE(fresh.fresh());
       struct stat st;
       ASSERT_EQ(stat((d + "/veq.log").c_str(), &st), 0);
       veq::ReplayPoint in_log{st.st_dev, st.st_ino, st.st_size / 3};
       ASSERT_TRUE(fresh.apply({{veq::Change::kSignal, "e", "", 1000, 1}}, in_log, &err, false)) << err;
     },
     3, ""},
    {"a_new_store_left_half_made",  // killed before its rename
     [](const std::string& d) {
       unlink((d + "/veq.db").c_str());
       write_file(d + "/veq.db.new", "");
     },
     3, ""},
    {"copied_then_cut_then_more_notes_than_the_copy_held",
     [](const std::string& d) {
       std::string notes;
       for (int i = 0; i < 1500; ++i)
         veq::entry::note(notes, veq::utc_timestamp(1000), veq::Peer{}, std::string(60, 'n'));
       {  // a start after notes: the point lies far into the file
         write_file(d + "/veq.log", read_file(d + "/veq.log") + notes);
         veq::Log log;
         size_t dropped = 0;
         bool stopped = false;
         std::string err;
         ASSERT_TRUE(log.open(d + "/veq.log", &dropped, &stopped, &err)) << err;
         veq::Store store;
         ASSERT_TRUE(store.open(d + "/veq.db", false, veq::Store::Check::kFull, &err)) << err;
         veq::Recovered r;
         ASSERT_TRUE(veq::recover(log, store, "", &r, &err)) << err;
       }
       write_file(d + "/veq.log.1", read_file(d + "/veq.log"));
       write_file(d + "/veq.log", signals(4, 8) + notes + notes);
     },
     8, ""},
    {"numbers_of_nineteen_digits",
     [](const std::string& d) {
       unlink((d + "/veq.db").c_str());
       write_file(d + "/veq.log", signals(1, 1) + signals(1000000000000000000, 1000000000000000001));
     },
     3, "changes 2 to 999999999999999999 are not in"},
    {"lines_that_are_not_entries",  // a crash's NUL bytes, another program's text
     [](const std::string& d) {
       unlink((d + "/veq.db").c_str());
       std::string one = signals(1, 1), odd = std::string(40, '\0') + "\nnot an entry\n";
       write_file(d + "/veq.log", one + odd + signals(2, 3));
     },
     3, "bytes 60 to 114 of "},
    {"a_log_of_another_store_copied_in_place",
     [](const std::string& d) {
       std::string theirs;
       veq::entry::start(theirs, veq::utc_timestamp(1000), {1, 0, "1.0.0", "/s", "/elsewhere", false, 12345});
       write_file(d + "/veq.log", theirs + signals(4, 22));
     },
     3, "is of a service that kept another database (store 12345, data "},
    {"an_entry_that_cannot_be_read",
     [](const std::string& d) {
       unlink((d + "/veq.db").c_str());
       write_file(d + "/veq.log",
                  signals(1, 2) + "2026-12-22T00:00:00.000Z signal event=\"e\" seq=x\n" + signals(3, 3));
     },
     3, "cannot be read"},
};

class Replay : public testing::TestWithParam<ReplayCase> {};

TEST_P(Replay, EachChangeOnceAndEveryGapSaid) {
  veqtest::TempDir dir;
  const std::string d = dir.path();
  std::string err;
  {
    veq::Log log;
    size_t dropped = 0;
    bool stopped = false;
    ASSERT_TRUE(log.open(d + "/veq.log", &dropped, &stopped, &err)) << err;
    ASSERT_TRUE(log.append(signals(1, 3), &err));
    veq::Store store;
    ASSERT_TRUE(store.open(d + "/veq.db", false, veq::Store::Check::kFull, &err)) << err;
    veq::Recovered r;
    ASSERT_TRUE(veq::recover(log, store, "", &r, &err)) << err;
    ASSERT_EQ(r.changes, 3u);
    log.hold_name();
  }
  GetParam().between(d);
  veq::Log log;
  size_t dropped = 0;
  bool stopped = false;
  ASSERT_TRUE(log.open(d + "/veq.log", &dropped, &stopped, &err)) << err;
  veq::Store store;
  ASSERT_TRUE(store.open(d + "/veq.db", false, veq::Store::Check::kFull, &err)) << err;
  veq::Recovered r;
  ASSERT_TRUE(veq::recover(log, store, "", &r, &err)) << err;
  EXPECT_FALSE(store.fresh());
  EXPECT_NE(access((d + "/veq.db.new").c_str(), F_OK), 0);
  std::string note = GetParam().note;
  if (note.empty()) {
    EXPECT_EQ(r.notes, "");
  } else {
    EXPECT_NE(r.notes.find(note), std::string::npos) << r.notes;
  }
  // Numbers said to be skipped are skipped.
  if (size_t at = note.find("goes on from "); at != std::string::npos) {
    EXPECT_EQ(store.last_seq() + 1, std::stoll(note.substr(at + 13)));
  }
  veq::Store::Cursor c;
  ASSERT_TRUE(store.events(nullptr, &c, &err));
  ASSERT_EQ(c.next(&err), 1);
  EXPECT_EQ(c.number(2), GetParam().posts);
}

INSTANTIATE_TEST_SUITE_P(Log, Replay, testing::ValuesIn(kReplayCases),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
