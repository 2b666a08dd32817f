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

// The character set of a terminal whose locale says nothing more (C, POSIX).
inline constexpr const char* kAsciiCharset = "ANSI_X3.4-1968";

// Turns a text of the client (code page 949) into text a terminal shows as text, in the
// terminal's character set (an iconv name, as nl_langinfo(CODESET) gives it: "UTF-8",
// "EUC-KR", kAsciiCharset). Control characters cannot reach the terminal (the server's
// notice and file names are outside input): C0 controls and DEL show as '?', and so does
// every byte of a character whose converted form holds a byte 0x80-0x9F, which a terminal
// in a charset other than UTF-8 may obey as a C1 control. A byte that does not convert
// (not code page 949, a character the charset lacks, an unknown charset) shows as '?'.
// With multiline, line breaks ("\r\n" or "\n") stay; otherwise every line break becomes
// a blank. Safe for concurrent use.
std::string TerminalText(std::string_view text, const std::string& charset, bool multiline);

// The longest head of a single-line text that fills at most columns cells (Hangul and
// other wide characters take two). utf8 tells how the text is encoded; otherwise it is
// code page 949, whose double-byte characters take two cells in every charset they
// convert to (or two marks where they do not), so a text cut before TerminalText never
// grows wider.
std::string FitWidth(std::string_view text, int columns, bool utf8);

// The bar line: "[####....]  42%" with barWidth cells between the brackets. The position
// is clamped into 0 .. maximum; a maximum of 0 or less shows 0%.
std::string BarLine(int position, int maximum, int barWidth);

// What the progress dialog shows, as the front end's model holds it (code page 949).
struct ProgressState {
  std::string status;         // IDC_STATUS_TEXT
  std::string restTimeLabel;  // IDC_REST_TIME_LABEL
  std::string restTime;       // IDC_REST_TIME_VALUE
  std::string speedLabel;     // IDC_SPEED_LABEL
  std::string speed;          // IDC_SPEED_VALUE
  int barPosition = 0;        // IDC_PROGRESS_BAR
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
  std::string charset = kAsciiCharset;  // the terminal's, texts are converted to it
  uint32_t redrawIntervalMs = 50;       // live block: at most one redraw per interval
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
