// The running program's own file delivered by a patch, in a package or as a received
// file: staged and swapped in, with the platform's own replacement (Windows
// moves the running file aside as .old; POSIX renames over it). Which file is the running
// program is the test's choice here; the programs' end-to-end tests use the real one.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "install/installer.h"
#include "install_fixture.h"
#include "port/self_update.h"

namespace {

using installtest::Gzip;
using installtest::Package;
using Strings = std::vector<std::string>;

#ifdef _WIN32
const Strings kReplaced = {"kespatch.exe.old=old client", "kespatch.exe=new client"};
#else
const Strings kReplaced = {"kespatch.exe=new client"};
#endif

class SelfUpdateTest : public installtest::InstallTest {
 protected:
  void SetUp() override {
    InstallTest::SetUp();
    saved_ = port::IsRunningProgram;
    port::IsRunningProgram = [](const char* name) {
      return std::strcmp(name, "kespatch.exe") == 0 && std::filesystem::exists(name);
    };
    WriteFile("kespatch.exe", "old client");
  }
  void TearDown() override {
    port::IsRunningProgram = saved_;
    InstallTest::TearDown();
  }

 private:
  port::RunningProgramCheck saved_ = nullptr;
};

TEST_F(SelfUpdateTest, ReceivedFileOfTheRunningProgramIsSwappedInFromStaging) {
  std::filesystem::create_directory("staged");
  WriteFile("staged/new", "new client");

  EXPECT_TRUE(install::InstallFile("kespatch.exe", "staged/new", sink_));

  Strings expected = kReplaced;
  expected.push_back("staged/");
  EXPECT_EQ(Tree(), expected);
  EXPECT_TRUE(traces_.Contains("replace the running program kespatch.exe"));
}

TEST_F(SelfUpdateTest, PackagedFileOfTheRunningProgramIsSwappedIn) {
  WriteFile("patch.kgz", Gzip(Package().File("kespatch.exe", "new client").File("data", "1").End().Bytes()));

  EXPECT_TRUE(install::InstallFile("patch.kgz", sink_));

  Strings expected = kReplaced;
  expected.insert(expected.begin(), "data=1");
  EXPECT_EQ(Tree(), expected);
  EXPECT_EQ(sink_.recorded, 1);
}

// The staged file cannot take the running program's place (here: it vanished): the old
// program stays where it was (on Windows it is moved back), and the failure is a write
// failure like any other.
TEST_F(SelfUpdateTest, FailedSwapKeepsTheRunningProgram) {
  EXPECT_FALSE(install::InstallFile("kespatch.exe", "staged-and-gone", sink_));

  EXPECT_EQ(Tree(), Strings{"kespatch.exe=old client"});
  EXPECT_EQ(Boxes(), Strings{"Fail to write the file|kespatch.exe"});
}

}  // namespace
