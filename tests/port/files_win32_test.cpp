// The file helpers on Windows with the attribute query replaced: a reparse point (a
// symbolic link, a junction) at the file or at any folder of a relative name stops the
// call before it touches the disk; without one the real calls run.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "port/files.h"
#include "port/files_win32.h"
#include "support/temp_folder.h"

namespace {

constexpr uint32_t kFolder = 0x10;  // FILE_ATTRIBUTE_DIRECTORY
constexpr uint32_t kArchive = 0x20;
constexpr uint32_t kLink = port::kReparsePointAttribute;

std::map<std::string, uint32_t> fakeAttributes;
std::vector<std::string> asked;

uint32_t FakeAttributes(const char* name) {
  asked.push_back(name);
  auto it = fakeAttributes.find(name);
  return it == fakeAttributes.end() ? port::kNoFileAttributes : it->second;
}

class FilesWin32Test : public testing::Test {
 protected:
  void SetUp() override {
    fakeAttributes = {{"data", kFolder},
                      {"junction", kFolder | kLink},
                      {"data\\junction", kFolder | kLink},
                      {"data\\link.txt", kArchive | kLink},
                      {"link.txt", kArchive | kLink}};
    asked.clear();
    port::QueryFileAttributes = FakeAttributes;
  }
  void TearDown() override { port::QueryFileAttributes = saved_; }

  TempFolder folder;

 private:
  port::FileAttributesQuery saved_ = port::QueryFileAttributes;
};

TEST_F(FilesWin32Test, AReparsePointInTheWayStopsTheCall) {
  struct Case {
    const char* name;
    const char* mode;
  } opens[] = {
      {"junction\\a.txt", "wb"},
      {"junction/a.txt", "rb"},
      {"data\\junction\\a.txt", "wb"},
      {"data/junction\\deeper\\a.txt", "ab"},
      {"link.txt", "rb"},
      {"data\\link.txt", "r+b"},
  };
  for (const Case& c : opens) {
    FILE* f = port::OpenFile(c.name, c.mode);
    EXPECT_EQ(f, nullptr) << c.name;
    if (f != nullptr) std::fclose(f);
  }
  EXPECT_FALSE(port::MakeFolder("junction\\sub"));
  EXPECT_FALSE(port::MakeFolder("data\\junction\\sub"));
  EXPECT_FALSE(port::RemoveFile("data\\junction\\a.txt"));
  EXPECT_TRUE(std::filesystem::is_empty(folder.Path())) << "nothing reached the disk";
}

TEST_F(FilesWin32Test, EveryFolderOfARelativeNameIsAskedAbout) {
  struct Case {
    const char* name;
    bool withLast;
    std::vector<std::string> asked;
  } cases[] = {
      {"a\\b\\c.txt", true, {"a", "a\\b", "a\\b\\c.txt"}},
      {"a/b\\c.txt", false, {"a", "a/b"}},
      {"c.txt", true, {"c.txt"}},
      {"a\\\\b", true, {"a", "a\\\\b"}},
      {"C:\\games\\x.txt", true, {"C:\\games\\x.txt"}},  // the folders of an absolute name are the caller's
  };
  for (const Case& c : cases) {
    asked.clear();
    EXPECT_FALSE(port::ReparsePointInTheWay(c.name, c.withLast)) << c.name;
    EXPECT_EQ(asked, c.asked) << c.name;
  }
}

TEST_F(FilesWin32Test, WithoutReparsePointsTheFilesAreMade) {
  ASSERT_TRUE(port::MakeFolder("data"));
  FILE* f = port::OpenFile("data\\ok.txt", "wb");
  ASSERT_NE(f, nullptr);
  EXPECT_GE(std::fputs("ok", f), 0);
  std::fclose(f);
  EXPECT_EQ(std::filesystem::file_size(folder.Path() / "data" / "ok.txt"), 2u);
  EXPECT_TRUE(port::RemoveFile("data\\ok.txt"));
  EXPECT_TRUE(port::HasNativeName("\xb8\xca.dat"));
  EXPECT_EQ(port::NativePath("data\\\xb8\xca.dat"), "data\\\xb8\xca.dat");
}

// A file is renamed by its handle, or with MoveFileEx's write-through (a package's
// records, patch.inf): both must decide the cases alike (a target that exists, a folder
// either side, a link on the way).
TEST_F(FilesWin32Test, RenameFileMovesWholeFilesAndRefusesWhatIsNoFile) {
  ASSERT_TRUE(port::MakeFolder("data"));
  ASSERT_TRUE(port::MakeFolder("data\\sub"));
  fakeAttributes["data\\sub"] = kFolder;
  fakeAttributes["data\\old.txt"] = kArchive;
  fakeAttributes["staged"] = kArchive;
  fakeAttributes["data\\link.txt"] = kArchive | kLink;
  const std::vector<uint8_t> fresh = {'n', 'e', 'w'};
  struct Case {
    const char* from;
    const char* to;
    bool renamed;
  } cases[] = {
      {"staged", "data\\sub\\placed.txt", true},  // a new name in another folder
      {"staged", "data\\old.txt", true},          // an existing file replaced
      {"staged", "data\\sub", false},             // a folder is never replaced
      {"staged", "junction\\placed.txt", false},  // nor written through a link
      {"staged", "data\\junction\\placed.txt", false},
      {"data\\sub", "moved", false},  // a folder is no file to move
      {"missing", "data\\placed.txt", false},
      {"staged", "data\\link.txt", false},  // a link is not replaced by a file
  };
  for (bool writeThrough : {false, true}) {
    for (const Case& c : cases) {
      WriteFileBytes("staged", fresh);
      WriteFileBytes("data\\link.txt", fresh);
      WriteFileBytes("data\\old.txt", {'o', 'l', 'd'});
      std::filesystem::remove(folder.Path() / "data" / "sub" / "placed.txt");
      std::filesystem::remove(folder.Path() / "data" / "placed.txt");
      EXPECT_EQ(port::RenameFile(c.from, c.to, writeThrough), c.renamed)
          << c.from << " -> " << c.to << (writeThrough ? " (write-through)" : "");
      if (c.renamed) {
        EXPECT_EQ(ReadFileBytes(c.to), fresh) << c.to;
        EXPECT_FALSE(FileExists(c.from)) << c.from;
      } else {
        EXPECT_TRUE(FileExists("staged")) << "kept for " << c.to;
        EXPECT_TRUE(FileExists("data\\link.txt")) << "kept for " << c.to;
        EXPECT_FALSE(FileExists("data\\placed.txt")) << "nothing placed for " << c.from;
        EXPECT_EQ(ReadFileBytes("data\\old.txt"), (std::vector<uint8_t>{'o', 'l', 'd'}));
      }
    }
  }
  EXPECT_EQ(port::KindOf("data\\sub"), port::Kind::Folder);
}

}  // namespace
