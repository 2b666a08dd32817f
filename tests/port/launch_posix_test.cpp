// The game client is started from the game folder without a shell.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "port/process.h"
#include "support/temp_folder.h"

namespace {

TEST(LaunchProcess, StartsTheProgramInTheGameFolderWithSplitArguments) {
  TempFolder folder;
  {
    std::ofstream script("kesexe.exe");
    // The list is written under args.tmp and then renamed, so args.txt appears only once it is
    // complete and the wait below cannot read half of it.
    script << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > args.tmp\nmv args.tmp args.txt\n";
  }
  chmod("kesexe.exe", 0755);
  ASSERT_TRUE(port::LaunchProcess("kesexe.exe 1kes1 \"a b\" ;touch_pwned"));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The script runs on its own after the launch, so its output is waited for, up to ten seconds;
  // on a timeout the string read stays empty and the comparison fails.
  while (!FileExists("args.txt") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::ifstream in("args.txt");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(all, "1kes1\na b\n;touch_pwned\n");
  EXPECT_FALSE(FileExists("touch_pwned"));
}

TEST(LaunchProcess, MissingProgramIsReportedAsNotStarted) {
  TempFolder folder;
  EXPECT_FALSE(port::LaunchProcess("no-such-kesexe-program.exe 1kes1 "));
}

}  // namespace
