// The real client against hostile servers (a scripted server behind our proxy on the
// client's port): names that would leave the game folder or name a device, names too long
// for the client, packets shorter than their fixed head, a packet cut by the end of the
// connection, a package that climbs out, a flood of notices, and a file that never ends.
// Every run must end (the endless file by Cancel, as a player would), nothing may be
// written outside the game folder, and the client's memory must stay bounded.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <functional>

#include "robust_fixture.h"
#include "support/package_bytes.h"
#include "support/gzip_bytes.h"
#include "support/packets.h"
#include "support/scripted_server.h"
#include "support/temp_folder.h"

namespace robust {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes FileWithName(const std::string& name, const std::string& content) {
  return packets::Cat({packets::FileHeader(static_cast<uint32_t>(content.size()), 1, name),
                       Bytes(content.begin(), content.end()), packets::FileEnd(), packets::PatchDone()});
}

Bytes Gzip(const std::string& in) { return testsupport::GzipBytes(Bytes(in.begin(), in.end()), 6); }

// What a sandbox may hold after a run: the game folder and the files our helpers put
// beside it; the game folder only the stand-in game, the stream's error log and allowed.
std::vector<std::string> Intruders(const fs::path& sandbox, const std::vector<std::string>& allowed) {
  std::vector<std::string> found;
  for (auto it = fs::recursive_directory_iterator(sandbox); it != fs::recursive_directory_iterator(); ++it) {
    std::string name = fs::relative(it->path(), sandbox).generic_string();
    if (name == "game" || name.rfind("game.", 0) == 0) {
      if (name != "game") it.disable_recursion_pending();
      continue;
    }
    if (name.rfind("game/", 0) != 0) {
      found.push_back("outside the game folder: " + name);
      continue;
    }
    std::string inside = name.substr(5);
    if (inside == "kesexe.exe" || inside == "syncstream_error.txt") continue;
    if (std::find(allowed.begin(), allowed.end(), inside) == allowed.end())
      found.push_back("in the game folder: " + inside);
  }
  return found;
}

struct HostileCase {
  const char* name;
  std::function<Bytes(const fs::path& sandbox)> script;
  int status;                        // the exit status the run must end with
  std::vector<std::string> allowed;  // what may be created in the game folder
};

class HostileServer : public ::testing::TestWithParam<HostileCase> {
 protected:
  WorkFolder work_;
};

TEST_P(HostileServer, RunEndsAndNothingLandsOutsideTheGameFolder) {
  const HostileCase& c = GetParam();
  const fs::path sandbox = work_.Path();
  const fs::path game = sandbox / "game";
  MakeGame(game);
  ScriptedServer server;
  server.Send(c.script(sandbox)).Close();
  server.Start();
  Proxy proxy(server.Port());
  ClientRun run = RunClient(game, "", 60s);
  EXPECT_TRUE(run.exit.exited) << run.exit.Describe() << "\n" << run.output;
  EXPECT_EQ(run.exit.status, c.status) << run.output;
  EXPECT_LT(run.exit.maxRssKb, 64 * 1024) << "peak memory of the client";
  std::vector<std::string> intruders = Intruders(sandbox, c.allowed);
  EXPECT_TRUE(intruders.empty()) << ::testing::PrintToString(intruders);
  EXPECT_FALSE(fs::exists("/tmp/kespatch-hostile-abs.txt"));
  EXPECT_EQ(PatchState(game), 0);
}

const std::string kHello = "hello";

INSTANTIATE_TEST_SUITE_P(
    Names, HostileServer,
    ::testing::Values(
        HostileCase{"dot_dot_backslash", [](const fs::path&) { return FileWithName("..\\evil.txt", kHello); }, 1, {}},
        HostileCase{
            "dot_dot_slash", [](const fs::path&) { return FileWithName("data/../../evil.txt", kHello); }, 1, {}},
        HostileCase{"absolute_in_sandbox",
                    [](const fs::path& s) { return FileWithName((s / "abs.txt").string(), kHello); },
                    1,
                    {}},
        HostileCase{"absolute_tmp",
                    [](const fs::path&) { return FileWithName("/tmp/kespatch-hostile-abs.txt", kHello); },
                    1,
                    {}},
        HostileCase{"backslash_root", [](const fs::path&) { return FileWithName("\\evil.txt", kHello); }, 1, {}},
        HostileCase{"drive_letter", [](const fs::path&) { return FileWithName("C:\\evil.txt", kHello); }, 1, {}},
        HostileCase{"drive_relative", [](const fs::path&) { return FileWithName("c:evil.txt", kHello); }, 1, {}},
        HostileCase{"device_con", [](const fs::path&) { return FileWithName("CON", kHello); }, 1, {}},
        HostileCase{
            "device_with_extension", [](const fs::path&) { return FileWithName("data\\nul.txt", kHello); }, 1, {}},
        HostileCase{"device_com", [](const fs::path&) { return FileWithName("COM1.log", kHello); }, 1, {}},
        HostileCase{
            "name_over_255_bytes", [](const fs::path&) { return FileWithName(std::string(300, 'a'), kHello); }, 1, {}},
        HostileCase{"file_header_below_its_head",
                    [](const fs::path&) { return Bytes{OP_FILE_HEADER, 5, 0, 5, 0, 0, 0, 1, 0, 0, 0, 'x', 0}; },
                    1,
                    {}},
        HostileCase{"notice_below_its_head",
                    [](const fs::path&) {
                      return Bytes{OP_NOTICE, 2, 0, 'x', OP_PATCH_DONE};
                    },
                    1,
                    {}},
        HostileCase{"header_cut_by_the_end_of_the_connection",
                    [](const fs::path&) {
                      Bytes h = packets::FileHeader(100, 1, "cut.bin");
                      h.resize(9);
                      return h;
                    },
                    1,
                    {}}),
    [](const ::testing::TestParamInfo<HostileCase>& param) { return std::string(param.param.name); });

TEST(HostileServerPackage, PackageClimbingOutIsRefusedAndNothingLandsOutside) {
  WorkFolder work;
  const fs::path game = work / "game";
  MakeGame(game);
  std::string pkg = testsupport::PackageBytes()
                        .Folder("data")
                        .File("data\\..\\..\\evil.txt", kHello)
                        .File("/tmp/kespatch-hostile-abs.txt", kHello)
                        .End()
                        .Bytes();
  Bytes gz = Gzip(pkg);
  ScriptedServer server;
  server.Send(packets::FileHeader(static_cast<uint32_t>(gz.size()), 1, "patch1.kgz"))
      .AwaitReceived(protocol::kHelloSize + protocol::kResumeSize)
      .Send(packets::Cat({gz, packets::FileEnd()}))
      .Close();
  server.Start();
  Proxy proxy(server.Port());
  ClientRun run = RunClient(game, "", 60s);
  EXPECT_TRUE(run.exit.exited && run.exit.status == 1) << run.exit.Describe() << "\n" << run.output;
  EXPECT_NE(run.output.find("Fail to write the file"), std::string::npos) << run.output;
  std::vector<std::string> intruders = Intruders(work.Path(), {"data"});
  EXPECT_TRUE(intruders.empty()) << ::testing::PrintToString(intruders);
  EXPECT_FALSE(fs::exists("/tmp/kespatch-hostile-abs.txt"));
  EXPECT_EQ(PatchState(game), 0);
}

// A package that does not unpack to its end record fails the run: the "unpack error" box,
// no OP_FILE_ACK (the client sends nothing after its OP_RESUME), patch.inf unchanged, and
// neither the received nor the expanded package left behind, so the next run fetches it.
TEST(HostileServerPackage, MalformedPackagesAreNotInstalledNorAcknowledged) {
  using testsupport::PackageBytes;
  const std::string whole = PackageBytes().File("a", kHello).End().Bytes();
  const struct {
    const char* what;
    Bytes kgz;
  } cases[] = {
      {"zero-length .kgz", {}},
      {"cut inside a record", Gzip(whole.substr(0, 9))},
      {"unknown record code", Gzip(PackageBytes().Record('x', std::string(1, '\0')).End().Bytes())},
      {"no end record", Gzip(PackageBytes().File("a", kHello).Bytes())},
      {"record of 4 GiB - 1", Gzip(PackageBytes().Record('f', std::string("a") + '\0').Size(0xFFFFFFFFu).Bytes())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WorkFolder work;
    const fs::path game = work / "game";
    MakeGame(game);
    ScriptedServer server;
    server.Send(packets::FileHeader(static_cast<uint32_t>(c.kgz.size()), 1, "patch1.kgz"))
        .AwaitReceived(protocol::kHelloSize + protocol::kResumeSize)
        .Send(packets::Cat({c.kgz, packets::FileEnd(), packets::PatchDone()}))
        .Close();
    server.Start();
    Proxy proxy(server.Port());
    ClientRun run = RunClient(game, "", 60s);
    EXPECT_TRUE(run.exit.exited && run.exit.status == 1) << run.exit.Describe() << "\n" << run.output;
    EXPECT_NE(run.output.find("unpack error"), std::string::npos) << run.output;
    EXPECT_EQ(server.Received().size(), static_cast<size_t>(protocol::kHelloSize + protocol::kResumeSize));
    EXPECT_EQ(PatchState(game), 0);
    std::vector<std::string> intruders = Intruders(work.Path(), {"a"});
    EXPECT_TRUE(intruders.empty()) << ::testing::PrintToString(intruders);
  }
}

// A small package that expands beyond a small file system (2 MiB tmpfs). With an honest
// gzip trailer the client refuses before writing, naming the sizes; with a trailer that
// tells too little (a second, empty gzip member) the expansion fills the disk and fails.
// Either way nothing of the package stays, so the next run can store and install an
// honest package on the same small disk.
TEST(HostileServerPackage, ExpansionBeyondTheDiskLeavesNothingAndTheNextRunInstalls) {
  using testsupport::PackageBytes;
  const std::string huge = PackageBytes().File("huge.bin", std::string(8 << 20, '\0')).End().Bytes();
  const Bytes honest = Gzip(huge);
  Bytes lying = honest;
  const Bytes emptyMember = Gzip("");
  lying.insert(lying.end(), emptyMember.begin(), emptyMember.end());
  const struct {
    const char* what;
    Bytes kgz;
    const char* shown;
  } cases[] = {
      // The expanded package and its records, both staged before anything is moved.
      {"honest trailer", honest, "Not enough disk space to extract patch1 (16.00 MB needed, "},
      {"trailer telling too little", lying, "Faild to extract the file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WorkFolder work;
    const fs::path game = work / "game";
    fs::create_directories(game);
    if (mount("tmpfs", game.c_str(), "tmpfs", 0, "size=2m,mode=0755") != 0) {
      GTEST_SKIP() << "cannot mount a small tmpfs as the game folder (" << std::strerror(errno) << ")";
    }
    struct Unmount {
      fs::path path;
      ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
    } unmount{game};
    MakeGame(game);
    {
      ScriptedServer server;
      server.Send(packets::FileHeader(static_cast<uint32_t>(c.kgz.size()), 1, "patch1.kgz"))
          .AwaitReceived(protocol::kHelloSize + protocol::kResumeSize)
          .Send(packets::Cat({c.kgz, packets::FileEnd(), packets::PatchDone()}))
          .Close();
      server.Start();
      Proxy proxy(server.Port());
      ClientRun run = RunClient(game, "", 60s);
      EXPECT_TRUE(run.exit.exited && run.exit.status == 1) << run.exit.Describe() << "\n" << run.output;
      EXPECT_NE(run.output.find(c.shown), std::string::npos) << run.output;
      EXPECT_EQ(PatchState(game), 0);
      std::vector<std::string> intruders = Intruders(work.Path(), {});
      EXPECT_TRUE(intruders.empty()) << ::testing::PrintToString(intruders);
    }
    const Bytes small = Gzip(PackageBytes().File("a.txt", kHello).End().Bytes());
    ScriptedServer server;
    server.Send(packets::FileHeader(static_cast<uint32_t>(small.size()), 1, "patch1.kgz"))
        .AwaitReceived(protocol::kHelloSize + protocol::kResumeSize)
        .Send(packets::Cat({small, packets::FileEnd()}))
        .AwaitReceived(protocol::kHelloSize + protocol::kResumeSize + protocol::kFileAckSize)
        .Send(packets::PatchDone())
        .Close();
    server.Start();
    Proxy proxy(server.Port());
    ClientRun run = RunClient(game, "", 60s);
    EXPECT_TRUE(run.exit.exited && run.exit.status == 0) << run.exit.Describe() << "\n" << run.output;
    EXPECT_EQ(PatchState(game), 1);
  }
}

TEST(HostileServerFlood, AFloodOfNoticesKeepsMemoryBoundedAndTheRunCompletes) {
  WorkFolder work;
  const fs::path game = work / "game";
  MakeGame(game);
  Bytes flood;
  const int count = SoakSeconds() > 0 ? 30000 : 3000;
  for (int i = 0; i < count; ++i) {
    Bytes n = packets::Notice(std::string(10000, static_cast<char>('a' + i % 26)));
    flood.insert(flood.end(), n.begin(), n.end());
  }
  Bytes last = packets::Notice("the last notice");
  flood.insert(flood.end(), last.begin(), last.end());
  flood.push_back(OP_PATCH_DONE);
  ScriptedServer server;
  server.Send(flood).AwaitReceived(protocol::kHelloSize + 1).Close();
  server.Start();
  Proxy proxy(server.Port());
  // AddressSanitizer keeps freed blocks in a quarantine of 256 MB: keep it small so that
  // the bound below speaks of the client, not of the sanitizer.
  const char* previous = std::getenv("ASAN_OPTIONS");
  const std::string saved = previous != nullptr ? previous : "";
  setenv("ASAN_OPTIONS", (saved + (saved.empty() ? "" : ":") + "quarantine_size_mb=4").c_str(), 1);
  ClientRun run = RunClient(game, "", 120s);
  if (previous != nullptr) {
    setenv("ASAN_OPTIONS", saved.c_str(), 1);
  } else {
    unsetenv("ASAN_OPTIONS");
  }
  ASSERT_TRUE(run.exit.exited && run.exit.status == 0) << run.exit.Describe() << "\n" << run.output;
  EXPECT_NE(run.output.find("the last notice"), std::string::npos);
  EXPECT_LT(run.exit.maxRssKb, 32 * 1024) << count << " notices of 10,000 bytes";
  std::printf("%d notices (%zu bytes): peak RSS %ld KiB\n", count, flood.size(), run.exit.maxRssKb);
}

TEST(HostileServerEndless, FileThatNeverEndsKeepsTheClientWaitingUntilCancel) {
  WorkFolder work;
  const fs::path game = work / "game";
  MakeGame(game);
  ScriptedServer server;
  // Announces 50 MB, sends 100,000 bytes, then nothing while the connection stays open.
  server.Send(packets::FileHeader(50000000, 1, "endless.bin"))
      .AwaitReceived(protocol::kHelloSize + protocol::kResumeSize)
      .Send(RandomBytes(100000, 7))
      .Pause(60000);
  server.Start();
  Proxy proxy(server.Port());
  pid_t pid = StartClient(game, work / "game.log");
  auto deadline = std::chrono::steady_clock::now() + 30s;
  std::error_code ec;
  const fs::path staged = game / Staged("endless.bin");
  while (fs::file_size(staged, ec) != 100000 && std::chrono::steady_clock::now() < deadline) {
    usleep(5000);
  }
  ASSERT_EQ(fs::file_size(staged, ec), 100000u) << ReadText(work / "game.log");
  // It waits for the rest; it must still be there, and small, a moment later.
  long rss = RssKb(pid);
  EXPECT_GT(rss, 0) << "the client ended by itself: " << ReadText(work / "game.log");
  EXPECT_LT(rss, 64 * 1024);
  kill(pid, SIGTERM);  // Cancel
  Exit cancelled = WaitFor(pid, 10s);
  EXPECT_TRUE(cancelled.exited && cancelled.status == 1) << cancelled.Describe();
  EXPECT_LT(cancelled.maxRssKb, 64 * 1024);
  // The partial file and the record of its download stay, for a later run to resume.
  EXPECT_TRUE(
      Intruders(work.Path(), {"kespatch.staging", "kespatch.staging/recv", Staged("endless.bin"), "kespatch.resume"})
          .empty());
  EXPECT_EQ(PatchState(game), 0);
}

// The link dies mid-file as a player's network does (the server neither sends nor
// closes): after the stall time-out of silence (60 s for players, the tests' client's
// KES_QUICK_STALL_TIMEOUT_MS here) the client ends the run as a cut connection, exit 1,
// with the partial file and its record kept for the next run.
TEST(HostileServerEndless, SilentLinkIsCutAfterTheStallTimeOut) {
  WorkFolder work;
  const fs::path game = work / "game";
  MakeGame(game);
  ScriptedServer server;
  server.AwaitReceived(protocol::kHelloSize)
      .Send(packets::FileHeader(50000000, 1, "dead.bin"))
      .AwaitReceived(protocol::kHelloSize + protocol::kResumeSize)
      .Send(RandomBytes(100000, 8))
      .Pause(150000);
  server.Start();
  Proxy proxy(server.Port());
  const auto stall = std::chrono::milliseconds(KES_QUICK_STALL_TIMEOUT_MS);
  const auto start = std::chrono::steady_clock::now();
  ClientRun run = RunClient(game, "", 60s, Programs::QuickClient());
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(run.exit.exited) << "the client still waited after 60 s: " << run.exit.Describe();
  EXPECT_EQ(run.exit.status, 1) << run.output;
  EXPECT_GE(took, stall) << "cut before the stall time-out";
  const std::string trace = ReadText(work / "game.trace");
  EXPECT_NE(trace.find("stalled connection"), std::string::npos) << trace;
  std::error_code ec;
  EXPECT_EQ(fs::file_size(game / Staged("dead.bin"), ec), 100000u);
  EXPECT_FALSE(fs::exists(game / "dead.bin")) << "nothing partial under the game's name";
  EXPECT_EQ(ReadText(game / "kespatch.resume"), "1 50000000 dead.bin\n");
  EXPECT_EQ(PatchState(game), 0);
}

}  // namespace
}  // namespace robust
