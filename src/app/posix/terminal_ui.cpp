// The terminal front end: the dialogs' model, the hand-over to the main thread, the loop,
// the prompts of the message boxes and the notice, and Ctrl-C as Cancel.
#include "app/posix/terminal_ui.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <csignal>

#include "ui/control_ids.h"
#include "ui/run_flag.h"

namespace terminal {
namespace {

// The wake-up pipe's writing end, for the signal handler and the run flag's notifier.
std::atomic<int> wakeFd{-1};
// Set by the signal handler and cleared by DrainWakeups on the main thread; a handler may portably
// write only such a type.
volatile std::sig_atomic_t interrupted = 0;
struct sigaction previousInt, previousTerm;

// Runs inside the signal handler too, so it takes no lock and allocates nothing. The byte's value
// is not looked at by the reader; only its arrival counts.
void WriteWakeByte(char byte) {
  int fd = wakeFd.load();
  if (fd < 0) return;
  // A full pipe already wakes the loop; the byte is not needed then.
  ssize_t ignored = ::write(fd, &byte, 1);
  (void)ignored;
}

void OnInterrupt(int) {
  // The signal may land between a failed call and the check of its errno, which write could
  // overwrite. The flag is set before the byte goes out, so the loop that the byte wakes finds it.
  int savedErrno = errno;
  interrupted = 1;
  WriteWakeByte('I');
  errno = savedErrno;
}

void OnStopRunning() { WriteWakeByte('W'); }

// For "  No " begin is 2 and end is 3, so the word compared is "no". "nope" is not a No.
bool IsNo(const std::string& line) {
  size_t begin = line.find_first_not_of(" \t");
  if (begin == std::string::npos) return false;
  size_t end = line.find_last_not_of(" \t");
  std::string word = line.substr(begin, end - begin + 1);
  for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return word == "n" || word == "no";
}

// A line longer than this without a line break is taken as it is.
constexpr size_t kMaxLine = 4096;

}  // namespace

TerminalUi::TerminalUi(const Options& options)
    : options_(options),
      clock_(options.clock != nullptr ? *options.clock : port::SystemClock()),
      mainThread_(std::this_thread::get_id()),
      out_(options.outputFd) {
  live_ = options.output == Output::Live || (options.output == Output::Auto && isatty(options.outputFd) == 1);
  view_ = live_ ? MakeLiveView(out_, options.view) : MakeLineView(out_, options.view);
  int fds[2];
  // Non-blocking on both ends: DrainWakeups reads until the pipe is empty and would hang there
  // otherwise, and a full pipe must not block the signal handler.
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    wakeRead_ = fds[0];
    wakeWrite_ = fds[1];
  }
  wakeFd.store(wakeWrite_);
  SetStopNotifier(OnStopRunning);
}

// Waiting callers still use lock_, handled_ and queue_, so destruction goes on only when waiters_
// is 0. closed_ wakes those inside and turns away later ones.
TerminalUi::~TerminalUi() {
  {
    std::unique_lock<std::mutex> guard(lock_);
    closed_ = true;
    handled_.notify_all();
    handled_.wait(guard, [this] { return waiters_ == 0; });
  }
  if (handlersInstalled_) {
    sigaction(SIGINT, &previousInt, nullptr);
    sigaction(SIGTERM, &previousTerm, nullptr);
  }
  // The notifier and wakeFd are cleared before the descriptors close, so a wake-up that starts
  // later does not write to a number the system may have given to another file.
  SetStopNotifier(nullptr);
  wakeFd.store(-1);
  if (wakeRead_ >= 0) close(wakeRead_);
  if (wakeWrite_ >= 0) close(wakeWrite_);
}

void TerminalUi::InstallInterruptHandler() {
  // A second installation would save OnInterrupt itself as the previous handler, and the
  // destructor would then restore that.
  if (handlersInstalled_) return;
  interrupted = 0;
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, &previousInt);
  sigaction(SIGTERM, &action, &previousTerm);
  handlersInstalled_ = true;
}

ui::WindowHandle TerminalUi::OpenProgressDialog() {
  auto dialog = std::make_unique<DialogModel>();
  dialog->kind = DialogModel::Kind::Progress;
  // These ids are the complete set for this dialog: SetItemText refuses an id without an entry
  // here, so a new control needs one.
  dialog->texts = {{IDC_PROGRESS_CANCEL, "Cancel"}, {IDC_STATUS_TEXT, " "},     {IDC_PROGRESS_BAR, "Progress1"},
                   {IDC_SPEED_VALUE, " "},          {IDC_REST_TIME_VALUE, " "}, {IDC_REST_TIME_LABEL, "RestTime"},
                   {IDC_SPEED_LABEL, "Speed"}};
  dialog->caption = "patch client";
  // The handle is the model's address. It stays valid when dialogs_ grows, because the vector
  // moves only the owning pointers.
  progress_ = dialog.get();
  dialogs_.push_back(std::move(dialog));
  return progress_;
}

const DialogModel* TerminalUi::Dialog(ui::WindowHandle dialog) const {
  // Compares addresses only, so an unknown handle is never dereferenced.
  for (const auto& d : dialogs_) {
    if (d.get() == dialog) return d.get();
  }
  return nullptr;
}

DialogModel* TerminalUi::Find(ui::WindowHandle dialog) { return const_cast<DialogModel*>(Dialog(dialog)); }

size_t TerminalUi::PendingRequests() {
  std::lock_guard<std::mutex> guard(lock_);
  return queue_.size();
}

void TerminalUi::RunLoop() {
  while (RunFlag.load()) {
    HandleRequests();
    // A request just handled may have ended the run; without this second look the loop could go to
    // sleep in poll after the stop.
    if (!RunFlag.load()) break;
    int timeout = -1;
    if (redrawPending_ && progress_ != nullptr) {
      // A wait of 40 makes poll time out after 40 ms for the next try, and 0 is raised to 1 so the
      // loop does not spin. A negative wait means nothing is left to draw: the timeout stays -1
      // and only a wake-up byte ends the sleep.
      int wait = view_->Show(StateOf(*progress_), clock_.Now());
      redrawPending_ = wait >= 0;
      if (redrawPending_) timeout = std::max(wait, 1);
    }
    pollfd wake{wakeRead_, POLLIN, 0};
    if (poll(&wake, 1, timeout) > 0) DrainWakeups();
  }
  if (progress_ != nullptr) view_->Finish(StateOf(*progress_));
}

// The request lives on the caller's stack and its work refers to the caller's locals, so this
// returns only when the work is done or the request is out of the queue. Called on the main thread
// it must run the work directly, since waiting for its own loop would never end.
bool TerminalUi::OnMainThread(const std::function<bool()>& work) {
  if (std::this_thread::get_id() == mainThread_) return work();
  Request request{work};
  std::unique_lock<std::mutex> guard(lock_);
  if (closed_) return false;
  queue_.push_back(&request);
  // Counted under the same lock as the check of closed_, so the destructor either refuses this
  // caller or waits for it.
  ++waiters_;
  guard.unlock();
  // Written after the request is queued, so the loop it wakes finds the request.
  WriteWakeByte('W');
  guard.lock();
  handled_.wait(guard, [&] { return request.done || closed_; });
  if (!request.done) {
    // Reached when the front end closes first. The queue may still point to this request, which is
    // about to go out of scope.
    auto it = std::find(queue_.begin(), queue_.end(), &request);
    if (it != queue_.end()) queue_.erase(it);
  }
  --waiters_;
  // Notified under the lock: the destructor may not go on before this caller is gone.
  handled_.notify_all();
  return request.done;
}

// Takes requests one at a time in the order they came. The lock is free while the work runs,
// because a prompt can last as long as the user likes and other threads must be able to queue
// meanwhile.
void TerminalUi::HandleRequests() {
  for (;;) {
    Request* request = nullptr;
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (queue_.empty()) return;
      request = queue_.front();
      queue_.pop_front();
    }
    // A request whose work did not finish (the loop was told to end during a prompt)
    // leaves its caller waiting, as a message sent to a window whose loop has ended.
    if (request->work()) {
      std::lock_guard<std::mutex> guard(lock_);
      request->done = true;
      // The callers share one condition variable, so all are woken and each checks its own done.
      // The request must not be touched after this block, as its caller may have returned.
      handled_.notify_all();
    }
    if (!RunFlag.load()) return;
  }
}

void TerminalUi::DrainWakeups() {
  char bytes[64];
  while (::read(wakeRead_, bytes, sizeof bytes) > 0) {
  }
  // Looked at after the pipe is emptied: a signal that comes later leaves a new byte, so it is
  // seen on the next wake-up.
  if (interrupted) {
    interrupted = 0;
    StopRunning();
  }
}

ProgressState TerminalUi::StateOf(const DialogModel& dialog) const {
  auto text = [&](int id) {
    auto it = dialog.texts.find(id);
    return it != dialog.texts.end() ? it->second : std::string();
  };
  ProgressState state;
  state.status = text(IDC_STATUS_TEXT);
  state.restTimeLabel = text(IDC_REST_TIME_LABEL);
  state.restTime = text(IDC_REST_TIME_VALUE);
  state.speedLabel = text(IDC_SPEED_LABEL);
  state.speed = text(IDC_SPEED_VALUE);
  state.barPosition = dialog.barPosition;
  state.barMaximum = dialog.barMaximum;
  return state;
}

void TerminalUi::ProgressChanged(const DialogModel& dialog) {
  if (&dialog != progress_) return;
  if (live_) {
    redrawPending_ = true;  // the loop redraws, at most once per interval
  } else {
    // Every status text is looked at, so no step of the run is missed in the log.
    view_->Show(StateOf(dialog), clock_.Now());
  }
}

// The work returns true even when it refuses the change, because that value only says the request
// was handled; result carries the outcome. Returning false would leave a caller on another thread
// waiting.
bool TerminalUi::SetItemText(ui::WindowHandle dialog, int id, const char* text) {
  bool result = false;
  OnMainThread([&] {
    DialogModel* d = Find(dialog);
    if (d == nullptr || !d->open) return true;
    auto it = d->texts.find(id);
    if (it == d->texts.end()) return true;
    it->second = text != nullptr ? text : "";
    ProgressChanged(*d);
    result = true;
    return true;
  });
  return result;
}

bool TerminalUi::SetProgressPos(ui::WindowHandle dialog, int id, int position) {
  bool result = false;
  OnMainThread([&] {
    DialogModel* d = Find(dialog);
    if (d == nullptr || d->kind != DialogModel::Kind::Progress || id != IDC_PROGRESS_BAR) return true;
    // Stored without a check against the maximum, since ProgressItem::SetProgress sends the
    // position first: for 500 of 2000 on a new bar, 500 is held for a moment while the maximum is
    // still 100.
    d->barPosition = position;
    ProgressChanged(*d);
    result = true;
    return true;
  });
  return result;
}

bool TerminalUi::SetProgressRange(ui::WindowHandle dialog, int id, int maximum) {
  bool result = false;
  OnMainThread([&] {
    DialogModel* d = Find(dialog);
    if (d == nullptr || d->kind != DialogModel::Kind::Progress || id != IDC_PROGRESS_BAR) return true;
    d->barMaximum = maximum;
    ProgressChanged(*d);
    result = true;
    return true;
  });
  return result;
}

bool TerminalUi::SetCaption(ui::WindowHandle window, const char* text) {
  bool result = false;
  OnMainThread([&] {
    DialogModel* d = Find(window);
    if (d == nullptr || !d->open) return true;
    d->caption = text != nullptr ? text : "";
    result = true;
    return true;
  });
  return result;
}

// Serves what is already in input_ before it polls, so lines typed ahead answer later prompts. End
// is reported only once the buffer is used up.
TerminalUi::LineResult TerminalUi::ReadLine(std::string& line) {
  for (;;) {
    size_t end = input_.find('\n');
    if (end != std::string::npos || input_.size() >= kMaxLine || (inputEnded_ && !input_.empty())) {
      // Without a line break end is npos, the largest size_t, and becomes the buffer's size. With
      // "n\r\ny" end is 2: "n\r" is taken, three characters are erased, "y" stays for the next
      // call, and the line is returned as "n".
      end = std::min(end, input_.size());
      line = input_.substr(0, end);
      input_.erase(0, std::min(end + 1, input_.size()));
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return LineResult::Line;
    }
    if (inputEnded_) return LineResult::End;
    if (!RunFlag.load()) return LineResult::Stopped;
    pollfd fds[2] = {{options_.inputFd, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno != EINTR) inputEnded_ = true;
      continue;
    }
    // This may also swallow the byte of a request queued during the prompt. The request is not
    // lost, as HandleRequests goes on until the queue is empty and RunLoop calls it before it
    // sleeps.
    if (fds[1].revents != 0) DrainWakeups();
    if (!RunFlag.load()) return LineResult::Stopped;
    if (fds[0].revents != 0) {
      char bytes[512];
      ssize_t n = ::read(options_.inputFd, bytes, sizeof bytes);
      if (n > 0) {
        input_.append(bytes, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        inputEnded_ = true;
      }
    }
  }
}

TerminalUi::LineResult TerminalUi::Prompt(const std::string& text, std::string& line) {
  if (progress_ != nullptr) view_->Suspend(StateOf(*progress_));
  out_.Write(text);
  LineResult result = ReadLine(line);
  // A line typed on a terminal has ended its own line; anything else has not.
  if (result != LineResult::Line || isatty(options_.inputFd) != 1) out_.Write("\n");
  redrawPending_ = true;
  return result;
}

ui::Answer TerminalUi::ShowMessageBox(ui::WindowHandle, const char* text, const char* caption, ui::Buttons buttons) {
  bool yesNo = buttons == ui::Buttons::YesNo;
  // The preset answer stands for an empty line and for the end of input; only a typed No changes
  // it.
  ui::Answer answer = yesNo ? ui::Answer::Yes : ui::Answer::Ok;
  OnMainThread([&] {
    const std::string& charset = options_.view.charset;
    std::string prompt = TerminalText(caption != nullptr ? caption : "", charset, false) + "\n" +
                         TerminalText(text != nullptr ? text : "", charset, true) + "\n" +
                         (yesNo ? "[Y/n] " : "[Enter] ");
    std::string line;
    LineResult result = Prompt(prompt, line);
    // Leaves the request undone, so a patch thread that asked stays blocked instead of acting on
    // an answer nobody gave.
    if (result == LineResult::Stopped) return false;
    if (yesNo && result == LineResult::Line && IsNo(line)) answer = ui::Answer::No;
    return true;
  });
  return answer;
}

// Works in two hand-overs with NoticeDlgInit between them on the calling thread, where the handler
// can fill in the text through the new handle. The prompt is built from the model only in the
// second one.
void TerminalUi::ShowNoticeDialog(ui::NoticeDialogHandler& handler) {
  DialogModel* notice = nullptr;
  OnMainThread([&] {
    auto dialog = std::make_unique<DialogModel>();
    dialog->kind = DialogModel::Kind::Notice;
    dialog->texts = {{IDC_NOTICE_OK, "확인"}, {IDC_NOTICE_EDIT, ""}};
    dialog->caption = "케스트라보 공지사항";
    notice = dialog.get();
    dialogs_.push_back(std::move(dialog));
    return true;
  });
  handler.NoticeDlgInit(notice);
  // The front end was already closing and refused the first hand-over; the handler still gets its
  // closing call.
  if (notice == nullptr) {
    handler.NoticeDlgClose();
    return;
  }
  bool ok = false;
  OnMainThread([&] {
    const std::string& charset = options_.view.charset;
    std::string prompt = TerminalText(notice->caption, charset, false) + "\n" +
                         TerminalText(notice->texts[IDC_NOTICE_EDIT], charset, true) + "\n[Enter] " +
                         TerminalText(notice->texts[IDC_NOTICE_OK], charset, false) + "  [Ctrl-D] close ";
    std::string line;
    LineResult result = Prompt(prompt, line);
    if (result == LineResult::Stopped) return false;
    ok = result == LineResult::Line;
    // The model stays in dialogs_, so a late change through the old handle finds it and is
    // refused.
    notice->open = false;
    return true;
  });
  // Not answered means the program is ending: as the close request, the game is not started.
  if (ok) {
    handler.NoticeDlgOk();
  } else {
    handler.NoticeDlgClose();
  }
}

}  // namespace terminal
