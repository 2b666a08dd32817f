// The notice dialog from its template, run modally on a "patch thread" and driven from the
// test thread: Escape does nothing, OK and the close box end it with their own actions.
#include <windows.h>
#include <commctrl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ui/control_ids.h"
#include "app/win32/ui_win32.h"
#include "win32/win32_test_support.h"

namespace {

// Records the dialog's calls in order and fills the controls like the patch client does.
class RecordingHandler : public ui::NoticeDialogHandler {
 public:
  void NoticeDlgInit(ui::WindowHandle dialog) override {
    SetDlgItemTextA(static_cast<HWND>(dialog), IDC_NOTICE_EDIT, "Server maintenance at 10:00");
    SetWindowTextA(static_cast<HWND>(dialog), "KESTRAVO NOTICE");
    Add("init");
    dialog_ = static_cast<HWND>(dialog);
  }
  void NoticeDlgOk() override {
    // The dialog is still open while OK does its work.
    Add(IsWindowVisible(dialog_) ? "ok (open)" : "ok (closed)");
  }
  void NoticeDlgClose() override { Add("close"); }

  HWND Dialog() { return dialog_.load(); }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> guard(lock_);
    return calls_;
  }

 private:
  void Add(const char* call) {
    std::lock_guard<std::mutex> guard(lock_);
    calls_.push_back(call);
  }
  std::mutex lock_;
  std::vector<std::string> calls_;
  std::atomic<HWND> dialog_{nullptr};
};

class NoticeDialogTest : public testing::Test {
 protected:
  void SetUp() override { InitCommonControls(); }

  // Shows the dialog on its own thread, as the patch thread does, and waits for it. With
  // an owner of this thread, this thread must serve what the dialog sends to its owner.
  void Show(bool pump = false) {
    patchThread = std::thread([this] {
      ui.ShowNoticeDialog(handler);
      ended = true;
    });
    if (pump) {
      ASSERT_TRUE(PumpUntil([&] { return handler.Dialog() != nullptr && IsWindowVisible(handler.Dialog()); }));
    } else {
      ASSERT_NE(WaitForTopWindow("#32770", "KESTRAVO NOTICE"), nullptr);
    }
    ASSERT_NE(handler.Dialog(), nullptr);
  }
  bool WaitForEnd() {
    DWORD start = GetTickCount();
    while (!ended && GetTickCount() - start < kWaitMs) Sleep(10);
    if (ended) patchThread.join();
    return ended;
  }
  void TearDown() override {
    if (patchThread.joinable()) {
      EndDialog(handler.Dialog(), 0);
      PostMessageA(handler.Dialog(), WM_NULL, 0, 0);
      patchThread.join();
    }
  }

  Win32UserInterface ui{GetModuleHandleA(nullptr)};
  RecordingHandler handler;
  std::atomic<bool> ended{false};
  std::thread patchThread;
};

TEST_F(NoticeDialogTest, EscapeDoesNothingAndOkEndsTheDialog) {
  Show();
  HWND dialog = handler.Dialog();
  EXPECT_EQ(ItemText(dialog, IDC_NOTICE_EDIT), "Server maintenance at 10:00");
  // Posted messages are handled in order: if Escape ended the dialog, OK would never
  // be seen.
  PostMessageA(dialog, WM_KEYDOWN, VK_ESCAPE, 0);
  PostMessageA(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
  PostMessageA(dialog, WM_COMMAND, MAKEWPARAM(IDC_NOTICE_OK, BN_CLICKED), 0);
  ASSERT_TRUE(WaitForEnd());
  EXPECT_EQ(handler.Calls(), (std::vector<std::string>{"init", "ok (open)"}));
  EXPECT_FALSE(IsWindow(dialog));
}

TEST_F(NoticeDialogTest, EnterIsTheOkButton) {
  Show();
  HWND dialog = handler.Dialog();
  // The OK button has the focus after a click on it; Enter then presses the default.
  PostMessageA(GetDlgItem(dialog, IDC_NOTICE_OK), WM_KEYDOWN, VK_RETURN, 0);
  ASSERT_TRUE(WaitForEnd());
  EXPECT_EQ(handler.Calls(), (std::vector<std::string>{"init", "ok (open)"}));
}

TEST_F(NoticeDialogTest, CloseBoxEndsTheDialogThenCloses) {
  Show();
  HWND dialog = handler.Dialog();
  PostMessageA(dialog, WM_SYSCOMMAND, SC_CLOSE, 0);
  ASSERT_TRUE(WaitForEnd());
  EXPECT_EQ(handler.Calls(), (std::vector<std::string>{"init", "close"}));
  EXPECT_FALSE(IsWindow(dialog));
}

TEST_F(NoticeDialogTest, OwnerIsTheMainWindowWhichIsDisabledMeanwhile) {
  HWND owner = CreateWindowExA(0, "STATIC", "owner", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(owner, nullptr);
  ui.SetMainWindow(owner);
  EXPECT_EQ(ui.MainWindow(), owner);
  Show(/*pump=*/true);
  EXPECT_EQ(GetWindow(handler.Dialog(), GW_OWNER), owner);
  EXPECT_FALSE(IsWindowEnabled(owner));
  PostMessageA(handler.Dialog(), WM_COMMAND, MAKEWPARAM(IDC_NOTICE_OK, BN_CLICKED), 0);
  // The owner belongs to this thread, which must serve the dialog's messages to it.
  ASSERT_TRUE(PumpUntil([&] { return ended.load(); }));
  patchThread.join();
  EXPECT_TRUE(IsWindowEnabled(owner));
  DestroyWindow(owner);
}

}  // namespace
