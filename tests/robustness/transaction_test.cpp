// The install as a transaction, with the real programs: the client ended at every step
// that changes the disk, then run again; the flushes before the patch is recorded; and
// what a hostile server can no longer do: leave its bytes under a game file's name, have
// a wrong file replace the player's, skip a signed patch, or have a patch recorded that
// is not whole.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>

#include "robust_fixture.h"
#include "support/packets.h"
#include "support/scripted_server.h"

namespace robust {
namespace {

using Bytes = std::vector<uint8_t>;
using Tree = std::map<std::string, std::string>;

// The game's files (relative names with '/', contents): the client's own working files,
// the stand-in game and the stream's log left out.
Tree GameFiles(const fs::path& game) {
  Tree files;
  for (auto it = fs::recursive_directory_iterator(game); it != fs::recursive_directory_iterator(); ++it) {
    std::string name = fs::relative(it->path(), game).generic_string();
    if (name == "kespatch.staging") {
      it.disable_recursion_pending();
      continue;
    }
    if (name == "kesexe.exe" || name == "syncstream_error.txt" || name == "patch.inf" || name == "kespatch.resume" ||
        it->is_directory()) {
      continue;
    }
    files[name] = ReadText(it->path());
  }
  return files;
}

void CopyGame(const fs::path& from, const fs::path& to) {
  fs::remove_all(to);
  fs::copy(from, to, fs::copy_options::recursive);
}

Bytes FileBytes(const fs::path& path) {
  std::string text = ReadText(path);
  return Bytes(text.begin(), text.end());
}

// Two patches: the second a package over the first's tree (a file replaced, files and a
// folder added) and a plain file; the game folder holds the first, installed.
class CrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path root = work_ / "root";
    fs::create_directories(root);
    WriteText(work_ / "src1/data/a.txt", "first a\n");
    WriteText(work_ / "src1/data/b.bin", RandomBytes(300000, 5));
    WriteText(work_ / "src1/readme.txt", "first readme\n");
    Publish(work_.Path(), root, {(work_ / "src1").string()});
    base_ = work_ / "base";
    MakeGame(base_);
    {
      ServerProcess server(root, work_ / "server1.log");
      Proxy proxy(server.Port());
      ClientRun run = RunClient(base_);
      ASSERT_TRUE(run.exit.exited && run.exit.status == 0) << run.exit.Describe() << run.output;
    }
    old_ = GameFiles(base_);
    WriteText(work_ / "src2/data/a.txt", "second a, longer than the first\n");
    WriteText(work_ / "src2/data/b.bin", RandomBytes(300000, 5));
    WriteText(work_ / "src2/data/maps/m.map", RandomBytes(200000, 6));
    WriteText(work_ / "src2/readme.txt", "second readme\n");
    WriteText(work_ / "plain/news.txt", "news of the second patch\n");
    Publish(work_.Path(), root, {(work_ / "src2").string(), "--plain", (work_ / "plain/news.txt").string()});
    new_ = old_;
    for (const char* name : {"data/a.txt", "data/maps/m.map", "readme.txt"})
      new_[name] = ReadText(work_ / "src2" / name);
    new_["news.txt"] = ReadText(work_ / "plain/news.txt");
    server_ = std::make_unique<ServerProcess>(root, work_ / "server.log");
    proxy_ = std::make_unique<Proxy>(server_->Port());
  }

  // Every game file is its old version or its new one; nothing else is there, and the
  // patch is recorded only over the whole new tree.
  void ExpectOldOrNew(const fs::path& game, const std::string& when) {
    Tree files = GameFiles(game);
    for (const auto& [name, bytes] : files) {
      auto o = old_.find(name), n = new_.find(name);
      bool known = (o != old_.end() && o->second == bytes) || (n != new_.end() && n->second == bytes);
      EXPECT_TRUE(known) << when << ": " << name << " is neither its old nor its new version (" << bytes.size()
                         << " bytes)";
    }
    int32_t state = PatchState(game);
    EXPECT_TRUE(state == 1 || state == 2) << when << ": patch.inf holds " << state;
    if (state == 2) {
      EXPECT_EQ(files, new_) << when << ": patch 2 recorded over a tree that is not whole";
    }
  }

  WorkFolder work_;
  fs::path base_;
  Tree old_, new_;
  std::unique_ptr<ServerProcess> server_;
  std::unique_ptr<Proxy> proxy_;
};

TEST_F(CrashTest, EndedAtEveryDiskStepTheTreeIsOldOrNewAndTheNextRunConverges) {
  const fs::path game = work_ / "game";
  CopyGame(base_, game);
  ClientRun counted =
      RunProgram(Programs::FaultClient(), game, {"KESPATCH_COUNT_FILE=" + (work_ / "steps").string()}, "");
  ASSERT_TRUE(counted.exit.exited && counted.exit.status == 0) << counted.exit.Describe() << counted.output;
  ASSERT_EQ(GameFiles(game), new_);
  const long steps = std::atol(ReadText(work_ / "steps").c_str());
  ASSERT_GT(steps, 10);

  int crashed = 0;
  for (long at = 1; at <= steps + 1; ++at) {
    const std::string when = "ended before step " + std::to_string(at) + " of " + std::to_string(steps);
    CopyGame(base_, game);
    ClientRun run = RunProgram(Programs::FaultClient(), game, {"KESPATCH_CRASH_AT=" + std::to_string(at)}, "");
    if (run.exit.signal == SIGKILL) ++crashed;
    ASSERT_TRUE(run.exit.signal == SIGKILL || (run.exit.exited && run.exit.status == 0))
        << when << ": " << run.exit.Describe() << run.output;
    ExpectOldOrNew(game, when);
    // Whatever was left, a clean run finishes the install (a resume is answered Yes).
    ClientRun again = RunClient(game);
    ASSERT_TRUE(again.exit.exited && again.exit.status == 0)
        << when << ", then: " << again.exit.Describe() << again.output;
    EXPECT_EQ(GameFiles(game), new_) << when;
    EXPECT_EQ(PatchState(game), 2) << when;
    EXPECT_FALSE(fs::exists(game / "kespatch.staging")) << when;
    if (HasFailure()) break;
  }
  EXPECT_GE(crashed, steps - 1);
  std::printf("%ld disk steps, the client ended before each of them: %d runs ended, each converged\n", steps, crashed);
}

// Power-cut order, from a system call trace: the files the patch put in place are flushed
// (one syncfs) after the last of them was renamed into place and before patch.inf is
// replaced, and the new patch.inf is flushed before its rename.
TEST_F(CrashTest, EverythingIsFlushedBeforeThePatchIsRecorded) {
  const fs::path strace = FindProgram("strace");
  if (strace.empty()) GTEST_SKIP() << "no strace";
  const fs::path game = work_ / "game";
  CopyGame(base_, game);
  const fs::path trace = work_ / "calls.txt";
  const fs::path log = work_ / "strace-run.log";
  const std::string runtime = (work_ / "strace.run").string();
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
  Exit e = WaitFor(Spawn({strace.string(), "-f", "-qq", "-o", trace.string(), "-e",
                          "trace=openat,renameat,renameat2,rename,fsync,fdatasync,syncfs,close", Programs::Client()},
                         // LeakSanitizer cannot run under ptrace.
                         game,
                         {"XDG_RUNTIME_DIR=" + runtime, "KESEXE_RECORD=" + (work_ / "kesexe.rec").string(),
                          "ASAN_OPTIONS=detect_leaks=0"},
                         {}, log),
                   60s);
  ASSERT_TRUE(e.exited && e.status == 0) << e.Describe() << ReadText(log);
  ASSERT_EQ(GameFiles(game), new_);

  std::vector<std::string> calls;
  {
    std::string text = ReadText(trace);
    for (size_t start = 0, end; start < text.size(); start = end + 1) {
      end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      calls.push_back(text.substr(start, end - start));
    }
  }
  auto last = [&](const std::regex& r) {
    long at = -1;
    for (size_t i = 0; i < calls.size(); ++i) {
      if (std::regex_search(calls[i], r)) at = static_cast<long>(i);
    }
    return at;
  };
  const long gameRename = last(std::regex(R"re(rename.*"(readme\.txt|news\.txt|a\.txt|m\.map)")re"));
  const long syncfs = last(std::regex(R"re(^\d+ +syncfs\()re"));
  const long stateRename = last(std::regex(R"re(rename.*"patch\.inf"\)? *= 0)re"));
  const long stateOpen = last(std::regex(R"re(openat\(.*"patch\.inf", O_WRONLY)re"));
  ASSERT_GE(gameRename, 0) << "no game file renamed into place";
  ASSERT_GE(syncfs, 0) << "no syncfs";
  ASSERT_GE(stateRename, 0) << "patch.inf not replaced by a rename";
  EXPECT_LT(gameRename, syncfs) << calls[static_cast<size_t>(gameRename)];
  EXPECT_LT(syncfs, stateRename);
  // The new patch.inf, opened for writing (its descriptor), is flushed before the rename.
  ASSERT_GE(stateOpen, 0);
  std::smatch fd;
  ASSERT_TRUE(std::regex_search(calls[static_cast<size_t>(stateOpen)], fd, std::regex(R"re(= (\d+)$)re")));
  long flush = -1;
  const std::regex flushOfIt("fsync\\(" + fd[1].str() + "\\)");
  for (size_t i = static_cast<size_t>(stateOpen); i < calls.size() && flush < 0; ++i) {
    if (std::regex_search(calls[i], flushOfIt)) flush = static_cast<long>(i);
  }
  EXPECT_GT(flush, stateOpen);
  EXPECT_LT(flush, stateRename);
  // And the folder that holds it, after the rename.
  EXPECT_GT(last(std::regex(R"re(^\d+ +fsync\()re")), stateRename);
}

// A keyed client against a hostile server that holds a genuine signed manifest.
class HostileSignedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = work_ / "root";
    fs::create_directories(root_);
    const std::string key = (fs::path(Programs::TestKeyDir()) / "secret.pem").string();
    for (int n = 1; n <= 3; ++n) {
      WriteText(work_ / ("src" + std::to_string(n)) / "data/level.txt", "level " + std::to_string(n) + "\n");
      std::vector<std::string> args = {(work_ / ("src" + std::to_string(n))).string(), "--sign-key", key};
      if (n == 1) {
        WriteText(work_ / "plain/kesexe.exe", "the publisher's game, version 2\n");
        args.insert(args.end(), {"--plain", (work_ / "plain/kesexe.exe").string()});
      }
      Publish(work_.Path(), root_, args);
    }
    game_ = work_ / "game";
    MakeGame(game_);
    playersGame_ = ReadText(game_ / "kesexe.exe");
  }

  Bytes Manifest(int patch) { return FileBytes(root_ / std::to_string(patch) / "!manifest"); }

  // The server's side of one file: header, OP_RESUME awaited, then the bytes given.
  void ServeFile(ScriptedServer& server, size_t& received, const std::string& name, int32_t patch, uint32_t size,
                 const Bytes& bytes, bool end) {
    server.Send(packets::FileHeader(size, patch, name));
    received += protocol::kResumeSize;
    server.AwaitReceived(received);
    server.Send(end ? packets::Cat({bytes, packets::FileEnd()}) : bytes);
    if (end) {
      received += protocol::kFileAckSize;
      server.AwaitReceived(received);
    } else {
      server.Pause(300);  // the bytes reach the disk before the connection is cut
    }
  }

  ClientRun RunKeyed(uint16_t port, const std::string& input = "") {
    Proxy proxy(port);
    return RunProgram(Programs::KeyedClient(), game_, {}, input);
  }

  WorkFolder work_;
  fs::path root_, game_;
  std::string playersGame_;
};

TEST_F(HostileSignedTest, HostileBytesNeverTakeTheGamesPlaceNorRun) {
  const std::string genuine = ReadText(root_ / "1/kesexe.exe");
  const Bytes hostile(genuine.size(), 'X');
  const Bytes manifest = Manifest(1);
  for (bool whole : {false, true}) {
    SCOPED_TRACE(whole ? "a wrong complete file" : "cut one byte before the end");
    fs::remove_all(game_ / "kespatch.staging");  // no resume of the case before
    fs::remove(game_ / "kespatch.resume");
    ScriptedServer server;
    size_t received = protocol::kHelloSize;
    server.AwaitReceived(received);
    ServeFile(server, received, "!manifest", 1, static_cast<uint32_t>(manifest.size()), manifest, true);
    ServeFile(server, received, "kesexe.exe", 1, static_cast<uint32_t>(genuine.size()),
              whole ? hostile : Bytes(hostile.begin(), hostile.end() - 1), whole);
    server.Close();
    server.Start();
    ClientRun run = RunKeyed(server.Port());
    EXPECT_TRUE(run.exit.exited && run.exit.status == 1) << run.exit.Describe() << run.output;
    EXPECT_EQ(ReadText(game_ / "kesexe.exe"), playersGame_) << "the player's game was replaced";
    EXPECT_FALSE(fs::exists(work_ / "game.kesexe")) << "a game was started";
    EXPECT_EQ(PatchState(game_), 0);
    if (whole) {
      EXPECT_NE(run.output.find("This patch is not from the publisher"), std::string::npos) << run.output;
    }
  }
  // The next hostile run says at once that all patches were sent: the player's own game
  // starts, never the bytes it left.
  {
    ScriptedServer server;
    server.AwaitReceived(protocol::kHelloSize).Send(packets::PatchDone()).Close();
    server.Start();
    ClientRun run = RunKeyed(server.Port());
    EXPECT_EQ(ReadText(game_ / "kesexe.exe"), playersGame_);
    EXPECT_FALSE(fs::exists(game_ / "kespatch.staging")) << "nothing staged outlives a finished run";
  }
  // A hostile run leaves a partial file; an honest run resumes it (end of input: Yes),
  // finds the whole file is not the manifest's, and keeps the player's copy; the next
  // honest run receives it from its first byte and installs it.
  {
    ScriptedServer server;
    size_t received = protocol::kHelloSize;
    server.AwaitReceived(received);
    ServeFile(server, received, "!manifest", 1, static_cast<uint32_t>(manifest.size()), manifest, true);
    ServeFile(server, received, "kesexe.exe", 1, static_cast<uint32_t>(genuine.size()),
              Bytes(hostile.begin(), hostile.begin() + 10), false);
    server.Close();
    server.Start();
    RunKeyed(server.Port());
  }
  ServerProcess honest(root_, work_ / "server.log");
  ClientRun resumed = RunKeyed(honest.Port());
  EXPECT_TRUE(resumed.exit.exited && resumed.exit.status == 1) << resumed.exit.Describe() << resumed.output;
  EXPECT_NE(resumed.output.find("Resume the previous download"), std::string::npos) << resumed.output;
  EXPECT_EQ(ReadText(game_ / "kesexe.exe"), playersGame_) << "the player's copy was removed or replaced";
  ClientRun clean = RunKeyed(honest.Port());
  EXPECT_TRUE(clean.exit.exited && clean.exit.status == 0) << clean.exit.Describe() << clean.output;
  EXPECT_EQ(ReadText(game_ / "kesexe.exe"), genuine);
  EXPECT_EQ(PatchState(game_), 3);
}

TEST_F(HostileSignedTest, ASignedPatchCannotBeSkipped) {
  WriteText(game_ / "patch.inf", std::string("\x01\0\0\0", 4));
  const Bytes manifest = Manifest(3);
  ScriptedServer server;
  size_t received = protocol::kHelloSize;
  server.AwaitReceived(received);
  ServeFile(server, received, "!manifest", 3, static_cast<uint32_t>(manifest.size()), manifest, true);
  server.Send(packets::PatchDone()).Close();
  server.Start();
  ClientRun run = RunKeyed(server.Port());
  EXPECT_TRUE(run.exit.exited && run.exit.status == 1) << run.exit.Describe() << run.output;
  EXPECT_NE(run.output.find("This patch is not from the publisher"), std::string::npos) << run.output;
  EXPECT_EQ(PatchState(game_), 1) << "patch 2 would never be sent again";
  EXPECT_FALSE(fs::exists(game_ / "data/level.txt"));
}

// A patch of a package and a plain file, cut after the package: the package is in place,
// but the patch is not recorded, so the next run receives it again and ends whole.
TEST(WholePatch, APatchCutAfterItsPackageIsNotRecorded) {
  WorkFolder work;
  const fs::path root = work / "root";
  fs::create_directories(root);
  WriteText(work / "src/data/a.txt", "a\n");
  WriteText(work / "plain/zz_after.txt", "served after the package\n");
  Publish(work.Path(), root, {(work / "src").string(), "--plain", (work / "plain/zz_after.txt").string()});
  const fs::path game = work / "game";
  MakeGame(game);
  const Bytes package = FileBytes(root / "1/patch1.kgz");
  {
    ScriptedServer server;
    server.AwaitReceived(protocol::kHelloSize)
        .Send(packets::FileHeader(static_cast<uint32_t>(package.size()), 1, "patch1.kgz"))
        .AwaitReceived(protocol::kHelloSize + protocol::kResumeSize)
        .Send(packets::Cat({package, packets::FileEnd()}))
        .AwaitReceived(protocol::kHelloSize + protocol::kResumeSize + protocol::kFileAckSize)
        .Close();
    server.Start();
    Proxy proxy(server.Port());
    ClientRun run = RunClient(game);
    EXPECT_TRUE(run.exit.exited && run.exit.status == 1) << run.exit.Describe() << run.output;
  }
  EXPECT_EQ(ReadText(game / "data/a.txt"), "a\n");
  EXPECT_EQ(PatchState(game), 0) << "recorded without its plain file";
  ServerProcess server(root, work / "server.log");
  Proxy proxy(server.Port());
  ClientRun run = RunClient(game);
  EXPECT_TRUE(run.exit.exited && run.exit.status == 0) << run.exit.Describe() << run.output;
  EXPECT_EQ(ReadText(game / "zz_after.txt"), "served after the package\n");
  EXPECT_EQ(PatchState(game), 1);
}

// The keyed client, running from the game folder, receives a signed new version of itself
// as a plain file: it is looked up in the manifest by its own name and swapped in.
TEST(SignedSelfUpdate, ASignedPlainFileOfTheClientIsInstalled) {
  WorkFolder work;
  const fs::path root = work / "root";
  fs::create_directories(root);
  const fs::path game = work / "game";
  MakeGame(game);
  fs::copy_file(Programs::KeyedClient(), game / "kespatch");
  std::string next = ReadText(Programs::KeyedClient()) + "next version";
  WriteText(work / "plain/kespatch", next);
  WriteText(work / "src/data/a.txt", "a\n");
  Publish(work.Path(), root,
          {(work / "src").string(), "--plain", (work / "plain/kespatch").string(), "--sign-key",
           (fs::path(Programs::TestKeyDir()) / "secret.pem").string()});
  ServerProcess server(root, work / "server.log");
  Proxy proxy(server.Port());
  ClientRun run = RunProgram((game / "kespatch").string(), game, {}, "");
  EXPECT_TRUE(run.exit.exited && run.exit.status == 0) << run.exit.Describe() << run.output;
  EXPECT_EQ(ReadText(game / "kespatch"), next);
  EXPECT_EQ(PatchState(game), 1);
}

}  // namespace
}  // namespace robust
