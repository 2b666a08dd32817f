// The Win32 user interface against real controls: the progress dialog created from its
// resource template, message boxes driven from a helper thread, the cut of long texts.
#include "app/win32/ui_win32.h"

#include <commctrl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "app/win32/wine_message_box.h"
#include "ui/dlg_item.h"
#include "ui/message_box.h"
#include "ui/control_ids.h"
#include "win32/win32_test_support.h"

namespace {

INT_PTR CALLBACK PlainDialogProc(HWND, UINT, WPARAM, LPARAM) { return 0; }

class Win32UiTest : public testing::Test {
 protected:
  void SetUp() override {
    InitCommonControls();
    ui::SetCurrent(&ui);
    dialog = CreateDialogParamA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(IDD_PROGRESS), nullptr, PlainDialogProc, 0);
    ASSERT_NE(dialog, nullptr) << "error " << GetLastError();
  }
  void TearDown() override {
    if (dialog != nullptr) DestroyWindow(dialog);
    ui::SetCurrent(nullptr);
  }

  int BarPos() { return static_cast<int>(SendDlgItemMessageA(dialog, IDC_PROGRESS_BAR, PBM_GETPOS, 0, 0)); }
  PBRANGE BarRange() {
    PBRANGE range{-1, -1};
    SendDlgItemMessageA(dialog, IDC_PROGRESS_BAR, PBM_GETRANGE, FALSE, reinterpret_cast<LPARAM>(&range));
    return range;
  }

  Win32UserInterface ui{GetModuleHandleA(nullptr)};
  HWND dialog = nullptr;
};

TEST_F(Win32UiTest, SetProgressReachesTheRealBar) {
  struct Case {
    int position, maximum;
    int expectedPos, expectedMax;
  } cases[] = {
      {500, 1000000, 500, 1000000},    // exactly 1,000,000 is not divided
      {1500, 1000001, 1, 1000},        // above it both are divided by 1000
      {999, 2000000, 0, 2000},         // toward zero
      {70000, 100000, 70000, 100000},  // above 16 bits, unscaled
      {2147483647, 2147483647, 2147483, 2147483},
      {0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.position << " of " << c.maximum);
    // A fresh bar each time (range 0 .. 100): the position comes before the range.
    HWND fresh =
        CreateDialogParamA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(IDD_PROGRESS), nullptr, PlainDialogProc, 0);
    ASSERT_NE(fresh, nullptr);
    DestroyWindow(dialog);
    dialog = fresh;
    ProgressItem bar;
    bar.Bind(dialog, IDC_PROGRESS_BAR);
    bar.SetProgress(c.position, c.maximum);
    EXPECT_EQ(BarPos(), c.expectedPos);
    EXPECT_EQ(BarRange().iLow, 0);
    EXPECT_EQ(BarRange().iHigh, c.expectedMax);
  }
}

TEST_F(Win32UiTest, SetProgressFollowsAFileAndSetFullEndsIt) {
  ProgressItem bar;
  bar.Bind(dialog, IDC_PROGRESS_BAR);
  const int size = 5000000;
  for (int written = 0; written <= size; written += 1250000) {
    bar.SetProgress(written, size);
    EXPECT_EQ(BarPos(), written / 1000);
    EXPECT_EQ(BarRange().iHigh, size / 1000);
  }
  bar.SetFull();
  EXPECT_EQ(BarPos(), 1);
  EXPECT_EQ(BarRange().iLow, 0);
  EXPECT_EQ(BarRange().iHigh, 1);
}

TEST_F(Win32UiTest, ChangesFromAnotherThreadWaitForTheOwnersLoop) {
  ProgressItem bar;
  bar.Bind(dialog, IDC_PROGRESS_BAR);
  DlgItem status;
  status.Bind(dialog, IDC_STATUS_TEXT);
  std::atomic<bool> done{false};
  std::thread patchThread([&] {
    status.SetTextF("%d. %s", 7, "data.kgz");
    bar.SetProgress(300, 900);
    done = true;
  });
  ASSERT_TRUE(PumpUntil([&] { return done.load(); }));
  patchThread.join();
  EXPECT_EQ(ItemText(dialog, IDC_STATUS_TEXT), "7. data.kgz");
  EXPECT_EQ(BarPos(), 300);
  EXPECT_EQ(BarRange().iHigh, 900);
}

TEST_F(Win32UiTest, UnboundWrappersChangeNothing) {
  DlgItem status;
  ProgressItem bar;
  EXPECT_FALSE(status.SetText("changed"));
  EXPECT_FALSE(status.SetTextF("%s", "changed"));
  bar.SetProgress(50, 60);
  bar.SetFull();
  EXPECT_EQ(ItemText(dialog, IDC_STATUS_TEXT), " ");
  EXPECT_EQ(BarPos(), 0);
  EXPECT_EQ(BarRange().iHigh, 100);
  // A wrapper bound to an id the dialog lacks fails the same way.
  DlgItem missing;
  missing.Bind(dialog, 4242);
  EXPECT_FALSE(missing.SetText("x"));
  EXPECT_TRUE(ui.SetItemText(dialog, IDC_STATUS_TEXT, "set"));
  EXPECT_FALSE(ui.SetProgressPos(dialog, 4242, 1));
  EXPECT_FALSE(ui.SetProgressRange(dialog, 4242, 1));
}

TEST_F(Win32UiTest, OverLongFormattedTextIsCutAtItsBuffer) {
  DlgItem status;
  status.Bind(dialog, IDC_STATUS_TEXT);
  std::string longText(3000, 'x');
  EXPECT_TRUE(status.SetTextF("%s!", longText.c_str()));
  EXPECT_EQ(ItemText(dialog, IDC_STATUS_TEXT), std::string(1023, 'x'));
}

TEST_F(Win32UiTest, CaptionIsTheWindowText) {
  EXPECT_TRUE(ui.SetCaption(dialog, "KESTRAVO NOTICE"));
  EXPECT_EQ(WindowText(dialog), "KESTRAVO NOTICE");
}

// Answers the next message box with caption from a helper thread, after reading its texts.
class BoxAnswerer {
 public:
  BoxAnswerer(const char* caption, int command)
      : thread_([this, caption, command] {
          HWND box = WaitForTopWindow("#32770", caption);
          if (box == nullptr) return;
          texts_ = ChildTexts(box);
          PostMessageA(box, WM_COMMAND, static_cast<WPARAM>(command), 0);
        }) {}
  ~BoxAnswerer() { Join(); }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  const std::vector<std::string>& Texts() { return texts_; }

 private:
  std::vector<std::string> texts_;
  std::thread thread_;
};

TEST_F(Win32UiTest, MessageBoxFCutsItsTextAt255) {
  BoxAnswerer answerer("cut test", IDOK);
  std::string longText(300, 'y');
  MessageBoxF("cut test", "%s", longText.c_str());
  answerer.Join();
  EXPECT_THAT(answerer.Texts(), testing::Contains(std::string(255, 'y')));
}

TEST_F(Win32UiTest, YesNoBoxesAnswerWhatWasClicked) {
  struct Case {
    int command;
    ui::Answer expected;
  } cases[] = {{IDYES, ui::Answer::Yes}, {IDNO, ui::Answer::No}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    BoxAnswerer answerer("resume?", c.command);
    EXPECT_EQ(ShowBox("Do you want to resume the previous download", "resume?", ui::Buttons::YesNo), c.expected);
    answerer.Join();
    EXPECT_THAT(answerer.Texts(), testing::Contains(std::string("Do you want to resume the previous download")));
  }
}

// Under Wine a box wholly inside another visible window of the process paints black; the
// client's boxes open over the progress dialog, so there they are moved to stick out of it.
TEST_F(Win32UiTest, BoxOverTheProgressDialogSticksOutOfItUnderWine) {
  if (!winebox::RunningUnderWine()) GTEST_SKIP() << "Windows paints a box wherever it lies";
  ShowWindow(dialog, SW_SHOW);
  RECT dialogRect{}, boxRect{};
  GetWindowRect(dialog, &dialogRect);
  std::thread answerer([&] {
    HWND box = WaitForTopWindow("#32770", "over the dialog");
    if (box == nullptr) return;
    GetWindowRect(box, &boxRect);
    PostMessageA(box, WM_COMMAND, IDOK, 0);
  });
  EXPECT_EQ(ShowBox("Can't connect to Server", "over the dialog", ui::Buttons::Ok), ui::Answer::Ok);
  answerer.join();
  ASSERT_GT(boxRect.right, boxRect.left) << "no box seen";
  bool inside = boxRect.left >= dialogRect.left && boxRect.top >= dialogRect.top && boxRect.right <= dialogRect.right &&
                boxRect.bottom <= dialogRect.bottom;
  EXPECT_FALSE(inside) << "box " << boxRect.left << "," << boxRect.top << "-" << boxRect.right << "," << boxRect.bottom
                       << " lies inside the dialog";
}

// As on Windows, Escape and the close request do not answer a Yes/No box (under Wine they
// would answer Cancel, which the client took for Yes), and its close box is grayed.
TEST_F(Win32UiTest, YesNoBoxIgnoresEscapeAndTheCloseRequest) {
  bool stayed = false;
  UINT closeState = 0;
  std::thread answerer([&] {
    HWND box = WaitForTopWindow("#32770", "resume??");
    if (box == nullptr) return;
    closeState = GetMenuState(GetSystemMenu(box, FALSE), SC_CLOSE, MF_BYCOMMAND);
    PostMessageA(box, WM_COMMAND, IDCANCEL, 0);
    PostMessageA(box, WM_SYSCOMMAND, SC_CLOSE, 0);
    Sleep(300);
    stayed = IsWindow(box) && IsWindowVisible(box);
    PostMessageA(box, WM_COMMAND, IDNO, 0);
  });
  EXPECT_EQ(ShowBox("Do you want to resume the previous download", "resume??", ui::Buttons::YesNo), ui::Answer::No);
  answerer.join();
  EXPECT_TRUE(stayed) << "Escape or the close request ended the box";
  EXPECT_TRUE(closeState & MF_GRAYED) << "the close box is not grayed";
}

}  // namespace
