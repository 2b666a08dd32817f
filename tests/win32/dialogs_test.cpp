// The progress dialog with the real patch client behind it, and the notice dialog's
// actions on the patch client: what the player sees after set-up, Cancel and the close
// request, a missing template, and when the game client is launched.
#include "app/win32/dialogs.h"

#include <commctrl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "ui/message_catalogue.h"
#include "ui/run_flag.h"
#include "app/win32/main_window.h"
#include "ui/control_ids.h"
#include "app/win32/ui_win32.h"
#include "patching/patch_client.h"
#include "support/temp_folder.h"
#include "win32/win32_test_support.h"

namespace {

std::atomic<int> launches{0};
bool RecordLaunch(const char*) {
  ++launches;
  return true;
}

class DialogsTest : public testing::Test {
 protected:
  void SetUp() override {
    InitCommonControls();
    RunFlag = true;
    TheCatalogue().Clear();
    FillMessageCatalogue();
    ui::SetCurrent(&ui);
    launches = 0;
    client.SetLauncher(RecordLaunch);
  }
  void TearDown() override {
    if (progress != nullptr) DestroyWindow(progress);
    ui::SetCurrent(nullptr);
    RunFlag = true;
  }

  TempFolder folder;  // the patch client reads patch.inf from the current folder
  Win32UserInterface ui{GetModuleHandleA(nullptr)};
  PatchClient client;
  HWND progress = nullptr;
};

TEST_F(DialogsTest, ProgressDialogAfterSetUp) {
  progress = OpenProgressDialog(GetModuleHandleA(nullptr), client);
  ASSERT_NE(progress, nullptr);
  EXPECT_TRUE(IsWindowVisible(progress));
  EXPECT_EQ(WindowText(progress), "patch client");
  EXPECT_EQ(ItemText(progress, IDC_STATUS_TEXT), "Connect to KESTRAVO Patch Server");
  EXPECT_EQ(ItemText(progress, IDC_REST_TIME_LABEL), "RestTime");
  EXPECT_EQ(ItemText(progress, IDC_SPEED_LABEL), "Speed");
  EXPECT_EQ(ItemText(progress, IDC_PROGRESS_CANCEL), "Cancel");
  EXPECT_EQ(ItemText(progress, IDC_REST_TIME_VALUE), " ");
  EXPECT_EQ(ItemText(progress, IDC_SPEED_VALUE), " ");
  // No system menu, so no close box.
  EXPECT_EQ(GetWindowLongA(progress, GWL_STYLE) & WS_SYSMENU, 0);
  // The wrappers are bound to this dialog: a status line of the patch run lands in it.
  EXPECT_TRUE(client.StatusLine().SetText("Completed Patch Update"));
  EXPECT_EQ(ItemText(progress, IDC_STATUS_TEXT), "Completed Patch Update");
}

TEST_F(DialogsTest, CancelAndCloseHideTheDialogAndStopTheRun) {
  struct Case {
    const char* what;
    UINT message;
    WPARAM wParam;
    bool stops;
  } cases[] = {
      {"Cancel button", WM_COMMAND, MAKEWPARAM(IDC_PROGRESS_CANCEL, BN_CLICKED), true},
      {"close request", WM_CLOSE, 0, true},
      {"another command", WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunFlag = true;
    if (progress != nullptr) DestroyWindow(progress);
    progress = OpenProgressDialog(GetModuleHandleA(nullptr), client);
    ASSERT_NE(progress, nullptr);
    SendMessageA(progress, c.message, c.wParam, 0);
    EXPECT_EQ(RunFlag.load(), !c.stops);
    EXPECT_EQ(IsWindowVisible(progress) != FALSE, !c.stops);
    EXPECT_TRUE(IsWindow(progress)) << "hidden, never destroyed";
  }
}

TEST_F(DialogsTest, MissingTemplateShowsTheOpenErrorAndTheRunGoesOn) {
  std::string text, caption;
  std::thread answerer([&] {
    HWND box = WaitForTopWindow("#32770", "ERROR");
    if (box == nullptr) return;
    caption = WindowText(box);
    for (const std::string& t : ChildTexts(box)) {
      if (t.rfind("DLG Open Error ", 0) == 0) text = t;
    }
    PostMessageA(box, WM_COMMAND, IDOK, 0);
  });
  // A module without our templates.
  progress = OpenProgressDialog(GetModuleHandleA("kernel32.dll"), client);
  answerer.join();
  EXPECT_EQ(progress, nullptr);
  EXPECT_EQ(caption, "ERROR");
  ASSERT_FALSE(text.empty());
  EXPECT_GT(std::stoi(text.substr(15)), 0) << text;
  // The wrappers stay unbound: changes fail without a report.
  EXPECT_EQ(client.StatusLine().Dialog(), nullptr);
  EXPECT_FALSE(client.StatusLine().SetText("x"));
}

// The notice dialog on a patch thread, ended by one action from this thread.
class NoticeActionsTest : public DialogsTest {
 protected:
  void Run(PatchClient& patch, bool allowLaunch, UINT message, WPARAM wParam) {
    if (allowLaunch) patch.HandlePatchDone();  // the server reported all patches sent
    ASSERT_EQ(patch.LaunchAllowed(), allowLaunch);
    std::atomic<bool> ended{false};
    std::thread patchThread([&] {
      ui.ShowNoticeDialog(patch);
      ended = true;
    });
    HWND notice = WaitForTopWindow("#32770", "KESTRAVO NOTICE");
    ASSERT_NE(notice, nullptr);
    EXPECT_EQ(ItemText(notice, IDC_NOTICE_OK), "OK");
    EXPECT_EQ(ItemText(notice, IDC_NOTICE_EDIT), "");
    PostMessageA(notice, message, wParam, 0);
    patchThread.join();
    EXPECT_TRUE(ended);
  }
  void Run(bool allowLaunch, UINT message, WPARAM wParam) { Run(client, allowLaunch, message, wParam); }
};

TEST_F(NoticeActionsTest, OkLaunchesOnlyWhileTheLaunchIsAllowed) {
  for (bool allowed : {true, false}) {
    SCOPED_TRACE(allowed ? "launch allowed" : "launch not allowed");
    launches = 0;
    PatchClient patch;
    patch.SetLauncher(RecordLaunch);
    Run(patch, allowed, WM_COMMAND, MAKEWPARAM(IDC_NOTICE_OK, BN_CLICKED));
    EXPECT_EQ(launches.load(), allowed ? 1 : 0);
    EXPECT_TRUE(RunFlag.load()) << "the patch thread ends the run, not the OK button";
  }
}

TEST_F(NoticeActionsTest, CloseBoxForbidsTheLaunchAndStopsTheRun) {
  Run(true, WM_SYSCOMMAND, SC_CLOSE);
  EXPECT_EQ(launches.load(), 0);
  EXPECT_FALSE(client.LaunchAllowed());
  EXPECT_FALSE(RunFlag.load());
  // A launch asked for afterwards (the finish goes on) starts nothing either.
  client.LaunchGameClient();
  EXPECT_EQ(launches.load(), 0);
}

TEST_F(NoticeActionsTest, CancelWhileTheNoticeIsOpenEndsTheLoopWithoutLaunch) {
  FillMessageHandlerTable();
  HWND main = CreateMainWindow(GetModuleHandleA(nullptr), "KESTRAVO PATCH cancel", ICON_GROUP_NAME, SW_HIDE);
  ASSERT_NE(main, nullptr);
  ui.SetMainWindow(main);
  progress = OpenProgressDialog(GetModuleHandleA(nullptr), client);
  ASSERT_NE(progress, nullptr);
  client.HandlePatchDone();
  std::thread patchThread([&] { ui.ShowNoticeDialog(client); });
  ASSERT_TRUE(PumpUntil([] { return WaitForTopWindow("#32770", "KESTRAVO NOTICE", 0, 0) != nullptr; }));
  // The progress dialog is not the notice's owner and stays usable.
  EXPECT_TRUE(IsWindowEnabled(progress));
  PostMessageA(progress, WM_COMMAND, MAKEWPARAM(IDC_PROGRESS_CANCEL, BN_CLICKED), 0);
  RunMessageLoop();
  EXPECT_FALSE(RunFlag.load());
  EXPECT_EQ(launches.load(), 0);
  // Tidy up: the process would end here; the test closes the notice itself.
  HWND notice = WaitForTopWindow("#32770", "KESTRAVO NOTICE", 0, 0);
  if (notice != nullptr) PostMessageA(notice, WM_SYSCOMMAND, SC_CLOSE, 0);
  PumpUntil([&] { return WaitForTopWindow("#32770", "KESTRAVO NOTICE", 0, 0) == nullptr; });
  patchThread.join();
  EXPECT_EQ(launches.load(), 0);
  SetStopNotifier(nullptr);
  ui.SetMainWindow(nullptr);
  MessageHandlerTable[WM_DESTROY] = DefaultHandler;
  DestroyWindow(main);
}

}  // namespace
