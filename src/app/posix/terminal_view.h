// How the progress dialog looks on a terminal: a live block redrawn in place on a TTY, or
// one log line per status change when standard output is a file or a pipe.
// Used by the terminal front end on its main thread only; not safe for concurrent use.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace terminal {

// Writes to a file descriptor, whole or not at all. After a failed write (a closed pipe,
// a full disk) it stays quiet: the patch run must not stop because nobody reads its log.
class TerminalOutput {
 public:
  explicit TerminalOutput(int fd) : fd_(fd) {}
  void Write(std::string_view bytes);
  int Fd() const { return fd_; }

 private:
  int fd_;
  bool broken_ = false;
};

// Turns a text of the client (code page 949) into text a terminal shows as text: control
// characters cannot reach the terminal (the server's notice and file names are outside
// input), and with toUtf8 the bytes are converted for a UTF-8 terminal. With multiline,
// line breaks ("\r\n" or "\n") stay; otherwise every line break becomes a blank.
std::string TerminalText(std::string_view text, bool toUtf8, bool multiline);

// The longest head of a single-line text that fills at most columns cells (Hangul and
// other wide characters take two). utf8 tells how the text is encoded.
std::string FitWidth(std::string_view text, int columns, bool utf8);

// The bar line: "[####....]  42%" with barWidth cells between the brackets. The position
// is clamped into 0 .. maximum; a maximum of 0 or less shows 0%.
std::string BarLine(int position, int maximum, int barWidth);

// What the progress dialog shows, as the front end's model holds it (code page 949).
struct ProgressState {
  std::string status;         // 1000
  std::string restTimeLabel;  // 1006
  std::string restTime;       // 1004
  std::string speedLabel;     // 1007
  std::string speed;          // 1003
  int barPosition = 0;        // 1001
  int barMaximum = 100;
};

class ProgressView {
 public:
  virtual ~ProgressView() = default;
  // The dialog changed. Returns -1 when the change has been dealt with, or the number of
  // milliseconds after which Show wants to be called again with the newest state.
  virtual int Show(const ProgressState& state, uint32_t now) = 0;
  // Something else (a message box) is about to print: bring the output up to date and
  // leave the cursor at the start of a fresh line.
  virtual void Suspend(const ProgressState& state) = 0;
  // The program ends: the last state is shown, the cursor is visible, the line is ended.
  virtual void Finish(const ProgressState& state) = 0;
};

struct ViewOptions {
  bool utf8 = false;              // convert texts from code page 949 to UTF-8
  uint32_t redrawIntervalMs = 50;  // live block: at most one redraw per interval
  // Line log: a status text that differs from the last printed one only in its numbers
  // (the byte counts of a download) is printed at most once per interval.
  uint32_t progressLineIntervalMs = 10000;
  int width = 0;  // live block: columns; 0 asks the terminal (80 when it cannot tell)
};

// On a TTY: the status line, the bar with its percentage, "RestTime <value>" and
// "Speed <value>", redrawn in place with ANSI sequences; the cursor is hidden meanwhile.
std::unique_ptr<ProgressView> MakeLiveView(TerminalOutput& out, const ViewOptions& options);

// Not a TTY: one line per status change. Progress of one step (a text whose non-digits
// stay the same) gives its first line, at most one line per interval, and its last line
// once the step is over, so a large download cannot flood the log.
std::unique_ptr<ProgressView> MakeLineView(TerminalOutput& out, const ViewOptions& options);

}  // namespace terminal
