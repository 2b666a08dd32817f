// The removal list of a patch: what it names leaves the game folder after the patch's
// other files are installed and before the patch is recorded, inside the game folder
// only, by the name rule writes follow, never the client's own files, folders only when
// empty; a list that cannot be read removes nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "client_fixture.h"
#include "patching/patch_client.h"
#include "port/self_update.h"
#include "protocol/removal_list.h"
#include "support/temp_folder.h"
#include "support/trace_capture.h"
#include "support/whole_run.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

class RemovalTest : public ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    saved_ = port::IsRunningProgram;
    port::IsRunningProgram = [](const char* name) { return std::strcmp(name, "kespatch.exe") == 0; };
  }
  void TearDown() override { port::IsRunningProgram = saved_; }

  // One run of a patch of two files: the removal list, then a plain file; then the end.
  void RunPatch(const std::string& list, int32_t patch = 1) {
    whole_run::Script script;
    script.Hello(0)
        .File(protocol::kRemovalListName, patch, whole_run::Text(list))
        .File("news.txt", patch, whole_run::Text("news"))
        .PatchDone();
    PatchClient client(port::SystemClock());
    EXPECT_EQ(whole_run::PlayScript(script, client), script.ClientBytes());
    EXPECT_TRUE(client.PatchDone());
  }

  port::RunningProgramCheck saved_ = nullptr;
};

TEST_F(RemovalTest, ListedFilesAndEmptyFoldersGoBeforeThePatchIsRecorded) {
  for (const char* name : {"old.txt", "data/old.bin", "data/keep/k.txt", "data/maps/gone/x.map"}) {
    WriteFileBytes(name, Bytes{'x'});
  }
  fs::create_directories("data/empty");
  const std::string list = protocol::FormatRemovalList({{false, "old.txt"},
                                                        {false, "data\\old.bin"},
                                                        {false, "data\\maps\\gone\\x.map"},
                                                        {false, "never-there.txt"},
                                                        {true, "data\\maps\\gone"},
                                                        {true, "data\\maps"},
                                                        {true, "data\\keep"},
                                                        {true, "data\\empty"}});
  ASSERT_FALSE(list.empty());
  RunPatch(list);
  EXPECT_FALSE(FileExists("old.txt"));
  EXPECT_FALSE(FileExists("data/old.bin"));
  EXPECT_FALSE(fs::exists("data/maps")) << "emptied by the list, then removed";
  EXPECT_FALSE(fs::exists("data/empty"));
  EXPECT_TRUE(FileExists("data/keep/k.txt")) << "a folder that holds files stays";
  EXPECT_TRUE(FileExists("news.txt"));
  EXPECT_FALSE(FileExists(protocol::kRemovalListName)) << "the list is no game file";
  const Bytes state = ReadFileBytes("patch.inf");
  EXPECT_EQ(state, (Bytes{1, 0, 0, 0}));
}

// A hostile list: names outside the game folder, the client's own files, the running
// program, and a folder with files in it. Nothing of them goes.
TEST_F(RemovalTest, AHostileListRemovesNothingItMustNot) {
  const fs::path outside = folder.Path().parent_path() / ("outside-" + folder.Path().filename().string());
  WriteFileBytes(outside.string(), Bytes{'o'});
  WriteFileBytes("kespatch.exe", Bytes{'c'});
  WriteFileBytes("kespatch.resume", Bytes{'r'});
  WriteFileBytes("kespatch.staging/recv/part.bin", Bytes{'p'});
  WriteFileBytes("data/full/a.txt", Bytes{'a'});
  WriteFileBytes("patch.inf", Bytes{0, 0, 0, 0});
  TraceCapture traces;
  RunPatch(protocol::FormatRemovalList({{false, "..\\" + outside.filename().string()},
                                        {false, outside.string()},
                                        {false, "kespatch.exe"},
                                        {false, "KESPATCH.RESUME"},
                                        {false, "kespatch.staging\\recv\\part.bin"},
                                        {false, "patch.inf"},
                                        {false, "CON"},
                                        {true, "data\\full"},
                                        {true, "kespatch.staging"}}));
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(FileExists("kespatch.exe"));
  EXPECT_TRUE(FileExists("data/full/a.txt"));
  EXPECT_EQ(ReadFileBytes("patch.inf"), (Bytes{1, 0, 0, 0})) << "recorded, not removed";
  fs::remove(outside);
}

TEST_F(RemovalTest, AListThatCannotBeReadRemovesNothing) {
  WriteFileBytes("old.txt", Bytes{'x'});
  TraceCapture traces;
  RunPatch("kespatch removed 1\nf old.txt\nzz\n");
  EXPECT_TRUE(FileExists("old.txt"));
  EXPECT_EQ(ReadFileBytes("patch.inf"), (Bytes{1, 0, 0, 0}));
  bool traced = false;
  for (const std::string& line : traces.Lines()) traced = traced || line.find("removal list of patch 1 not taken") == 0;
  EXPECT_TRUE(traced);
}

}  // namespace
