// UnpackPackage: a table of package byte strings with the tree, boxes, traces and result
// each must give; hostile names; a valid package cut at every byte; files that cannot be
// written or held in memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "install/installer.h"
#include "install/package_records.h"
#include "install_fixture.h"
#include "support/file_size_limit.h"

namespace {

using installtest::Package;
using Strings = std::vector<std::string>;

const char kPackage[] = "pkg";

struct PackageCase {
  const char* what;
  std::string bytes;
  Strings before;  // made first: "name/" a folder, "name=content" a file
  Strings tree;    // the game folder afterwards, without the package
  Strings boxes;   // "caption|text"
  Strings traces;  // all of them, in order
  bool result;
};

// A table of cases, a row each.
// NOLINTNEXTLINE(readability-function-size)
std::vector<PackageCase> Cases() {
  const std::string kUnpackError = std::string("unpack error|") + kPackage;
  return {
      {"shortest end record", Package().End().Bytes(), {}, {}, {}, {"Unpack pkg"}, true},
      {"end record with name length 0",
       "e" + std::string(1, '\0'),
       {},
       {},
       {kUnpackError},
       {"Unpack pkg", "name not exist"},
       false},
      {"empty package", "", {}, {}, {kUnpackError}, {"Unpack pkg", "code not exist"}, false},
      // A package that fails leaves the game's files as they were: nothing of it is moved.
      {"ends after a complete file record",
       Package().File("a", "abc").Bytes(),
       {"a=old"},
       {"a=old"},
       {kUnpackError},
       {"Unpack pkg", "mkfile a", "code not exist"},
       false},
      {"folders and files with both separators",
       Package().Folder("a").Folder("a\\b").File("a\\b\\c", "xyz").File("a/d", "1").Folder("a/e").End().Bytes(),
       {},
       {"a/", "a/b/", "a/b/c=xyz", "a/d=1", "a/e/"},
       {},
       {"Unpack pkg", "mkdir a", "mkdir a\\b", "mkfile a\\b\\c", "mkfile a/d", "mkdir a/e"},
       true},
      {"folder that exists already",
       Package().Folder("a").File("a\\x", "1").End().Bytes(),
       {"a/"},
       {"a/", "a/x=1"},
       {},
       {"Unpack pkg", "mkdir a", "mkfile a\\x"},
       true},
      {"file of size 0",
       Package().File("empty", "").End().Bytes(),
       {},
       {"empty="},
       {},
       {"Unpack pkg", "mkfile empty"},
       true},
      {"existing file is overwritten",
       Package().File("a", "new").End().Bytes(),
       {"a=old and longer"},
       {"a=new"},
       {},
       {"Unpack pkg", "mkfile a"},
       true},
      {"a folder neither listed nor existing is made at the move",
       Package().File("x\\y", "1").End().Bytes(),
       {},
       {"x/", "x/y=1"},
       {},
       {"Unpack pkg", "mkfile x\\y"},
       true},
      {"nothing is moved when a record's place is taken",
       Package().File("a", "1").File("x\\y", "2").File("b", "3").End().Bytes(),
       {"x=a file"},
       {"x=a file"},
       {"Fail to write the file|x\\y"},
       {"Unpack pkg", "mkfile a", "mkfile x\\y", "mkfile b", "x\\y is in the way of the package"},
       false},
      {"a folder where a file goes is in the way",
       Package().File("a", "1").End().Bytes(),
       {"a/"},
       {"a/"},
       {"Fail to write the file|a"},
       {"Unpack pkg", "mkfile a", "a is in the way of the package"},
       false},
      {"each name carries its own NUL",
       Package().Record('d', std::string("abcd") + '\0').File("xy", "q").End().Bytes(),
       {},
       {"abcd/", "xy=q"},
       {},
       {"Unpack pkg", "mkdir abcd", "mkfile xy"},
       true},
      {"name is the text up to its first NUL",
       Package().Record('d', std::string("ab") + '\0' + "cd" + '\0').End().Bytes(),
       {},
       {"ab/"},
       {},
       {"Unpack pkg", "mkdir ab"},
       true},
      {"upper-case D",
       Package().Record('D', std::string("a") + '\0').Bytes(),
       {},
       {},
       {kUnpackError},
       {"Unpack pkg", "error code D[68]"},
       false},
      {"upper-case F",
       Package().Record('F', std::string("a") + '\0').Size(1).Raw("x").Bytes(),
       {},
       {},
       {kUnpackError},
       {"Unpack pkg", "error code F[70]"},
       false},
      {"upper-case E",
       Package().Record('E', std::string(1, '\0')).Bytes(),
       {},
       {},
       {kUnpackError},
       {"Unpack pkg", "error code E[69]"},
       false},
      {"records after an unknown code are not read",
       Package().File("a", "1").Record('x', std::string(1, '\0')).File("b", "2").End().Bytes(),
       {},
       {},
       {kUnpackError},
       {"Unpack pkg", "mkfile a", "error code x[120]"},
       false},
      {"bytes after the end record are never read",
       Package().End().Raw("garbage").Bytes(),
       {},
       {},
       {},
       {"Unpack pkg"},
       true},
      {"name length byte missing", "f", {}, {}, {kUnpackError}, {"Unpack pkg", "len not exist"}, false},
      {"name shorter than its length",
       Package()
           .Raw("f\x05"
                "ab")
           .Bytes(),
       {},
       {},
       {kUnpackError},
       {"Unpack pkg", "name not exist"},
       false},
      {"size missing",
       Package().Record('f', std::string("a") + '\0').Raw("\x01").Bytes(),
       {},
       {},
       {kUnpackError},
       {"Unpack pkg", "size not exist"},
       false},
      // The sound forms of what the format leaves open.
      {"name without its NUL is malformed",
       Package().Record('d', "abc").Folder("b").End().Bytes(),
       {},
       {},
       {kUnpackError},
       {"Unpack pkg", "name without NUL"},
       false},
      {"end record name without NUL is still the end",
       Package().Record('e', "x").Raw("f").Bytes(),
       {},
       {},
       {},
       {"Unpack pkg"},
       true},
      {"package ending inside a content writes no partial file",
       Package().File("a", "1").Record('f', std::string("b") + '\0').Size(10).Raw("abc").Bytes(),
       {"b=keep"},
       {"b=keep"},
       {kUnpackError},
       {"Unpack pkg", "mkfile a", "content not exist"},
       false},
      {"content size beyond the package opens no file",
       Package().Record('f', std::string("b") + '\0').Size(0x7FFFFFFFu).Raw("abc").Bytes(),
       {"b=keep"},
       {"b=keep"},
       {kUnpackError},
       {"Unpack pkg", "content not exist"},
       false},
      // kespack never builds a content of 2 GiB or more, whatever the package holds.
      {"content of 2 GiB",
       Package().Record('f', std::string("b") + '\0').Size(0x80000000u).Raw("abc").Bytes(),
       {},
       {},
       {kUnpackError},
       {"Unpack pkg", "content too large [2147483648]"},
       false},
      {"content of 4 GiB - 1",
       Package().Record('f', std::string("b") + '\0').Size(0xFFFFFFFFu).Raw("abc").Bytes(),
       {},
       {},
       {kUnpackError},
       {"Unpack pkg", "content too large [4294967295]"},
       false},
  };
}

class UnpackPackageTest : public installtest::InstallTest {
 protected:
  void Prepare(const Strings& before) {
    for (const std::string& entry : before) {
      size_t eq = entry.find('=');
      if (eq == std::string::npos) {
        MakeFolder(entry.substr(0, entry.size() - 1));
      } else {
        WriteFile(entry.substr(0, eq), entry.substr(eq + 1));
      }
    }
  }
};

TEST_F(UnpackPackageTest, TableOfPackages) {
  for (const PackageCase& c : Cases()) {
    SCOPED_TRACE(c.what);
    for (const auto& e : std::filesystem::directory_iterator(".")) std::filesystem::remove_all(e.path());
    Prepare(c.before);
    WriteFile(kPackage, c.bytes);
    ScriptedUi ui;
    installtest::RecordingHost sink(ui);
    traces_.Clear();

    bool result = install::UnpackPackage(kPackage, sink);

    EXPECT_EQ(result, c.result);
    EXPECT_EQ(sink.recorded, c.result ? 1 : 0);
    EXPECT_EQ(Tree({kPackage}), c.tree);
    Strings boxes;
    for (const ScriptedUi::Event& e : ui.Boxes()) {
      boxes.push_back(e.caption + "|" + e.text);
      EXPECT_EQ(e.window, nullptr) << "the unpacker's boxes have no owner";
    }
    EXPECT_EQ(boxes, c.boxes);
    EXPECT_EQ(traces_.Lines(), c.traces);
  }
}

TEST_F(UnpackPackageTest, StatusLineNamesTheFolderAndTheFileBeingMade) {
  WriteFile(kPackage, Package().Folder("maps").File("maps\\field.bin", "x").End().Bytes());
  ASSERT_TRUE(install::UnpackPackage(kPackage, sink_));
  EXPECT_EQ(StatusTexts(), (Strings{"Make the maps folder", "Writing the maps\\field.bin file"}));
}

TEST_F(UnpackPackageTest, PackageThatCannotBeOpened) {
  EXPECT_FALSE(install::UnpackPackage("missing", sink_));
  EXPECT_EQ(Boxes(), Strings{"Fail to open the file|missing"});
  EXPECT_EQ(sink_.recorded, 0);
  EXPECT_TRUE(traces_.Lines().empty());
}

// Every hostile name, as a folder and as a file record, fails like a file that cannot
// be created: its box, false, nothing recorded, nothing made inside or beside the folder.
TEST_F(UnpackPackageTest, HostileNamesAreRefusedAndThePatchIsNotRecorded) {
  std::string absolute = (std::filesystem::current_path().parent_path() / "evil").string();
  const Strings names = {"..\\evil", "../evil", "a\\..\\..\\evil", "\\evil", "/evil", absolute, "C:evil", "evil:stream",
                         "CON",      "nul.txt", "evil.",           "evil ",  "e*vil", "e?vil",  "e<v>il", "e\x01vil",
                         "",         "a\\\\b",  "\\\\?\\C:\\evil"};
  for (char code : {'d', 'f'}) {
    for (const std::string& name : names) {
      SCOPED_TRACE(std::string(1, code) + " " + name);
      for (const auto& e : std::filesystem::directory_iterator(".")) std::filesystem::remove_all(e.path());
      Package package;
      package.File("good", "1");
      if (code == 'd')
        package.Folder(name);
      else
        package.File(name, "bad");
      package.End();
      WriteFile(kPackage, package.Bytes());
      ScriptedUi ui;
      installtest::RecordingHost sink(ui);

      EXPECT_FALSE(install::UnpackPackage(kPackage, sink));

      EXPECT_EQ(sink.recorded, 0);
      ASSERT_EQ(ui.Boxes().size(), 1u);
      EXPECT_EQ(ui.Boxes()[0].caption, "Fail to write the file");
      EXPECT_EQ(ui.Boxes()[0].text, name);
      EXPECT_EQ(Tree({kPackage}), Strings{});
      EXPECT_TRUE(Outside().empty());
    }
  }
}

// The package cut after every byte: never a crash, never a file with bytes that were not
// in the package. Only the whole package is installed: a cut one shows the "unpack error"
// box, fails, and leaves nothing of it.
TEST_F(UnpackPackageTest, PackageCutAtEveryByte) {
  struct Step {
    Package record;
    std::string entry;  // what the record adds to the tree
  };
  std::vector<Step> steps;
  steps.push_back({Package().Folder("d"), "d/"});
  steps.push_back({Package().File("d\\f", "hello"), "d/f=hello"});
  steps.push_back({Package().File("g", ""), "g="});
  steps.push_back({Package().File("h", "xyz"), "h=xyz"});
  steps.push_back({Package().End(), ""});
  std::string whole;
  std::vector<size_t> ends;
  for (const Step& s : steps) {
    whole += s.record.Bytes();
    ends.push_back(whole.size());
  }

  for (size_t cut = 0; cut <= whole.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    for (const auto& e : std::filesystem::directory_iterator(".")) std::filesystem::remove_all(e.path());
    WriteFile(kPackage, whole.substr(0, cut));
    ScriptedUi ui;
    installtest::RecordingHost sink(ui);

    EXPECT_EQ(install::UnpackPackage(kPackage, sink), cut == whole.size());

    // Nothing of a cut package reaches the game folder.
    Strings expected;
    for (size_t i = 0; i < steps.size(); ++i) {
      if (cut == whole.size() && !steps[i].entry.empty()) expected.push_back(steps[i].entry);
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Tree({kPackage}), expected);
    EXPECT_EQ(sink.recorded, cut == whole.size() ? 1 : 0);
    EXPECT_EQ(ui.Boxes().size(), cut == whole.size() ? 0u : 1u);
  }
}

// The host's allocator refuses every block: the package is still read (with stdio's own
// buffer), but no file can be copied.
TEST_F(UnpackPackageTest, ContentThatFindsNoMemoryIsRefused) {
  sink_.failAfter = 0;
  WriteFile(kPackage, Package().Folder("a").File("a\\big", "content").End().Bytes());

  bool result = install::UnpackPackage(kPackage, sink_);

  EXPECT_FALSE(result);
  EXPECT_EQ(sink_.recorded, 0);
  EXPECT_EQ(Boxes(), Strings{"Fail to write the file|a\\big"});
  EXPECT_EQ(Tree({kPackage}), Strings{});
  EXPECT_TRUE(traces_.Contains("no memory for a\\big [7]"));
}

// Contents much larger than the copy's piece are written whole, and the memory asked of
// the host stays the same whatever the contents' sizes.
TEST_F(UnpackPackageTest, LargeContentsAreCopiedInPieces) {
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 65536);
  std::string bigger = big + big;
  WriteFile(kPackage, Package().File("big", big).File("bigger", bigger).File("small", "s").End().Bytes());

  ASSERT_TRUE(install::UnpackPackage(kPackage, sink_));

  EXPECT_EQ(Tree({kPackage}), (Strings{"big=" + big, "bigger=" + bigger, "small=s"}));
  EXPECT_LE(sink_.largestAllocation, size_t{1} << 20);
}

// A file whose content could not be written whole is removed, not left looking installed.
// A disk full after 64 KiB fails the write (the client follows no link, so /dev/full
// cannot stand in); where there is no such limit the test is skipped.
TEST_F(UnpackPackageTest, FailingWriteRemovesTheShortFile) {
  WriteFile(kPackage, Package().File("full", std::string(100000, 'x')).End().Bytes());
  FileSizeLimit disk(65536);
  if (!disk.Active()) GTEST_SKIP() << "no file size limit to write against";

  EXPECT_FALSE(install::UnpackPackage(kPackage, sink_));

  EXPECT_EQ(sink_.recorded, 0);
  EXPECT_EQ(Boxes(), Strings{"Fail to write the file|full"});
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status("full")));
  EXPECT_TRUE(traces_.Contains("fwrite:err full"));
}

// The records of a large package are staged in several folders of the staging tree: every
// one is placed, in the package's order (a name written twice keeps its last content,
// here from another staging folder than its first), and nothing staged is left.
TEST_F(UnpackPackageTest, ManyRecordsAcrossStagingFoldersArePlacedInOrder) {
  Package package;
  Strings expected;
  for (int i = 0; i < 300; ++i) {
    const std::string name = "f" + std::to_string(i % 3) + "\\r" + std::to_string(i);
    if (i % 100 == 0) package.Folder("f" + std::to_string(i / 100));
    package.File(i == 260 ? "f2\\r5" : name, "content " + std::to_string(i));
    if (i != 260 && i != 5)
      expected.push_back("f" + std::to_string(i % 3) + "/r" + std::to_string(i) + "=content " + std::to_string(i));
  }
  expected.push_back("f2/r5=content 260");
  expected.insert(expected.end(), {"f0/", "f1/", "f2/"});
  std::sort(expected.begin(), expected.end());
#ifdef _WIN32
  // Windows takes a name that differs only in case for the same file: the later record
  // still wins when the records are renamed several at a time.
  package.File("F1\\R4", "content 300");
  expected.erase(std::find(expected.begin(), expected.end(), "f1/r4=content 4"));
  expected.push_back("f1/r4=content 300");
  std::sort(expected.begin(), expected.end());
#endif
  WriteFile(kPackage, package.End().Bytes());

  ASSERT_TRUE(install::UnpackPackage(kPackage, sink_));

  Strings placed = Tree({kPackage});
#ifdef _WIN32
  for (std::string& line : placed) {
    for (char& c : line) c = c == 'F' || c == 'R' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  std::sort(placed.begin(), placed.end());
#endif
  EXPECT_EQ(placed, expected);
  EXPECT_EQ(sink_.recorded, 1);
}

// Names Windows takes for one file are renamed in one lane, whatever the number of lanes;
// the lanes still spread other names.
TEST(RenameLanes, NamesOfOneFileShareALane) {
  const std::vector<std::vector<std::string>> sameFile = {
      {"data\\Map.DAT", "DATA/map.dat", "data/MAP.dat"},
      {"\xb8\xca\\a.txt", "\xb8\xca/A.TXT"},
      {"\xb0\x41.txt", "\xb0\x61.TXT"},  // letters as trail bytes: too alike, one lane
  };
  for (size_t lanes = 1; lanes <= 8; ++lanes) {
    for (const auto& names : sameFile) {
      for (const std::string& name : names)
        EXPECT_EQ(install::RenameLaneOf(name, lanes), install::RenameLaneOf(names[0], lanes)) << name << " " << lanes;
    }
  }
  std::set<size_t> used;
  for (int i = 0; i < 64; ++i) used.insert(install::RenameLaneOf("data\\file" + std::to_string(i), 4));
  EXPECT_EQ(used.size(), 4u);
}

}  // namespace
