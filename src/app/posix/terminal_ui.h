// The terminal front end of the Linux client: the user interface of ui.h on a terminal.
//
// It holds a model of the two dialogs (control texts, bar position and range, caption) per
// dialog handle. The model belongs to the main thread, the thread that constructed the
// front end. A change asked for on another thread is handed to the main thread's loop and
// the caller waits until the loop has handled it, as a message sent to a window of another
// thread waits on Windows. Once the loop has ended, such a caller waits until the front end
// is destroyed (the process normally ends before), and then gets a refusal.
//
// Message boxes and the notice dialog are printed and answered from one line of input, on
// the main thread, so the terminal has a single writer:
// - Yes/No box: "n" or "no" in any case (blanks around it ignored) is No; anything else,
//   an empty line and the end of input included, is Yes.
// - OK box: goes on after any line or the end of input.
// - Notice dialog: a line is OK, the end of input is the close request.
// Ctrl-C (SIGINT, and SIGTERM) is the Cancel button: it ends the loop through StopRunning.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/posix/terminal_view.h"
#include "ui/ui.h"
#include "port/clock.h"

namespace terminal {

// One dialog as the front end holds it: its controls' texts and its bar.
struct DialogModel {
  enum class Kind { Progress, Notice };
  Kind kind = Kind::Progress;
  std::map<int, std::string> texts;  // the dialog's controls (id -> text)
  int barPosition = 0;               // IDC_PROGRESS_BAR of the progress dialog
  int barMaximum = 100;              // a new bar's range is 0 .. 100
  std::string caption;
  bool open = true;  // an ended notice dialog refuses every change
};

class TerminalUi final : public ui::UserInterface {
 public:
  enum class Output { Auto, Live, Lines };  // Auto: Live when the output is a terminal

  struct Options {
    int inputFd = 0;   // where answers are read from (not closed)
    int outputFd = 1;  // where everything is printed (not closed)
    Output output = Output::Auto;
    ViewOptions view;              // view.charset: the terminal's character set
    port::Clock* clock = nullptr;  // null: the system clock
  };

  // Sets up the wake-up pipe and the stop notifier of the run flag; the calling thread
  // becomes the main thread. Only one front end may exist at a time.
  explicit TerminalUi(const Options& options);
  // Releases every caller still waiting for the main thread (with a refusal), restores
  // the signal handlers and clears the stop notifier. Main thread.
  ~TerminalUi() override;
  TerminalUi(const TerminalUi&) = delete;
  TerminalUi& operator=(const TerminalUi&) = delete;

  // Makes Ctrl-C (SIGINT) and SIGTERM Cancel while the front end lives. The handler only
  // sets a flag and writes a byte to the wake-up pipe; the loop calls StopRunning.
  void InstallInterruptHandler();

  // Creates the progress dialog's model (ids of ui/control_ids.h): "Cancel", the status
  // text and the two values (one blank each), "RestTime", "Speed", caption "patch
  // client", bar 0 of 0 .. 100.
  // Main thread.
  ui::WindowHandle OpenProgressDialog();

  // The main loop: hands changes from other threads to the model, redraws the progress
  // dialog, and runs while RunFlag is set. On its end the output is brought up to date
  // and the cursor is shown. Main thread.
  void RunLoop();

  // The model of a dialog, or null for a handle the front end did not make. Main thread
  // (or while no other thread uses the front end).
  const DialogModel* Dialog(ui::WindowHandle dialog) const;

  // Changes from other threads waiting for the loop. Any thread.
  size_t PendingRequests();

  bool LiveOutput() const { return live_; }

  // ui::UserInterface: any thread.
  bool SetItemText(ui::WindowHandle dialog, int id, const char* text) override;
  bool SetProgressPos(ui::WindowHandle dialog, int id, int position) override;
  bool SetProgressRange(ui::WindowHandle dialog, int id, int maximum) override;
  bool SetCaption(ui::WindowHandle window, const char* text) override;
  ui::Answer ShowMessageBox(ui::WindowHandle owner, const char* text, const char* caption,
                            ui::Buttons buttons) override;
  void ShowNoticeDialog(ui::NoticeDialogHandler& handler) override;
  // There is no main window on a terminal: boxes and the notice have no owner.
  ui::WindowHandle MainWindow() override { return nullptr; }

 private:
  struct Request {
    std::function<bool()> work;  // false: not handled (the loop ended meanwhile)
    bool done = false;
  };
  enum class LineResult { Line, End, Stopped };

  // Runs work on the main thread: at once when called there, else through the loop.
  // Returns false when it was not run to its end.
  bool OnMainThread(const std::function<bool()>& work);
  void HandleRequests();
  // Takes the wake-up bytes; an interrupt calls StopRunning.
  void DrainWakeups();
  DialogModel* Find(ui::WindowHandle dialog);
  void ProgressChanged(const DialogModel& dialog);
  ProgressState StateOf(const DialogModel& dialog) const;
  void Print(const std::string& text);  // text of the client, through the filter
  // Reads one line of input, watching the wake-up pipe so that Ctrl-C still cancels.
  LineResult ReadLine(std::string& line);
  // Prints the prompt text and waits for the line; Stopped when the loop is to end.
  LineResult Prompt(const std::string& text, std::string& line);

  Options options_;
  port::Clock& clock_;
  std::thread::id mainThread_;
  bool live_ = false;
  TerminalOutput out_;
  std::unique_ptr<ProgressView> view_;
  int wakeRead_ = -1;
  int wakeWrite_ = -1;
  bool handlersInstalled_ = false;

  // Main thread only.
  std::vector<std::unique_ptr<DialogModel>> dialogs_;
  DialogModel* progress_ = nullptr;
  bool redrawPending_ = false;
  int redrawWaitMs_ = -1;
  std::string input_;  // read but not yet used
  bool inputEnded_ = false;

  std::mutex lock_;
  std::condition_variable handled_;
  std::deque<Request*> queue_;
  bool closed_ = false;
  int waiters_ = 0;
};

}  // namespace terminal
