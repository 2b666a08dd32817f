// UnpackPackage on POSIX with real links in the game folder and names in the locale's
// character set: a link in a record's way fails like a file that cannot be created, and
// a name the locale cannot spell is refused as an unsafe one.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "install/installer.h"
#include "install_fixture.h"
#include "port/files.h"

namespace fs = std::filesystem;

namespace {

using installtest::Package;
using Strings = std::vector<std::string>;

const char kPackage[] = "pkg";

std::string Utf8(const char8_t* text) { return reinterpret_cast<const char*>(text); }

class UnpackLinksTest : public installtest::InstallTest {
 protected:
  void TearDown() override {
    // Done here and not at the end of a test, so that it also runs after an ASSERT has ended the
    // test early.
    port::UseNameCharset(nullptr);
    InstallTest::TearDown();
  }
};

TEST_F(UnpackLinksTest, ARecordBehindALinkIsNotWrittenThere) {
  // Lies beside the game folder but inside the fixture's outer folder, so the base TearDown
  // removes it as well.
  fs::path elsewhere = fs::current_path().parent_path() / "elsewhere";
  fs::create_directory(elsewhere);
  fs::create_directory_symlink(elsewhere, "data");
  // made.txt is never created, so the link dangles; a write that followed it would create the file
  // in elsewhere and fail the is_empty check below.
  fs::create_symlink(elsewhere / "made.txt", "readme.txt");
  struct Case {
    const char* what;
    Package package;
    // The name the box must show, spelled as in the package. It is the file below the folder
    // record: the first row expects data\map.dat, not data.
    const char* refused;
  } cases[] = {
      {"file in a linked folder", Package().Folder("data").File("data\\map.dat", "bad"), "data\\map.dat"},
      {"folder in a linked folder", Package().Folder("data\\maps").File("data\\maps\\m", "bad"), "data\\maps\\m"},
      {"file that is a dangling link", Package().File("readme.txt", "bad"), "readme.txt"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(kPackage, c.package.End().Bytes());
    // A new interface and host for each row, so that boxes and counts start from zero; the links
    // stay the same for all rows.
    ScriptedUi ui;
    installtest::RecordingHost sink(ui);
    EXPECT_FALSE(install::UnpackPackage(kPackage, sink));
    EXPECT_EQ(sink.recorded, 0);
    ASSERT_EQ(ui.Boxes().size(), 1u);
    EXPECT_EQ(ui.Boxes()[0].caption, "Fail to write the file");
    EXPECT_EQ(ui.Boxes()[0].text, c.refused);
    EXPECT_TRUE(fs::is_empty(elsewhere));
  }
}

TEST_F(UnpackLinksTest, NamesAreCreatedInTheLocalesCharsetOrRefused) {
  port::UseNameCharset("UTF-8");
  WriteFile(kPackage, Package().Folder("데이터").Folder("데이터\\빈 폴더").File("데이터\\맵 1.dat", "m").End().Bytes());
  EXPECT_TRUE(install::UnpackPackage(kPackage, sink_));
  // The expected names are u8 literals, so the tree is compared as UTF-8 bytes. 맵 (EB A7 B5) sorts
  // before 빈 (EB B9 88), which puts the file ahead of the empty folder.
  EXPECT_EQ(Tree({kPackage}), (Strings{Utf8(u8"데이터/"), Utf8(u8"데이터/맵 1.dat=m"), Utf8(u8"데이터/빈 폴더/")}));

  // EUC-KR spells only 2350 of the 11172 Hangul syllables, so even a Korean name can be impossible
  // to write in it.
  port::UseNameCharset("EUC-KR");
  for (char code : {'d', 'f'}) {
    Package package;
    if (code == 'd')
      package.Folder("똠");  // not in EUC-KR
    else
      package.File("똠", "x");
    WriteFile(kPackage, package.End().Bytes());
    ScriptedUi ui;
    installtest::RecordingHost sink(ui);
    EXPECT_FALSE(install::UnpackPackage(kPackage, sink)) << code;
    EXPECT_EQ(sink.recorded, 0);
    ASSERT_EQ(ui.Boxes().size(), 1u);
    EXPECT_EQ(ui.Boxes()[0].caption, "Fail to write the file");
  }
}

}  // namespace
