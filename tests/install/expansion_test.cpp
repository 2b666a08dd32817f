// InstallFile, ExpandFile, HasExtension and GunzipCopy: which received files are expanded,
// what a good, plain, corrupt or cut gzip stream gives, and what is left behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "install/installer.h"
#include "install/package_stream.h"
#include "install/staging.h"
#include "port/signature.h"
#include "port/disk_space.h"
#include "install_fixture.h"
#include "support/file_size_limit.h"

namespace {

using installtest::Gzip;
using installtest::Package;
using Strings = std::vector<std::string>;

struct KgzCase {
  const char* what;
  std::string name;
  bool received;  // the received file exists, holding content
  std::string content;
  Strings before;  // "name/" a folder, "name=content" a file
  bool result;
  Strings tree;    // the game folder afterwards
  Strings boxes;   // "caption|text"
  Strings status;  // status line texts in order
  Strings traces;
  int recorded;
};

// A table of cases, a row each.
// NOLINTNEXTLINE(readability-function-size)
std::vector<KgzCase> Cases() {
  const std::string package = Package().File("out", "x").End().Bytes();
  const std::string gz = Gzip(package);
  std::string corrupt = gz.substr(0, 10) + "this is no deflate data at all";
  std::string cut = gz.substr(0, gz.size() - 1);  // the trailer's last byte is missing
  const Strings extracting = {"Extract the data.kgz file", "Extract the file package"};
  const Strings failing = {"Extract the data.kgz file", "Faild to extract the file"};
  return {
      {"other files stay as received", "readme.txt", true, "hello", {}, true, {"readme.txt=hello"}, {}, {}, {}, 0},
      {"data.kgz is expanded, unpacked and removed with the stale data",
       "data.kgz",
       true,
       gz,
       {"data=stale"},
       true,
       {"out=x"},
       {},
       {"Extract the data.kgz file", "Extract the file package", "Writing the out file"},
       {"unzip data.kgz -> kespatch.staging\\package", "Unpack kespatch.staging\\package", "mkfile out"},
       1},
      {"upper-case extension stays", "data.KGZ", true, gz, {}, true, {"data.KGZ=" + gz}, {}, {}, {}, 0},
      {"second extension stays", "data.bin.kgz", true, gz, {}, true, {"data.bin.kgz=" + gz}, {}, {}, {}, 0},
      {"dot in a folder name stays",
       "sub.dir/data.kgz",
       true,
       gz,
       {"sub.dir/"},
       true,
       {"sub.dir/", "sub.dir/data.kgz=" + gz},
       {},
       {},
       {},
       0},
      {"dot in a folder name with a backslash stays",
       "sub.dir\\data.kgz",
       true,
       gz,
       {"sub.dir/"},
       true,
       {"sub.dir/", "sub.dir/data.kgz=" + gz},
       {},
       {},
       {},
       0},
      {".kgz alone is refused",
       ".kgz",
       true,
       gz,
       {},
       false,
       {".kgz=" + gz},
       {},
       {"Extract the .kgz file", "Faild to extract the file"},
       {},
       0},
      {"content without the gzip signature is copied unchanged",
       "data.kgz",
       true,
       package,
       {},
       true,
       {"out=x"},
       {},
       {"Extract the data.kgz file", "Extract the file package", "Writing the out file"},
       {"unzip data.kgz -> kespatch.staging\\package", "Unpack kespatch.staging\\package", "mkfile out"},
       1},
      {"corrupt gzip stream leaves no partial expansion",
       "data.kgz",
       true,
       corrupt,
       {},
       false,
       {},
       {},
       failing,
       {"unzip data.kgz -> kespatch.staging\\package", "gzread:err"},
       0},
      {"gzip stream cut short is reported by the close",
       "data.kgz",
       true,
       cut,
       {},
       false,
       {},
       {},
       failing,
       {"unzip data.kgz -> kespatch.staging\\package", "gzclose:err"},
       0},
      {"a folder of the base name is not in the way of the expansion",
       "data.kgz",
       true,
       gz,
       {"data/"},
       true,
       {"data/", "out=x"},
       {},
       {"Extract the data.kgz file", "Extract the file package", "Writing the out file"},
       {"unzip data.kgz -> kespatch.staging\\package", "Unpack kespatch.staging\\package", "mkfile out"},
       1},
      {"compressed file missing", "data.kgz", false, "", {}, false, {}, {"open:read error|data.kgz"}, failing, {}, 0},
      {"a name is never a format",
       "%s%n%x.kgz",
       false,
       "",
       {},
       false,
       {},
       {"open:read error|%s%n%x.kgz"},
       {"Extract the %s%n%x.kgz file", "Faild to extract the file"},
       {},
       0},
      {"failed unpacking removes both files",
       "data.kgz",
       true,
       Gzip(Package().File("..\\evil", "x").End().Bytes()),
       {},
       false,
       {},
       {"Fail to write the file|..\\evil"},
       extracting,
       {"unzip data.kgz -> kespatch.staging\\package", "Unpack kespatch.staging\\package",
        "refused name ..\\evil (dot component)"},
       0},
      {"package without its end record leaves nothing of it",
       "data.kgz",
       true,
       Gzip(Package().File("a", "1").Bytes()),
       {},
       false,
       {},
       {"unpack error|data"},
       {"Extract the data.kgz file", "Extract the file package", "Writing the a file"},
       {"unzip data.kgz -> kespatch.staging\\package", "Unpack kespatch.staging\\package", "mkfile a",
        "code not exist"},
       0},
      {"zero-length package is not installed",
       "data.kgz",
       true,
       "",
       {},
       false,
       {},
       {"unpack error|data"},
       extracting,
       {"unzip data.kgz -> kespatch.staging\\package", "Unpack kespatch.staging\\package", "code not exist"},
       0},
      {"package with an unknown record is not installed",
       "data.kgz",
       true,
       Gzip(Package().Record('x', std::string(1, '\0')).End().Bytes()),
       {},
       false,
       {},
       {"unpack error|data"},
       extracting,
       {"unzip data.kgz -> kespatch.staging\\package", "Unpack kespatch.staging\\package", "error code x[120]"},
       0},
  };
}

class ExpansionTest : public installtest::InstallTest {
 protected:
  // The file received under name, where the client receives it.
  static void WriteStaged(const std::string& name, const std::string& bytes) {
    std::string path = install::StagedName(name.c_str());
    std::replace(path.begin(), path.end(), '\\', '/');
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    WriteFile(path, bytes);
  }
};

TEST_F(ExpansionTest, TableOfReceivedFiles) {
  for (const KgzCase& c : Cases()) {
    SCOPED_TRACE(c.what);
    for (const auto& e : std::filesystem::directory_iterator(".")) std::filesystem::remove_all(e.path());
    for (const std::string& entry : c.before) {
      size_t eq = entry.find('=');
      if (eq == std::string::npos)
        MakeFolder(entry.substr(0, entry.size() - 1));
      else
        WriteFile(entry.substr(0, eq), entry.substr(eq + 1));
    }
    if (c.received) WriteFile(c.name, c.content);
    ScriptedUi ui;
    installtest::RecordingHost sink(ui);
    traces_.Clear();

    EXPECT_EQ(install::InstallFile(c.name.c_str(), sink), c.result);

    EXPECT_EQ(Tree(), c.tree);
    Strings boxes;
    for (const ScriptedUi::Event& e : ui.Boxes()) {
      boxes.push_back(e.caption + "|" + e.text);
      // The expansion's boxes belong to the main window, the unpacker's to none.
      bool owned = e.caption.rfind("open:", 0) == 0;
      EXPECT_EQ(e.window, owned ? ui.MainWindow() : nullptr) << e.caption;
    }
    EXPECT_EQ(boxes, c.boxes);
    EXPECT_EQ(ui.TextsOf(installtest::kStatusId), c.status);
    EXPECT_EQ(traces_.Lines(), c.traces);
    EXPECT_EQ(sink.recorded, c.recorded);
  }
}

// What a package streamed while it is received gives, against the same file installed
// after its download: the same tree, boxes, status texts, result and record, fed in odd
// pieces, received whole or resumed with a part already on disk; nothing reaches the
// game folder before the install; and the hash taken beside it is the file's.
TEST_F(ExpansionTest, AStreamedPackageInstallsAsTheReceivedFileWould) {
  auto gameTree = [] {
    Strings game;
    for (const std::string& e : Tree()) {
      if (e.rfind(install::kStagingFolder, 0) != 0) game.push_back(e);
    }
    return game;
  };
  auto prepare = [](const KgzCase& c) {
    for (const auto& e : std::filesystem::directory_iterator(".")) std::filesystem::remove_all(e.path());
    for (const std::string& entry : c.before) {
      size_t eq = entry.find('=');
      if (eq == std::string::npos)
        MakeFolder(entry.substr(0, entry.size() - 1));
      else
        WriteFile(entry.substr(0, eq), entry.substr(eq + 1));
    }
    WriteStaged(c.name, c.content);
  };
  struct Seen {
    bool result;
    Strings tree, boxes, status;
    int recorded;
  };
  auto install = [&gameTree](const KgzCase& c, install::StreamedInstall* streamed, ScriptedUi& ui,
                             installtest::RecordingHost& sink) {
    const std::string staged = install::StagedName(c.name.c_str());
    Seen seen{install::InstallFile(c.name.c_str(), staged.c_str(), sink, streamed), gameTree(), {}, {}, 0};
    for (const ScriptedUi::Event& e : ui.Boxes()) seen.boxes.push_back(e.caption + "|" + e.text);
    seen.status = ui.TextsOf(installtest::kStatusId);
    seen.recorded = sink.recorded;
    return seen;
  };
  int streamedWhole = 0;
  for (const KgzCase& c : Cases()) {
    if (!c.received || !install::IsPackageName(c.name.c_str())) continue;
    for (size_t resumedAt : {size_t{0}, c.content.size() / 2}) {
      SCOPED_TRACE(std::string(c.what) + (resumedAt != 0 ? ", resumed" : ""));
      prepare(c);
      ScriptedUi refUi;
      installtest::RecordingHost refSink(refUi);
      const Seen expected = install(c, nullptr, refUi, refSink);

      prepare(c);
      const Strings before = gameTree();
      ScriptedUi ui;
      installtest::RecordingHost sink(ui);
      install::StreamedInstall streamed;
      port::Sha256 hash;
      hash.Update(c.content.data(), resumedAt);  // the resumed part, hashed by the caller
      ASSERT_TRUE(streamed.Start(install::StagedName(c.name.c_str()), static_cast<int64_t>(resumedAt),
                                 static_cast<int64_t>(c.content.size()), &hash, true, sink));
      for (size_t at = resumedAt; at < c.content.size(); at += 7) {
        streamed.Feed(c.content.data() + at, std::min<size_t>(7, c.content.size() - at));
      }
      streamed.Finish(hash);
      EXPECT_EQ(gameTree(), before) << "nothing reaches the game folder before the install";
      port::Sha256Digest digest, whole;
      ASSERT_TRUE(hash.Final(digest));
      port::Sha256 reference;
      reference.Update(c.content.data(), c.content.size());
      ASSERT_TRUE(reference.Final(whole));
      EXPECT_EQ(digest, whole);
      if (streamed.Staged()) ++streamedWhole;

      const Seen got = install(c, &streamed, ui, sink);
      EXPECT_EQ(got.result, expected.result);
      EXPECT_EQ(got.tree, expected.tree);
      EXPECT_EQ(got.boxes, expected.boxes);
      EXPECT_EQ(got.status, expected.status);
      EXPECT_EQ(got.recorded, expected.recorded);
      EXPECT_FALSE(std::filesystem::exists(install::kStagingTree));
    }
  }
  // Streamed, not installed from the file: the three whole gzip packages (".kgz" alone is
  // staged, then refused by its name), whole and resumed; not the plain bytes left to
  // zlib's file reader, nor the packages that fail.
  EXPECT_EQ(streamedWhole, 3 * 2);
}

// A file abandoned while streamed leaves nothing of its records.
TEST_F(ExpansionTest, ACancelledStreamLeavesNoStagedRecords) {
  const std::string gz = Gzip(Package().Folder("d").File("d\\a", std::string(200000, 'a')).End().Bytes());
  WriteStaged("data.kgz", gz);
  install::StreamedInstall streamed;
  ASSERT_TRUE(
      streamed.Start(install::StagedName("data.kgz"), 0, static_cast<int64_t>(gz.size() * 2), nullptr, true, sink_));
  streamed.Feed(gz.data(), gz.size() - 1);
  streamed.Cancel();
  EXPECT_FALSE(std::filesystem::exists(install::kStagingTree));
  EXPECT_FALSE(std::filesystem::exists("d"));
}

TEST(HasExtension, WholeTextAfterTheFirstDot) {
  struct {
    const char* name;
    const char* extension;
    bool has;
  } cases[] = {
      {"data.kgz", "kgz", true},
      {".kgz", "kgz", true},
      {"data.KGZ", "kgz", false},
      {"data.bin.kgz", "kgz", false},
      {"sub.dir/data.kgz", "kgz", false},
      {"./data.kgz", "kgz", false},
      {"kgz", "kgz", false},
      {"data.kgzx", "kgz", false},
      {"data.kg", "kgz", false},
      {"data.", "", true},
      {"data", "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(install::HasExtension(c.name, c.extension), c.has) << c.name << " " << c.extension;
}

// ExpandFile refuses names that do not end in ".kgz" or are no longer than it without
// touching any file.
TEST_F(ExpansionTest, ExpandFileRefusesNamesWithoutTheSuffix) {
  for (const char* name : {".kgz", "kgz", "a.kg", "a.KGZ", "a.kgz.bak"}) {
    WriteFile(name, Gzip("x"));
    traces_.Clear();
    EXPECT_FALSE(install::ExpandFile(name, sink_)) << name;
    EXPECT_TRUE(ui_.Boxes().empty()) << name;
    EXPECT_TRUE(traces_.Lines().empty()) << name;
  }
  EXPECT_EQ(Tree().size(), 5u);
}

// A short write of the expansion target fails the copy; the compressed file is removed as
// after any copy. A disk full after 64 KiB fails the write (the client follows no link,
// so /dev/full cannot stand in); where there is no such limit the test is skipped.
TEST_F(ExpansionTest, ShortWriteOfTheTargetFails) {
  WriteFile("full.kgz", Gzip(std::string(300000, 'z')));
  FileSizeLimit disk(65536);
  if (!disk.Active()) GTEST_SKIP() << "no file size limit to write against";

  EXPECT_FALSE(install::ExpandFile("full.kgz", sink_));

  EXPECT_EQ(traces_.Lines(), (Strings{"unzip full.kgz -> full", "fwrite:err"}));
  EXPECT_FALSE(std::filesystem::exists("full.kgz"));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status("full")));
}

// The free space is checked against the gzip trailer's size field (the expanded size
// modulo 4 GiB) before anything is written; too little: a box with both figures, and
// neither file stays.
class FreeSpaceTest : public installtest::InstallTest {
 protected:
  void SetUp() override {
    InstallTest::SetUp();
    saved_ = port::QueryFreeSpace;
    port::QueryFreeSpace = [](const char* folder, uint64_t& free) {
      // Spelled natively: backslashes on Windows.
      std::string asking(folder);
      std::replace(asking.begin(), asking.end(), '\\', '/');
      asked.push_back(asking);
      if (!known) return false;
      free = room;
      return true;
    };
    asked.clear();
    known = true;
  }
  void TearDown() override {
    port::QueryFreeSpace = saved_;
    InstallTest::TearDown();
  }
  static inline uint64_t room = 0;
  static inline bool known = true;
  static inline Strings asked;

 private:
  port::FreeSpaceQuery saved_ = nullptr;
};

TEST_F(FreeSpaceTest, TooLittleRoomFailsBeforeWriting) {
  const std::string package = Package().File("out", std::string(300000, 'x')).End().Bytes();
  struct {
    const char* what;
    std::string name;
    std::string content;
    uint64_t room;
    Strings boxes;
  } cases[] = {
      {"gzip trailer",
       "data.kgz",
       Gzip(package),
       200000,
       {"ERROR|Not enough disk space to extract data (585.96 KB needed, 195.31 KB free)"}},
      {"plain package is its own size",
       "data.kgz",
       package,
       1000,
       {"ERROR|Not enough disk space to extract data (585.96 KB needed, 1000 Bytes free)"}},
      {"in a folder",
       "sub/data.kgz",
       Gzip(package),
       0,
       {"ERROR|Not enough disk space to extract sub/data (585.96 KB needed, 0 Bytes free)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& e : std::filesystem::directory_iterator(".")) std::filesystem::remove_all(e.path());
    MakeFolder("sub");
    WriteFile(c.name, c.content);
    room = c.room;
    asked.clear();
    ScriptedUi ui;
    installtest::RecordingHost host(ui);

    EXPECT_FALSE(install::InstallFile(c.name.c_str(), host));

    EXPECT_EQ(Tree(), Strings{"sub/"});
    Strings boxes;
    for (const ScriptedUi::Event& e : ui.Boxes()) boxes.push_back(e.caption + "|" + e.text);
    EXPECT_EQ(boxes, c.boxes);
    EXPECT_EQ(host.recorded, 0);
    // The expansion and the records unpacked from it go to the staging folder first.
    for (std::string& folder : asked) std::replace(folder.begin(), folder.end(), '\\', '/');
    EXPECT_EQ(asked, Strings{"kespatch.staging/"});
  }
}

TEST_F(FreeSpaceTest, EnoughOrUnknownRoomExpands) {
  const std::string package = Package().File("out", std::string(300000, 'x')).End().Bytes();
  for (bool tell : {true, false}) {
    SCOPED_TRACE(tell ? "enough room" : "room unknown");
    known = tell;
    room = 2 * package.size();  // the expanded package and its records
    WriteFile("data.kgz", Gzip(package));
    EXPECT_TRUE(install::InstallFile("data.kgz", sink_));
    EXPECT_EQ(Tree(), Strings{"out=" + std::string(300000, 'x')});
  }
  EXPECT_TRUE(Boxes().empty());
}

}  // namespace
