// The main window: its handler table, the close request that ends the loop but keeps the
// window, and a clear of RunFlag on another thread that wakes a waiting loop.
#include "app/win32/main_window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "ui/run_flag.h"
#include "ui/control_ids.h"

namespace {

class MainWindowTest : public testing::Test {
 protected:
  void SetUp() override {
    RunFlag = true;  // each test starts a fresh run
    FillMessageHandlerTable();
    std::string name = std::string("KESTRAVO PATCH ") + testing::UnitTest::GetInstance()->current_test_info()->name();
    window = CreateMainWindow(GetModuleHandleA(nullptr), name.c_str(), ICON_GROUP_NAME, SW_HIDE);
    ASSERT_NE(window, nullptr) << "error " << GetLastError();
  }
  void TearDown() override {
    SetStopNotifier(nullptr);
    MessageHandlerTable[WM_DESTROY] = DefaultHandler;  // let the window go quietly
    if (window != nullptr) DestroyWindow(window);
    RunFlag = true;
  }
  HWND window = nullptr;
};

TEST_F(MainWindowTest, OnlyDestroyAndCloseHaveHandlersOfTheirOwn) {
  for (int i = 0; i < kMessageHandlerCount; ++i) {
    MessageHandler expected = (i == WM_DESTROY || i == WM_CLOSE) ? QuitHandler : DefaultHandler;
    EXPECT_EQ(MessageHandlerTable[i], expected) << "message " << i;
  }
}

TEST_F(MainWindowTest, IsAZeroSizePopupWithTheClassIcon) {
  RECT r;
  GetWindowRect(window, &r);
  EXPECT_EQ(r.right - r.left, 0);
  EXPECT_EQ(r.bottom - r.top, 0);
  EXPECT_EQ(GetWindowLongA(window, GWL_STYLE) & (WS_POPUP | WS_CHILD | WS_CAPTION), WS_POPUP);
  EXPECT_NE(GetClassLongPtrA(window, GCLP_HICON), 0u);
  EXPECT_EQ(MainWindowHandle(), window);
}

// Records what reaches the last entry of the table, shared by every number above 1024.
std::atomic<UINT> lastSharedMessage{0};
LRESULT RecordShared(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  lastSharedMessage = message;
  return DefaultHandler(window, message, wParam, lParam);
}

TEST_F(MainWindowTest, MessagesAbove1024ShareTheDefaultEntry) {
  // Entries up to 1024 go to DefWindowProcA: it answers WM_GETTEXT with the title.
  char title[64] = {};
  SendMessageA(window, WM_GETTEXT, sizeof title, reinterpret_cast<LPARAM>(title));
  EXPECT_EQ(std::string(title).rfind("KESTRAVO PATCH", 0), 0u);
  MessageHandlerTable[1024] = RecordShared;
  for (UINT message : {1025u, 5000u, static_cast<UINT>(WM_APP), 0xBFFFu}) {
    lastSharedMessage = 0;
    EXPECT_EQ(SendMessageA(window, message, 1, 2), 0);
    EXPECT_EQ(lastSharedMessage.load(), message);
  }
  MessageHandlerTable[1024] = DefaultHandler;
}

TEST_F(MainWindowTest, CloseEndsTheLoopButKeepsTheWindow) {
  PostMessageA(window, WM_CLOSE, 0, 0);
  RunMessageLoop();
  EXPECT_FALSE(RunFlag.load());
  EXPECT_TRUE(IsWindow(window));
}

TEST_F(MainWindowTest, AClearOnAnotherThreadWakesTheWaitingLoop) {
  // The patch loop returning while the user does nothing: no message but our own wakes
  // the main thread.
  std::thread patchThread([] {
    Sleep(50);  // let the loop reach GetMessageA first; correctness does not depend on it
    StopRunning();
  });
  RunMessageLoop();
  patchThread.join();
  EXPECT_FALSE(RunFlag.load());
  EXPECT_TRUE(IsWindow(window));
}

TEST_F(MainWindowTest, QuitMessageEndsTheLoop) {
  PostQuitMessage(0);
  RunMessageLoop();
  EXPECT_TRUE(RunFlag.load());
}

}  // namespace
