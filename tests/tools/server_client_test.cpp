// kespatch-server against the real patch client library: packages, plain files, notice
// and resume arrive as the game folder expects them.
#include <gtest/gtest.h>

#include "ui/message_catalogue.h"
#include "package.h"
#include "patching/patch_client.h"
#include "support/patch_run.h"
#include "support/scripted_ui.h"
#include "support/temp_folder.h"
#include "tool_fixture.h"

using namespace tooltest;

namespace {

// Each test fills root with numbered patch folders, starts a ServerHarness over it and runs a
// PatchClient whose current folder is game. It then checks both ends: the files in game and what
// the server logged or counted.
class ServerWithClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TheCatalogue().Clear();
    FillMessageCatalogue();
    // The client's game folder is the current folder; the server's root lies beside it.
    root = serverFolder / "root";
    fs::create_directories(game);
    fs::current_path(game);
  }
  void TearDown() override { fs::current_path(temp.Path()); }

  // Packs files into output from a source tree kept outside root, so the server sees the package
  // alone. The tree is named after the output file, so two packages with the same file name in one
  // test would share it and mix their contents. A failed ASSERT here leaves this helper only; the
  // calling test runs on.
  void BuildPackage(const std::map<std::string, std::string>& files, const fs::path& output) {
    fs::path source = serverFolder / ("src-" + output.filename().string());
    WriteTree(source, files);
    std::vector<pack::Entry> entries;
    std::vector<std::string> errors;
    ASSERT_TRUE(pack::CollectTree(source, entries, errors));
    fs::create_directories(output.parent_path());
    std::string error;
    ASSERT_TRUE(pack::WritePackage(entries, output, 6, error)) << error;
  }

  // Gives the patch number recorded in the game folder, or -1 when patch.inf is not exactly four
  // bytes long.
  int32_t PatchInf() {
    std::string bytes = ReadWhole(game / "patch.inf");
    if (bytes.size() != 4) return -1;
    return static_cast<int32_t>(le::GetU32(reinterpret_cast<const uint8_t*>(bytes.data())));
  }

  // Must stay declared before serverFolder and game: members are initialised in declaration order,
  // and both initialisers call temp.Path().
  TempFolder temp;
  fs::path serverFolder = temp.Path() / "server";
  fs::path game = temp.Path() / "game";
  fs::path root;
  ScriptedUi ui;
};

}  // namespace

TEST_F(ServerWithClientTest, PackagesPlainFilesAndTheNoticeReachTheGameFolder) {
  const std::string map = PatternBytes(200000, 41);
  BuildPackage({{"data/maps/town.map", map}, {"data/empty.bin", ""}, {"kesexe.ini", "[game]\n"}},
               root / "1" / "patch1.kgz");
  WriteTree(root, {{"1/readme.txt", "patch one"}, {"2/news.txt", "patch two"}, {"notice.txt", "see you in town"}});
  ServerHarness harness(root);

  {
    PatchClient client;
    PatchRun run(client, harness.Port(), "-fullscreen");
    run.RunLoop();
    EXPECT_TRUE(client.PatchDone());
    EXPECT_EQ(PatchRun::Launches(), std::vector<std::string>{"kesexe.exe 1kes1 -fullscreen"});
  }
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 200000-byte strings on a
  // mismatch.
  EXPECT_TRUE(ReadWhole(game / "data/maps/town.map") == map);
  EXPECT_TRUE(fs::exists(game / "data/empty.bin"));
  EXPECT_EQ(ReadWhole(game / "kesexe.ini"), "[game]\n");
  EXPECT_EQ(ReadWhole(game / "readme.txt"), "patch one");
  EXPECT_EQ(ReadWhole(game / "news.txt"), "patch two");
  EXPECT_FALSE(fs::exists(game / "patch1.kgz"));
  EXPECT_FALSE(fs::exists(game / "patch1"));
  // Every patch is recorded once all its files are installed, patch 2 of a plain file alone.
  EXPECT_EQ(PatchInf(), 2);
  EXPECT_EQ(ui.NoticesShown(), std::vector<std::string>{"see you in town"});
  // The server logs the end of a connection on its own time, so the wait comes before
  // ConnectionLines is read. ASSERT stops the test here, since at(0) would throw on an empty list.
  ASSERT_TRUE(harness.WaitForLog("ended: done")) << ::testing::PrintToString(harness.Log());
  // The three files are patch1.kgz, readme.txt and news.txt: a package counts once whatever it
  // holds, and the notice is not counted.
  EXPECT_NE(harness.ConnectionLines().at(0).find("patch 0: 3 files"), std::string::npos)
      << harness.ConnectionLines().at(0);

  // The next run asks from patch 2 and is offered nothing.
  {
    PatchClient client;
    PatchRun run(client, harness.Port());
    run.RunLoop();
    EXPECT_TRUE(client.PatchDone());
  }
  // The first run has already logged one such line, so the wait must be for two.
  ASSERT_TRUE(harness.WaitForLog("ended: done", 2));
  EXPECT_NE(harness.ConnectionLines().at(1).find("patch 2: 0 files, 0 bytes, ended: done"), std::string::npos)
      << harness.ConnectionLines().at(1);
}

TEST_F(ServerWithClientTest, InterruptedDownloadResumesFromWhatIsOnDisk) {
  const std::string big = PatternBytes(500000, 42);
  WriteTree(root, {{"1/video.bin", big}});
  // Left by an earlier run, with the record of its download.
  WriteTree(game, {{Staged("video.bin"), big.substr(0, 123456)}, {"kespatch.resume", "1 500000 video.bin\n"}});
  ServerHarness harness(root);
  // Queued before RunLoop, which does not return to the test until the run is over.
  ui.AnswerBoxes({ui::Answer::Yes});
  {
    PatchClient client;
    PatchRun run(client, harness.Port());
    run.RunLoop();
    EXPECT_TRUE(client.PatchDone());
  }
  EXPECT_TRUE(ReadWhole(game / "video.bin") == big);
  ASSERT_TRUE(harness.WaitForLog("ended: done"));
  // Only the missing tail may be sent: 500000 - 123456 = 376544 bytes.
  EXPECT_NE(harness.ConnectionLines().at(0).find("1 files, " + std::to_string(big.size() - 123456) + " bytes"),
            std::string::npos)
      << harness.ConnectionLines().at(0);
}

// The metrics follow what real runs do: a run from nothing, then an up-to-date one.
TEST_F(ServerWithClientTest, MetricsFollowRealRuns) {
  BuildPackage({{"data/a.bin", PatternBytes(30000, 43)}}, root / "1" / "patch1.kgz");
  ServerHarness harness(root, [](server::ServerOptions& o) {
    o.metricsAddress = "127.0.0.1";
    // Port 0 lets the system pick a free port, which MetricsPort() gives back for the scrape.
    o.metricsPort = 0;
  });
  const auto packageSize = static_cast<double>(fs::file_size(root / "1" / "patch1.kgz"));
  // Both passes share the game folder, so the second client starts from the patch 1 that the first
  // one installed.
  for (int run = 0; run < 2; ++run) {
    PatchClient client;
    PatchRun patchRun(client, harness.Port());
    patchRun.RunLoop();
    EXPECT_TRUE(client.PatchDone());
  }
  ASSERT_TRUE(harness.WaitForLog("ended: done", 2));
  std::string error;
  // A metric missing from the scrape reads as 0 through operator[], so it fails the checks below
  // that expect a non-zero value.
  std::map<std::string, double> m = ScrapeMetrics(harness.Server().MetricsPort(), temp.Path(), error);
  ASSERT_EQ(error, "");
  EXPECT_EQ(m["kespatch_runs_completed_total -"], 2);
  EXPECT_EQ(m["kespatch_connections_ended_total reason=done"], 2);
  EXPECT_EQ(m["kespatch_clients_total patch=0"], 1);
  EXPECT_EQ(m["kespatch_clients_total patch=1"], 1);
  // Only the first run is sent anything, so the totals after two runs are one file and the size of
  // the package as packed, not the 30000 bytes inside it.
  EXPECT_EQ(m["kespatch_sent_files_total -"], 1);
  EXPECT_EQ(m["kespatch_sent_bytes_total -"], packageSize);
  EXPECT_EQ(m["kespatch_connections_open -"], 0);
}
