// The file helpers on POSIX with real links: a link in a name's way (the file, a folder
// of it) is never followed, the fopen modes keep their meaning, and names are converted
// from code page 949 to the locale's character set.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "port/files.h"
#include "support/temp_folder.h"

namespace fs = std::filesystem;

namespace {

std::string Utf8(const char8_t* text) { return reinterpret_cast<const char*>(text); }

std::string Contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void Put(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

class FilesTest : public testing::Test {
 protected:
  void TearDown() override { port::UseNameCharset(nullptr); }

  // Writes text through port::OpenFile; false when it cannot be opened.
  static bool Write(const char* name, const char* mode, const std::string& text) {
    FILE* f = port::OpenFile(name, mode);
    if (f == nullptr) return false;
    bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    return std::fclose(f) == 0 && written;
  }

  TempFolder folder;
};

// The game folder holds links to a folder elsewhere: every name through them, or naming
// them, fails and leaves elsewhere as it was; the links themselves can be removed.
TEST_F(FilesTest, ALinkInTheWayIsNeverFollowed) {
  fs::path elsewhere = folder.Path() / "elsewhere";
  fs::create_directory(elsewhere);
  Put(elsewhere / "secret.txt", "secret");
  fs::create_directory("data");
  fs::create_symlink(elsewhere / "secret.txt", "file_link");
  fs::create_directory_symlink(elsewhere, "folder_link");
  fs::create_directory_symlink(elsewhere, "data/inner_link");
  fs::create_symlink(elsewhere / "new.txt", "dangling");

  struct Case {
    const char* name;
    const char* mode;
  } opens[] = {
      {"file_link", "rb"},
      {"file_link", "wb"},
      {"file_link", "r+b"},
      {"file_link", "ab"},
      {"dangling", "wb"},  // would create elsewhere/new.txt
      {"folder_link", "rb"},
      {"folder_link\\secret.txt", "rb"},
      {"folder_link\\secret.txt", "r+b"},
      {"folder_link\\new.txt", "wb"},
      {"data\\inner_link\\secret.txt", "wb"},
      {"data/inner_link/new.txt", "wb"},
      {"data//inner_link\\new.txt", "ab"},
  };
  for (const Case& c : opens) {
    FILE* f = port::OpenFile(c.name, c.mode);
    EXPECT_EQ(f, nullptr) << c.name << " opened with " << c.mode;
    if (f != nullptr) std::fclose(f);
  }
  for (const char* name : {"folder_link\\sub", "data\\inner_link\\sub", "folder_link", "data\\inner_link"}) {
    EXPECT_FALSE(port::MakeFolder(name)) << name;
  }
  EXPECT_FALSE(port::RemoveFile("folder_link\\secret.txt"));
  EXPECT_FALSE(port::RemoveFile("data\\inner_link\\secret.txt"));

  EXPECT_EQ(Contents(elsewhere / "secret.txt"), "secret");
  EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere), fs::directory_iterator()), 1);

  // The links themselves are names of the game folder.
  EXPECT_TRUE(port::RemoveFile("file_link"));
  EXPECT_TRUE(port::RemoveFile("data\\inner_link"));
  EXPECT_FALSE(fs::exists(fs::symlink_status("file_link")));
  EXPECT_EQ(Contents(elsewhere / "secret.txt"), "secret");

  // Real folders still work, with either separator.
  EXPECT_TRUE(port::MakeFolder("data\\sub"));
  EXPECT_FALSE(port::MakeFolder("data\\sub"));  // exists already
  EXPECT_TRUE(Write("data\\sub\\ok.txt", "wb", "ok"));
  EXPECT_EQ(Contents("data/sub/ok.txt"), "ok");
  EXPECT_FALSE(port::RemoveFile("data\\sub"));  // a folder is no file
  EXPECT_TRUE(port::RemoveFile("data/sub/ok.txt"));
  EXPECT_FALSE(fs::exists("data/sub/ok.txt"));
}

// The modes the client uses mean what they mean to fopen.
TEST_F(FilesTest, ModesKeepTheirFopenMeaning) {
  struct Case {
    const char* mode;
    bool exists;  // m.txt holds "abc" before
    bool opens;
    const char* after;  // m.txt after writing "x" (nullptr: does not exist)
  } cases[] = {
      {"wb", true, true, "x"},    {"wb", false, true, "x"},       {"ab", true, true, "abcx"},
      {"r+b", true, true, "xbc"}, {"r+b", false, false, nullptr}, {"rb", false, false, nullptr},
      {"w+b", true, true, "x"},   {"wbx", true, false, "abc"},    {"wbx", false, true, "x"},
      {"q", true, false, "abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + (c.exists ? " on abc" : " on nothing"));
    fs::remove("m.txt");
    if (c.exists) Put("m.txt", "abc");
    EXPECT_EQ(Write("m.txt", c.mode, "x"), c.opens);
    if (c.after == nullptr) {
      EXPECT_FALSE(fs::exists("m.txt"));
    } else {
      EXPECT_EQ(Contents("m.txt"), c.after);
    }
  }
  Put("m.txt", "abc");
  FILE* f = port::OpenFile("m.txt", "rb");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(std::fputc('x', f), EOF);  // read only
  char head[4] = {};
  EXPECT_EQ(std::fread(head, 1, 3, f), 3u);
  std::fclose(f);
  EXPECT_STREQ(head, "abc");
}

// A pipe of the name would hold a reading client forever, a folder is no file: both are
// refused at once.
TEST_F(FilesTest, OnlyRegularFilesOpen) {
  ASSERT_EQ(mkfifo("patch1.kgz", 0600), 0);
  fs::create_directory("data");
  for (const char* mode : {"rb", "r+b", "ab"}) {
    for (const char* name : {"patch1.kgz", "data"}) {
      FILE* f = port::OpenFile(name, mode);
      EXPECT_EQ(f, nullptr) << name << " with " << mode;
      if (f != nullptr) std::fclose(f);
    }
  }
}

// Narrow literals of this project are code page 949, u8 literals UTF-8.
TEST_F(FilesTest, NamesAreSpeltInTheLocalesCharset) {
  struct Case {
    const char* charset;
    std::string name;
    bool converts;
    std::string native;
  } cases[] = {
      {"UTF-8", "데이터\\맵 1.dat", true, Utf8(u8"데이터/맵 1.dat")},
      {"UTF-8", "patch.inf", true, "patch.inf"},
      {"UTF-8", "ok\xff.txt", false, ""},  // not code page 949
      {"UTF-8", "NUL\x81", false, ""},     // a lead byte at the end
      {"EUC-KR", "맵.dat", true, "\xb8\xca.dat"},
      {"EUC-KR", "똠.dat", false, ""},  // a character EUC-KR lacks
      {"ISO-8859-1", "맵.dat", false, ""},
      {"ISO-8859-1", "map.dat", true, "map.dat"},
      {"ANSI_X3.4-1968", "데이터\\맵.dat", true, "데이터/맵.dat"},  // C locale: the bytes stay
      {"ANSI_X3.4-1968", "ok\xff.txt", true, "ok\xff.txt"},
  };
  for (const Case& c : cases) {
    port::UseNameCharset(c.charset);
    EXPECT_EQ(port::HasNativeName(c.name.c_str()), c.converts) << c.name << " in " << c.charset;
    EXPECT_EQ(port::NativePath(c.name.c_str()), c.native) << c.name << " in " << c.charset;
  }

  // What the client creates carries the converted names; a name that does not convert
  // creates nothing.
  port::UseNameCharset("UTF-8");
  ASSERT_TRUE(port::MakeFolder("데이터"));
  EXPECT_TRUE(port::MakeFolder("데이터\\빈 폴더"));
  EXPECT_TRUE(Write("데이터\\맵 1.dat", "wb", "map"));
  EXPECT_TRUE(Write("데이터\\맵 1.dat", "ab", "!"));
  EXPECT_FALSE(Write("데이터\\ok\xff.txt", "wb", "x"));
  EXPECT_FALSE(port::MakeFolder("\xff"));
  EXPECT_EQ(Contents(Utf8(u8"데이터/맵 1.dat")), "map!");
  EXPECT_TRUE(fs::is_directory(Utf8(u8"데이터/빈 폴더")));
  EXPECT_EQ(std::distance(fs::directory_iterator(Utf8(u8"데이터")), fs::directory_iterator()), 2);
  EXPECT_TRUE(port::RemoveFile("데이터\\맵 1.dat"));
  EXPECT_FALSE(fs::exists(Utf8(u8"데이터/맵 1.dat")));
}

// Without a charset set by a test, the one of LC_CTYPE at the time of the call counts.
TEST_F(FilesTest, TheLocaleAtTheTimeOfTheCallDecides) {
  std::string before = std::setlocale(LC_CTYPE, nullptr);
  if (std::setlocale(LC_CTYPE, "ko_KR.UTF-8") == nullptr && std::setlocale(LC_CTYPE, "C.UTF-8") == nullptr) {
    GTEST_SKIP() << "no UTF-8 locale (scripts/setup generates ko_KR.UTF-8)";
  }
  EXPECT_EQ(port::NativePath("맵.dat"), Utf8(u8"맵.dat"));
  std::setlocale(LC_CTYPE, "C");
  EXPECT_EQ(port::NativePath("맵.dat"), "맵.dat");
  EXPECT_TRUE(port::HasNativeName("ok\xff.txt"));
  std::setlocale(LC_CTYPE, before.c_str());
}

}  // namespace
