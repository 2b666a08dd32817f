// The real client and server with faults between and under them: connections cut at
// chosen and random byte offsets of a multi-file run, the client killed mid-file, and a
// game folder on a full disk. Every run must end by itself, and repeated runs must leave
// the game folder identical, file by file, to a clean install, patch.inf included.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <random>

#include "robust_fixture.h"
#include "support/temp_folder.h"

namespace robust {
namespace {

std::string Lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& l : lines) text += "  " + l + "\n";
  return text;
}

// One run must end by itself: exit status 0 (all patches received) or 1 (ended early).
void ExpectEndedCleanly(const ClientRun& run, const std::string& what) {
  EXPECT_TRUE(run.exit.exited && (run.exit.status == 0 || run.exit.status == 1))
      << what << ": " << run.exit.Describe() << "\n"
      << run.output;
}

class Faults : public ::testing::Test {
 protected:
  void SetUp() override {
    release_ = MakeRelease(work_.Path(), 1500000);
    server_ = std::make_unique<ServerProcess>(release_.root, work_ / "server.log");
    proxy_ = std::make_unique<Proxy>(server_->Port());
  }

  // Runs the client in game until a run reports success, each run cut where cuts says
  // (Proxy::kNoCut: not cut); at most limit runs. Returns the runs made.
  int RunUntilComplete(const fs::path& game, const std::function<uint64_t(int run)>& cuts, int limit, bool reset) {
    for (int run = 0; run < limit; ++run) {
      proxy_->SetCut(cuts(run), reset);
      ClientRun r = RunClient(game);
      ExpectEndedCleanly(r, game.filename().string() + " run " + std::to_string(run));
      if (::testing::Test::HasFailure()) return run + 1;
      if (r.exit.status == 0) return run + 1;
    }
    ADD_FAILURE() << game.filename() << ": no complete run in " << limit << " runs";
    return limit;
  }

  WorkFolder work_;
  Release release_;
  std::unique_ptr<ServerProcess> server_;
  std::unique_ptr<Proxy> proxy_;
};

TEST_F(Faults, CutConnectionsEndEveryRunAndRepeatedRunsConvergeToTheCleanInstall) {
  // The clean install, and the length of a whole run's server stream.
  const fs::path clean = work_ / "clean";
  MakeGame(clean);
  ClientRun first = RunClient(clean);
  ASSERT_TRUE(first.exit.exited && first.exit.status == 0) << first.exit.Describe() << "\n" << first.output;
  ASSERT_EQ(Lines(CompareGame(clean, release_)), "");
  const uint64_t whole = proxy_->LastRelayed();
  ASSERT_GT(whole, release_.bytes);

  // Offsets where the framing changes hands (the first header, its name, its data, the
  // end), and random ones; every later run may be cut again at random until one is whole.
  std::vector<uint64_t> offsets = {0,    1,         3,         10,         11,        15,       40,
                                   1000, whole / 3, whole / 2, whole - 40, whole - 2, whole - 1};
  std::mt19937_64 random(20261220);
  for (int i = 0; i < 8; ++i) offsets.push_back(random() % whole);

  const auto soakEnd = std::chrono::steady_clock::now() + std::chrono::seconds(SoakSeconds());
  int games = 0, runs = 0;
  for (size_t i = 0;; ++i) {
    if (i >= offsets.size()) {
      if (std::chrono::steady_clock::now() >= soakEnd) break;
      offsets.push_back(random() % whole);
    }
    const fs::path game = work_ / ("game" + std::to_string(i));
    MakeGame(game);
    const bool reset = i % 2 == 1;
    runs += RunUntilComplete(
        game,
        [&](int run) {
          if (run == 0) return offsets[i];
          // Half the later runs are cut again somewhere in what is left to receive.
          return random() % 2 == 0 ? random() % whole : Proxy::kNoCut;
        },
        12, reset);
    ++games;
    ASSERT_FALSE(HasFailure()) << "first cut at byte " << offsets[i] << " of " << whole;
    EXPECT_EQ(Lines(CompareGame(game, release_)), "") << "first cut at byte " << offsets[i] << " of " << whole;
    std::error_code ec;
    fs::remove_all(game, ec);
  }
  uint64_t compared = 0;
  for (const auto& [name, bytes] : release_.files) compared += bytes.size();
  std::printf("cut runs: %d game folders, %d runs, a whole run's stream %llu bytes, %llu bytes compared per folder\n",
              games, runs, static_cast<unsigned long long>(whole), static_cast<unsigned long long>(compared));
}

TEST_F(Faults, ClientKilledMidFileResumesToTheCleanInstall) {
  // Slow enough that the kill lands inside a file: about 3 MB/s.
  const fs::path game = work_ / "game";
  MakeGame(game);
  for (const char* partial : {"patch1.kgz", "patch3.kgz"}) {
    proxy_->SetPace(16384, 5);
    pid_t pid = StartClient(game, work_ / "killed.log");
    const fs::path file = game / Staged(partial);
    auto deadline = std::chrono::steady_clock::now() + 60s;
    std::error_code ec;
    while (!(fs::exists(file, ec) && fs::file_size(file, ec) > 100000) && std::chrono::steady_clock::now() < deadline) {
      usleep(2000);
    }
    kill(pid, SIGKILL);
    Exit killed = WaitFor(pid, 10s);
    ASSERT_EQ(killed.signal, SIGKILL) << partial << " never grew: " << ReadText(work_ / "killed.log");
    const auto size = fs::file_size(file);
    EXPECT_GT(size, 100000u);
    proxy_->SetPace(65536, 0);
    // The next run resumes the partial file (end of input answers Yes).
    ClientRun resumed = RunClient(game);
    ASSERT_TRUE(resumed.exit.exited && resumed.exit.status == 0) << resumed.exit.Describe() << "\n" << resumed.output;
    if (std::string(partial) == "patch1.kgz") {
      // Stage again for the second kill: patches 1 and 2 stay, patch 3 is fetched anew.
      ASSERT_EQ(Lines(CompareGame(game, release_)), "");
      WriteText(game / "patch.inf", std::string("\x02\0\0\0", 4));
    }
  }
  EXPECT_EQ(Lines(CompareGame(game, release_)), "");
}

TEST_F(Faults, FullDiskFailsClearlyKeepsPatchStateAndALaterRunWithRoomCompletes) {
  const fs::path game = work_ / "game";
  fs::create_directories(game);
  if (mount("tmpfs", game.c_str(), "tmpfs", 0, "size=2m,mode=0755") != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs as the game folder (" << std::strerror(errno)
                 << "): the full-disk case needs root and mount permission";
  }
  struct Unmount {
    fs::path path;
    ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
  } unmount{game};
  MakeGame(game);

  ClientRun full = RunClient(game);
  EXPECT_TRUE(full.exit.exited && full.exit.status == 1) << full.exit.Describe() << "\n" << full.output;
  EXPECT_EQ(PatchState(game), 0) << "patch.inf advanced on a full disk";
  // The player sees what failed: the installer's box or the status line of the failure.
  EXPECT_TRUE(full.output.find("Fail") != std::string::npos || full.output.find("error") != std::string::npos)
      << full.output;
  // A write that fell short, or the expansion's check of the room it needs.
  EXPECT_TRUE(ReadText(work_ / "game.trace").find("short write") != std::string::npos ||
              ReadText(work_ / "game.trace").find("fwrite:err") != std::string::npos ||
              ReadText(work_ / "game.trace").find("no room for") != std::string::npos)
      << ReadText(work_ / "game.trace");

  ASSERT_EQ(mount("tmpfs", game.c_str(), "tmpfs", MS_REMOUNT, "size=64m,mode=0755"), 0) << std::strerror(errno);
  ClientRun roomy = RunClient(game);
  ASSERT_TRUE(roomy.exit.exited && roomy.exit.status == 0) << roomy.exit.Describe() << "\n" << roomy.output;
  EXPECT_EQ(Lines(CompareGame(game, release_)), "");
}

}  // namespace
}  // namespace robust
