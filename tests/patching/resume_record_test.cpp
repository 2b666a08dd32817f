// The resume record: how its text is read and written, the keep rule with its cap, and
// when the record file is touched.
#include "patching/resume_record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_folder.h"

namespace {

using patching::ResumeLine;
using Lines = std::vector<ResumeLine>;

// Checks the resume record on two levels: pure functions that parse, format, keep and drop lines
// in memory, and ResumeRecord, which ties those lines to a file. A line holds a patch number, a
// size and a name, in that order, and the name runs to the line end, so it may contain spaces.
// Most cases parse a text, change the lines and format them again, so that whole texts can be
// compared. ResumeRecord is loaded first, and then Keep, Drop and Clear carry its changes to the
// file.
std::string LineOf(int i) { return std::to_string(i) + " 100 f" + std::to_string(i) + ".bin\n"; }

// The text for a smaller count is a prefix of the text for a larger one, so LinesOf(6).size() is
// the offset at which the line of f6.bin starts.
std::string LinesOf(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += LineOf(i);
  return text;
}

std::string FileText() {
  const std::vector<uint8_t> bytes = ReadFileBytes("kespatch.resume");
  return std::string(bytes.begin(), bytes.end());
}

// Two kinds of bad input differ. A line that ends properly but lacks a number or a name is skipped
// and reading goes on; a NUL, an overlong line or a missing line end stops the reading, and the
// lines before it stay. The NUL row passes its length of 20 explicitly, since a plain literal
// would be cut at the NUL.
TEST(ResumeRecord, ParsesTableOfTexts) {
  // The longest line read, its line end included, and one a byte longer.
  const std::string longest = "1 2 " + std::string(patching::kMaxResumeLineBytes - 5, 'n') + "\n";
  // 4 bytes of numbers and spaces, the limit less 4 for the name and 1 line end make the limit
  // plus 1.
  const std::string tooLong = "1 2 " + std::string(patching::kMaxResumeLineBytes - 4, 'n') + "\n";
  struct Case {
    const char* what;
    std::string text;
    Lines expected;
  } cases[] = {
      {"empty", "", {}},
      {"one line", "2 5000 r.bin\n", {{2, 5000, "r.bin"}}},
      {"a 6-byte line", "1 2 a\n", {{1, 2, "a"}}},
      {"a name with spaces and folders", "3 10 data\\a b.bin\n", {{3, 10, "data\\a b.bin"}}},
      {"two files", "2 900 q.bin\n2 5000 r.bin\n", {{2, 900, "q.bin"}, {2, 5000, "r.bin"}}},
      {"an unreadable line names nothing", "x y z\n2 5 b\n", {{2, 5, "b"}}},
      {"a line without a name", "1 2\n1 2 \n4 4 d\n", {{4, 4, "d"}}},
      {"cut short", "2 5000 r.b", {}},
      {"cut after a whole line", "1 2 a\n2 3 b", {{1, 2, "a"}}},
      {"a NUL ends the reading", std::string("1 2 a\n1 2 b\0c\n3 3 c\n", 20), {{1, 2, "a"}}},
      {"garbage", "\x01\x02garbage", {}},
      {"the longest line", longest, {{1, 2, longest.substr(4, longest.size() - 5)}}},
      {"a longer line ends the reading", "1 2 a\n" + tooLong + "3 3 c\n", {{1, 2, "a"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(patching::ParseResumeRecord(c.text), c.expected);
  }
}

TEST(ResumeRecord, ReadsNoMoreThanTheCap) {
  // The lines run from f0 to f64. Reading keeps the first 64 and ignores the last, whereas keeping
  // a new line at the cap gives up the oldest.
  const Lines lines = patching::ParseResumeRecord(LinesOf(65));
  // Stops the test on a wrong count, as back() on an empty vector is undefined.
  ASSERT_EQ(lines.size(), patching::kMaxResumeLines);
  EXPECT_EQ(lines.back().name, "f63.bin");
}

TEST(ResumeRecord, FormatIsReadBackAsWritten) {
  const Lines lines = {{1, 2, "a"}, {7, 2147483647, "data\\a b.bin"}};
  EXPECT_EQ(patching::FormatResumeRecord(lines), "1 2 a\n7 2147483647 data\\a b.bin\n");
  EXPECT_EQ(patching::ParseResumeRecord(patching::FormatResumeRecord(lines)), lines);
  EXPECT_EQ(patching::FormatResumeRecord({}), "");
}

TEST(ResumeRecord, KeepRuleTable) {
  struct Case {
    const char* what;
    std::string before;
    ResumeLine kept;
    std::string after;
  } cases[] = {
      {"first line", "", {2, 5000, "r.bin"}, "2 5000 r.bin\n"},
      {"other files keep their lines", "2 900 q.bin\n", {2, 5000, "r.bin"}, "2 900 q.bin\n2 5000 r.bin\n"},
      {"the name's old line goes, the new one is last",
       "1 5000 r.bin\n2 900 q.bin\n",
       {2, 5000, "r.bin"},
       "2 900 q.bin\n2 5000 r.bin\n"},
      {"a longer name is another file", "2 5000 r.bin2\n", {2, 5000, "r.bin"}, "2 5000 r.bin2\n2 5000 r.bin\n"},
      {"at the cap the oldest goes",
       LinesOf(64),
       {9, 9, "new.bin"},
       LinesOf(64).substr(LineOf(0).size()) + "9 9 new.bin\n"},
      {"at the cap a replaced line frees its own place",
       LinesOf(64),
       {9, 9, "f5.bin"},
       LinesOf(5) + LinesOf(64).substr(LinesOf(6).size()) + "9 9 f5.bin\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Lines lines = patching::ParseResumeRecord(c.before);
    patching::KeepResumeLine(lines, c.kept);
    EXPECT_EQ(patching::FormatResumeRecord(lines), c.after);
  }
}

TEST(ResumeRecord, DropTakesOnlyTheNamedLine) {
  Lines lines = patching::ParseResumeRecord("2 900 q.bin\n2 5000 r.bin\n");
  // Names match whole, not by prefix; the result tells whether a line was taken out.
  EXPECT_FALSE(patching::DropResumeLine(lines, "r.bi"));
  EXPECT_TRUE(patching::DropResumeLine(lines, "r.bin"));
  EXPECT_EQ(patching::FormatResumeRecord(lines), "2 900 q.bin\n");
}

TEST(ResumeRecord, FileIsWrittenOnlyWhenItsLinesChange) {
  TempFolder folder;
  patching::ResumeRecord record("kespatch.resume");
  record.Load();
  EXPECT_TRUE(record.Lines().empty()) << "no record file is an empty record";
  EXPECT_FALSE(record.Names("r.bin", 2, 5000));

  ASSERT_TRUE(record.Keep("r.bin", 2, 5000));
  ASSERT_TRUE(record.Keep("q.bin", 2, 900));
  EXPECT_EQ(FileText(), "2 5000 r.bin\n2 900 q.bin\n");
  EXPECT_TRUE(record.Names("r.bin", 2, 5000));
  EXPECT_FALSE(record.Names("r.bin", 3, 5000)) << "another patch";
  EXPECT_FALSE(record.Names("r.bin", 2, 4999)) << "another size";

  // A file that never had a line costs no write: the file stays as it is.
  const std::string marker = "2 5000 r.bin\n2 900 q.bin\n#";
  // The trailing # is put there behind the record's back: any rewrite from its lines would lose
  // it, so finding it afterwards proves that Drop did not write. Drop still returns true, because
  // having nothing to remove is no failure.
  WriteFileBytes("kespatch.resume", std::vector<uint8_t>(marker.begin(), marker.end()));
  ASSERT_TRUE(record.Drop("other.bin"));
  EXPECT_EQ(FileText(), marker);

  // This name has a line, so the file is rewritten and the # disappears with it.
  ASSERT_TRUE(record.Drop("r.bin"));
  EXPECT_EQ(FileText(), "2 900 q.bin\n");

  // A record read anew holds what the file holds.
  patching::ResumeRecord again("kespatch.resume");
  again.Load();
  EXPECT_TRUE(again.Names("q.bin", 2, 900));

  ASSERT_TRUE(record.Drop("q.bin"));
  EXPECT_FALSE(FileExists("kespatch.resume")) << "a record without lines is no file";
  // Puts the file back, so that Clear has both a line and a file to remove.
  ASSERT_TRUE(record.Keep("q.bin", 2, 900));
  record.Clear();
  EXPECT_FALSE(FileExists("kespatch.resume"));
  EXPECT_TRUE(record.Lines().empty());
}

}  // namespace
