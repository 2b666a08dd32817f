// kespatch.exe as a whole process: a second instance ends at once with exit code 1, and
// Cancel in the progress dialog ends the running instance with exit code 1.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "ui/control_ids.h"
#include "support/temp_folder.h"
#include "win32/win32_test_support.h"

namespace {

class Process {
 public:
  // Starts program with arguments in the current folder.
  Process(const std::string& program, const std::string& arguments) {
    std::string line = "\"" + program + "\" " + arguments;
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info = {};
    if (CreateProcessA(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info)) {
      CloseHandle(info.hThread);
      process_ = info.hProcess;
      pid_ = info.dwProcessId;
    }
  }
  ~Process() {
    if (process_ == nullptr) return;
    if (Running()) TerminateProcess(process_, 3);  // ours, by its handle
    WaitForSingleObject(process_, kWaitMs);
    CloseHandle(process_);
  }
  bool Started() const { return process_ != nullptr; }
  DWORD Pid() const { return pid_; }
  bool Running() const { return WaitForSingleObject(process_, 0) == WAIT_TIMEOUT; }
  // The exit code once it ended within timeoutMs, or -1.
  long WaitForExit(DWORD timeoutMs = kWaitMs) const {
    if (WaitForSingleObject(process_, timeoutMs) != WAIT_OBJECT_0) return -1;
    DWORD code = 0;
    GetExitCodeProcess(process_, &code);
    return static_cast<long>(code);
  }

 private:
  HANDLE process_ = nullptr;
  DWORD pid_ = 0;
};

class ProgramTest : public testing::Test {
 protected:
  std::string program = ExeFolder() + "kespatch.exe";
  TempFolder folder;  // the game folder
};

TEST_F(ProgramTest, SecondInstanceEndsAtOnceWithExitCode1) {
  // Another holder of the mutex, as a running client would be.
  HANDLE mutex = CreateMutexA(nullptr, FALSE, "KestravoOnlinePatch");
  ASSERT_NE(mutex, nullptr);
  ASSERT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
  {
    Process second(program, "");
    ASSERT_TRUE(second.Started()) << program;
    EXPECT_EQ(second.WaitForExit(), 1);
  }
  ReleaseMutex(mutex);
  CloseHandle(mutex);
}

TEST_F(ProgramTest, RunTwiceTheSecondEndsAndCancelEndsTheFirst) {
  Process first(program, "1st");
  ASSERT_TRUE(first.Started()) << program;
  // The progress dialog appears only after the mutex was taken.
  HWND progress = WaitForTopWindow("#32770", "patch client", first.Pid());
  ASSERT_NE(progress, nullptr);
  Process second(program, "2nd");
  ASSERT_TRUE(second.Started());
  long secondCode = second.WaitForExit();
  if (!first.Running()) GTEST_SKIP() << "the first instance ended early (a patch server on port 7431?)";
  EXPECT_EQ(secondCode, 1);
  // Cancel while the first is connecting or waiting: the process ends, the threads with it.
  PostMessageA(progress, WM_COMMAND, MAKEWPARAM(IDC_PROGRESS_CANCEL, BN_CLICKED), 0);
  EXPECT_EQ(first.WaitForExit(), 1);
}

}  // namespace
