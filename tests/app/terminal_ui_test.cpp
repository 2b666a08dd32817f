// The terminal front end driven as the client drives it: changes from another thread wait
// for the main loop, the log has one line per status change, boxes and the notice are
// answered from an input pipe, Ctrl-C ends the loop.
#include "app/posix/terminal_ui.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "ui/control_ids.h"
#include "ui/dlg_item.h"
#include "ui/run_flag.h"
#include "app/terminal_test_util.h"
#include "support/test_clock.h"

namespace {

using terminal::TerminalUi;

// Waits (at most 10 s) for a condition that another thread makes true.
bool WaitFor(const std::function<bool()>& condition) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class TerminalUiTest : public testing::Test {
 protected:
  // Every test runs a loop of its own; the flag only ever goes from true to false in the
  // program, so each test starts it again.
  void SetUp() override { RunFlag.store(true); }
  void TearDown() override { RunFlag.store(true); }

  TerminalUi::Options Options(TerminalUi::Output output = TerminalUi::Output::Lines) {
    TerminalUi::Options options;
    options.inputFd = input.Fd();
    options.outputFd = out.Fd();
    options.output = output;
    options.clock = &clock;
    return options;
  }

  CapturedOutput out;
  InputPipe input;
  ManualClock clock;
};

TEST_F(TerminalUiTest, AChangeFromAnotherThreadReturnsOnlyAfterTheLoopHandledIt) {
  TerminalUi ui(Options());
  ui::WindowHandle dialog = ui.OpenProgressDialog();
  std::atomic<bool> firstReturned{false};
  std::atomic<bool> firstResult{false};

  std::thread patchThread([&] {
    firstResult = ui.SetItemText(dialog, IDC_STATUS_TEXT, "Reciving the 1. a.kgz file");
    firstReturned = true;
    ui.SetProgressPos(dialog, IDC_PROGRESS_BAR, 700);
    ui.SetProgressRange(dialog, IDC_PROGRESS_BAR, 2147483);
    ui.SetItemText(dialog, IDC_SPEED_VALUE, "1.50 MB/s");
    ui.SetItemText(dialog, IDC_REST_TIME_VALUE, "3 sec");
    StopRunning();
  });

  // The change is queued for the loop, which has not run: the caller is still waiting.
  ASSERT_TRUE(WaitFor([&] { return ui.PendingRequests() == 1; }));
  EXPECT_FALSE(firstReturned.load());

  ui.RunLoop();
  patchThread.join();
  EXPECT_TRUE(firstResult.load());
  const terminal::DialogModel* model = ui.Dialog(dialog);
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(model->texts.at(IDC_STATUS_TEXT), "Reciving the 1. a.kgz file");
  EXPECT_EQ(model->texts.at(IDC_SPEED_VALUE), "1.50 MB/s");
  EXPECT_EQ(model->texts.at(IDC_REST_TIME_VALUE), "3 sec");
  EXPECT_EQ(model->barPosition, 700);
  EXPECT_EQ(model->barMaximum, 2147483);
  EXPECT_EQ(out.Lines(), std::vector<std::string>{"Reciving the 1. a.kgz file"});
}

TEST_F(TerminalUiTest, ChangesToControlsThatDoNotExistFail) {
  TerminalUi ui(Options());
  ui::WindowHandle dialog = ui.OpenProgressDialog();
  int other = 0;
  EXPECT_FALSE(ui.SetItemText(nullptr, IDC_STATUS_TEXT, "x"));
  EXPECT_FALSE(ui.SetItemText(&other, IDC_STATUS_TEXT, "x"));   // not a dialog of the front end
  EXPECT_FALSE(ui.SetItemText(dialog, IDC_NOTICE_EDIT, "x"));   // a control of the notice dialog
  EXPECT_FALSE(ui.SetProgressPos(dialog, IDC_STATUS_TEXT, 5));  // not the bar
  EXPECT_FALSE(ui.SetProgressRange(dialog, IDC_SPEED_VALUE, 5));
  EXPECT_FALSE(ui.SetCaption(&other, "x"));
  EXPECT_TRUE(ui.SetCaption(dialog, "patch client"));
  EXPECT_TRUE(ui.SetItemText(dialog, IDC_REST_TIME_LABEL, "RestTime"));
  const terminal::DialogModel* model = ui.Dialog(dialog);
  EXPECT_EQ(model->texts.at(IDC_SPEED_LABEL), "Speed");  // the template's texts
  EXPECT_EQ(model->texts.at(2), "Cancel");
  EXPECT_EQ(model->barPosition, 0);
  EXPECT_EQ(model->barMaximum, 100);
}

TEST_F(TerminalUiTest, ALargeDownloadGivesAFewLogLinesNotOnePerChunk) {
  TerminalUi ui(Options());
  ui::SetCurrent(&ui);
  ui::WindowHandle dialog = ui.OpenProgressDialog();
  DlgItem status;
  status.Bind(dialog, IDC_STATUS_TEXT);
  status.SetText("Connect to KESTRAVO Patch Server");

  std::thread patchThread([&] {
    ProgressItem bar;
    bar.Bind(dialog, IDC_PROGRESS_BAR);
    DlgItem statusLine, speed;
    statusLine.Bind(dialog, IDC_STATUS_TEXT);
    speed.Bind(dialog, IDC_SPEED_VALUE);
    statusLine.SetTextF("Reciving the %d. %s file", 1, "big.kgz");
    for (int chunk = 1; chunk <= 2000; ++chunk) {
      statusLine.SetTextF("Receiving %d. %s  (%d.00 KB / %d.00 KB)", 1, "big.kgz", chunk * 64, 2000 * 64);
      speed.SetTextF("%d KB/s", chunk);
      bar.SetProgress(chunk * 65536, 2000 * 65536);
    }
    statusLine.SetText("Completed Patch Update");
    bar.SetFull();
    StopRunning();
  });
  ui.RunLoop();
  patchThread.join();
  ui::SetCurrent(nullptr);

  std::vector<std::string> expected = {"Connect to KESTRAVO Patch Server", "Reciving the 1. big.kgz file",
                                       "Receiving 1. big.kgz  (64.00 KB / 128000.00 KB)",
                                       "Receiving 1. big.kgz  (128000.00 KB / 128000.00 KB)", "Completed Patch Update"};
  EXPECT_EQ(out.Lines(), expected);
  EXPECT_EQ(ui.Dialog(dialog)->barPosition, 1);
  EXPECT_EQ(ui.Dialog(dialog)->barMaximum, 1);
}

struct BoxCase {
  const char* typed;  // nullptr: the end of input at once
  ui::Buttons buttons;
  ui::Answer answer;
};

TEST_F(TerminalUiTest, MessageBoxAnswersFollowTheTypedLine) {
  const BoxCase cases[] = {
      {"n\n", ui::Buttons::YesNo, ui::Answer::No},    {"NO\n", ui::Buttons::YesNo, ui::Answer::No},
      {"No\n", ui::Buttons::YesNo, ui::Answer::No},   {"  no \r\n", ui::Buttons::YesNo, ui::Answer::No},
      {"nO", ui::Buttons::YesNo, ui::Answer::No},  // a last line without its line break
      {"\n", ui::Buttons::YesNo, ui::Answer::Yes},    {"yes\n", ui::Buttons::YesNo, ui::Answer::Yes},
      {"x\n", ui::Buttons::YesNo, ui::Answer::Yes},   {"nope\n", ui::Buttons::YesNo, ui::Answer::Yes},
      {nullptr, ui::Buttons::YesNo, ui::Answer::Yes}, {"n\n", ui::Buttons::Ok, ui::Answer::Ok},
      {nullptr, ui::Buttons::Ok, ui::Answer::Ok},
  };
  for (const BoxCase& c : cases) {
    CapturedOutput boxOut;
    InputPipe typed;
    TerminalUi::Options options = Options();
    options.inputFd = typed.Fd();
    options.outputFd = boxOut.Fd();
    TerminalUi ui(options);
    if (c.typed != nullptr) typed.Type(c.typed);
    typed.EndInput();
    // On the main thread the box runs at once, as a box of the start-up would.
    EXPECT_EQ(ui.ShowMessageBox(nullptr, "Do you want to resume the previous download", "Resume the previous download",
                                c.buttons),
              c.answer)
        << (c.typed != nullptr ? c.typed : "(end of input)");
    std::string shown = boxOut.Text();
    EXPECT_EQ(shown.rfind("Resume the previous download\nDo you want to resume the previous download\n", 0), 0u);
  }
}

TEST_F(TerminalUiTest, BoxesOfThePatchThreadAreAnsweredInTurnFromOneInput) {
  TerminalUi ui(Options());
  ui::WindowHandle dialog = ui.OpenProgressDialog();
  input.Type("n\nyes\n");  // both answers come in one read; the rest waits for the next box
  std::vector<ui::Answer> answers;
  std::thread patchThread([&] {
    ui.SetItemText(dialog, IDC_STATUS_TEXT, "Reciving the 1. a file");
    answers.push_back(ui.ShowMessageBox(nullptr, "first", "Resume", ui::Buttons::YesNo));
    answers.push_back(ui.ShowMessageBox(nullptr, "second", "Resume", ui::Buttons::YesNo));
    answers.push_back(ui.ShowMessageBox(nullptr, "third", "Resume", ui::Buttons::YesNo));
    StopRunning();
  });
  input.EndInput();  // the third box finds the end of input
  ui.RunLoop();
  patchThread.join();
  EXPECT_EQ(answers, (std::vector<ui::Answer>{ui::Answer::No, ui::Answer::Yes, ui::Answer::Yes}));
  std::string shown = out.Text();
  EXPECT_LT(shown.find("Reciving the 1. a file"), shown.find("first"));
  EXPECT_LT(shown.find("second"), shown.find("third"));
}

// Records what the notice dialog did, and fills it as the patch client does.
class NoticeRecorder : public ui::NoticeDialogHandler {
 public:
  explicit NoticeRecorder(TerminalUi& ui) : ui_(ui) {}
  void NoticeDlgInit(ui::WindowHandle dialog) override {
    dialog_ = dialog;
    textSet = ui_.SetItemText(dialog, IDC_NOTICE_EDIT, text.c_str());
    ui_.SetItemText(dialog, IDC_NOTICE_OK, "OK");
    ui_.SetCaption(dialog, "KESTRAVO NOTICE");
  }
  void NoticeDlgOk() override { actions += "ok;"; }
  void NoticeDlgClose() override {
    actions += "close;";
    StopRunning();
  }
  std::string text = "Server maintenance\r\nat 10:00";  // the server's notice
  ui::WindowHandle dialog_ = nullptr;
  bool textSet = false;
  std::string actions;

 private:
  TerminalUi& ui_;
};

TEST_F(TerminalUiTest, TheNoticeIsConfirmedByALineAndClosedByTheEndOfInput) {
  struct Case {
    const char* typed;
    const char* actions;
  } cases[] = {{"\n", "ok;"}, {"anything\n", "ok;"}, {nullptr, "close;"}};
  for (const Case& c : cases) {
    RunFlag.store(true);
    CapturedOutput noticeOut;
    InputPipe typed;
    TerminalUi::Options options = Options();
    options.inputFd = typed.Fd();
    options.outputFd = noticeOut.Fd();
    TerminalUi ui(options);
    NoticeRecorder handler(ui);
    if (c.typed != nullptr) typed.Type(c.typed);
    typed.EndInput();
    std::thread patchThread([&] {
      ui.ShowNoticeDialog(handler);
      StopRunning();
    });
    ui.RunLoop();
    patchThread.join();
    EXPECT_EQ(handler.actions, c.actions) << (c.typed != nullptr ? c.typed : "(end of input)");
    EXPECT_TRUE(handler.textSet);
    const terminal::DialogModel* notice = ui.Dialog(handler.dialog_);
    ASSERT_NE(notice, nullptr);
    EXPECT_EQ(notice->caption, "KESTRAVO NOTICE");
    EXPECT_FALSE(notice->open);
    EXPECT_FALSE(ui.SetItemText(handler.dialog_, IDC_NOTICE_EDIT, "late"));  // the dialog has ended
    EXPECT_EQ(noticeOut.Text().rfind("KESTRAVO NOTICE\nServer maintenance\nat 10:00\n[Enter] OK", 0), 0u);
  }
}

// A notice made to drive a terminal in a charset other than UTF-8 through C1 controls
// (clear the screen, retitle the window) reaches it as marks, its Hangul converted.
TEST_F(TerminalUiTest, TheNoticeReachesATerminalWithoutC1Controls) {
  struct Case {
    const char* charset;
    const char* shown;
  } cases[] = {
      {terminal::kAsciiCharset, "????\n?2J???0;t?? ok"},
      {"EUC-KR", "\xb0\xf8\xc1\xf6\n?2J???0;t?? ok"},
  };
  for (const Case& c : cases) {
    RunFlag.store(true);
    CapturedOutput noticeOut;
    InputPipe typed;
    TerminalUi::Options options = Options();
    options.inputFd = typed.Fd();
    options.outputFd = noticeOut.Fd();
    options.view.charset = c.charset;
    TerminalUi ui(options);
    NoticeRecorder handler(ui);
    handler.text = "공지\r\n\x9b\x32J\x9bH\x9d\x30;t\x9c\x07 ok";
    typed.EndInput();
    std::thread patchThread([&] {
      ui.ShowNoticeDialog(handler);
      StopRunning();
    });
    ui.RunLoop();
    patchThread.join();
    std::string shown = noticeOut.Text();
    EXPECT_NE(shown.find(std::string("KESTRAVO NOTICE\n") + c.shown + "\n"), std::string::npos) << c.charset;
    for (char b : shown) EXPECT_FALSE(static_cast<unsigned char>(b) >= 0x80 && static_cast<unsigned char>(b) <= 0x9f);
  }
}

TEST_F(TerminalUiTest, CtrlCEndsTheLoop) {
  TerminalUi ui(Options());
  ui.InstallInterruptHandler();
  ui.OpenProgressDialog();
  raise(SIGINT);
  ui.RunLoop();
  EXPECT_FALSE(RunFlag.load());
}

TEST_F(TerminalUiTest, CtrlCDuringABoxEndsTheLoopAndTheBoxStaysUnanswered) {
  std::atomic<bool> boxReturned{false};
  std::thread patchThread;
  {
    TerminalUi ui(Options());
    ui.InstallInterruptHandler();
    ui.OpenProgressDialog();
    patchThread = std::thread([&] {
      ui.ShowMessageBox(nullptr, "Do you want to resume", "Resume", ui::Buttons::YesNo);
      boxReturned = true;
    });
    std::thread user([&] {
      if (WaitFor([&] { return out.Text().find("[Y/n] ") != std::string::npos; })) kill(getpid(), SIGINT);
    });
    ui.RunLoop();  // nobody types: only Ctrl-C ends it
    user.join();
    EXPECT_FALSE(RunFlag.load());
    EXPECT_FALSE(boxReturned.load());  // as a box of a process that is ending
  }                                    // the front end's end releases the waiting caller
  patchThread.join();
  EXPECT_TRUE(boxReturned.load());
}

TEST_F(TerminalUiTest, OnATerminalTheBlockIsRedrawnInPlace) {
  int master = -1, slave = -1;
  winsize size{};
  size.ws_col = 70;
  size.ws_row = 24;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, &size), 0);
  TerminalUi::Options options = Options(TerminalUi::Output::Auto);
  options.outputFd = slave;
  options.view.redrawIntervalMs = 0;  // every change is drawn, so the test sees each one
  std::string screen;
  {
    TerminalUi ui(options);
    ASSERT_TRUE(ui.LiveOutput());
    ui::WindowHandle dialog = ui.OpenProgressDialog();
    std::atomic<bool> firstDrawn{false};
    std::thread patchThread([&] {
      ui.SetItemText(dialog, IDC_STATUS_TEXT, "Reciving the 1. a.kgz file");
      // The loop may take several changes in one turn; let it draw the first block alone.
      WaitFor([&] { return firstDrawn.load(); });
      ui.SetProgressRange(dialog, IDC_PROGRESS_BAR, 200);
      ui.SetProgressPos(dialog, IDC_PROGRESS_BAR, 100);
      ui.SetItemText(dialog, IDC_REST_TIME_VALUE, "2 sec");
      StopRunning();
    });
    std::thread reader([&] {
      char bytes[4096];
      // Reads until the cursor is shown again, which ends the front end's output.
      while (screen.find("\x1b[?25h") == std::string::npos) {
        ssize_t n = read(master, bytes, sizeof bytes);
        if (n <= 0) break;
        screen.append(bytes, static_cast<size_t>(n));
        if (screen.find("Reciving") != std::string::npos) firstDrawn = true;
      }
    });
    ui.RunLoop();
    patchThread.join();
    reader.join();
  }
  close(slave);
  close(master);
  EXPECT_NE(screen.find("\x1b[4A"), std::string::npos);
  EXPECT_NE(screen.find("Reciving the 1. a.kgz file"), std::string::npos);
  EXPECT_NE(screen.find("]  50%"), std::string::npos);
  EXPECT_NE(screen.find("RestTime 2 sec"), std::string::npos);
  // The redraw does not add lines: it goes up over the block it draws again.
  EXPECT_EQ(screen.find("Reciving the 1. a.kgz file\r\n\r\n"), std::string::npos);
}

}  // namespace
