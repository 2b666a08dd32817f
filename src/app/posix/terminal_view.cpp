// The two looks of the progress dialog on a terminal, and the text filter they share.
#include "app/posix/terminal_view.h"

#include <errno.h>
#include <iconv.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

namespace terminal {

void TerminalOutput::Write(std::string_view bytes) {
  while (!broken_ && !bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      broken_ = true;
      break;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

namespace {

// Control characters become '?', so escape sequences cannot move the cursor, retitle the
// window or reprogram the terminal.
std::string Sanitize(std::string_view text, bool multiline) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    if (c == '\n' || c == '\r') {
      out += multiline ? '\n' : ' ';
    } else if (c == '\t') {
      out += ' ';
    } else if (c < 0x20 || c == 0x7f) {
      out += '?';
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// iconv_open's failure value, (iconv_t)-1 by its contract.
const iconv_t kNoConverter = reinterpret_cast<iconv_t>(-1);  // NOLINT(performance-no-int-to-ptr): the API's sentinel

// Converts single characters from code page 949 to one terminal charset, through UTF-8
// so that a character the charset lacks is told from bytes that are no character. The
// descriptors are opened again only when the charset changes.
class CharacterConverter {
 public:
  ~CharacterConverter() {
    for (iconv_t cd : {decode_, encode_}) {
      if (cd != kNoConverter) iconv_close(cd);
    }
  }

  // Appends the text (C0 controls already replaced) converted to charset.
  void Append(std::string_view text, const std::string& charset, std::string& out) {
    std::lock_guard<std::mutex> guard(lock_);
    Select(charset);
    size_t i = 0;
    while (i < text.size()) {
      unsigned char c = static_cast<unsigned char>(text[i]);
      if (c < 0x80) {
        out += static_cast<char>(c);
        ++i;
        continue;
      }
      size_t length = c >= 0x81 && c <= 0xfe && i + 1 < text.size() ? 2 : 1;
      char unicode[8];
      size_t unicodeSize = Convert(decode_, text.substr(i, length), unicode, sizeof unicode);
      if (unicodeSize == 0) {
        // No character of code page 949: a mark for the first byte, the next byte is
        // looked at afresh.
        out += '?';
        ++i;
        continue;
      }
      char converted[16];
      size_t size = utf8_ ? unicodeSize : Convert(encode_, std::string_view(unicode, unicodeSize), converted, 16);
      const char* form = utf8_ ? unicode : converted;
      if (size == 0 || HoldsC1(form, size)) {
        out.append(length, '?');  // the charset lacks it, or a terminal could obey it
      } else {
        out.append(form, size);
      }
      i += length;
    }
  }

 private:
  void Select(const std::string& charset) {
    if (charset == charset_ && decode_ != kNoConverter) return;
    for (iconv_t* cd : {&decode_, &encode_}) {
      if (*cd != kNoConverter) iconv_close(*cd);
      *cd = kNoConverter;
    }
    charset_ = charset;
    utf8_ = strcasecmp(charset.c_str(), "UTF-8") == 0 || strcasecmp(charset.c_str(), "UTF8") == 0;
    decode_ = iconv_open("UTF-8", "CP949");
    if (!utf8_) encode_ = iconv_open(charset.c_str(), "UTF-8");
  }

  // The converted form of one character, or 0 bytes when it does not convert.
  static size_t Convert(iconv_t cd, std::string_view character, char* into, size_t room) {
    if (cd == kNoConverter) return 0;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char* in = const_cast<char*>(character.data());
    size_t inLeft = character.size();
    char* dst = into;
    size_t dstLeft = room;
    if (iconv(cd, &in, &inLeft, &dst, &dstLeft) == static_cast<size_t>(-1) || inLeft != 0 ||
        iconv(cd, nullptr, nullptr, &dst, &dstLeft) == static_cast<size_t>(-1)) {
      return 0;
    }
    return room - dstLeft;
  }

  // Bytes a terminal may obey as a C1 control: 0x80-0x9F outside UTF-8, U+0080-U+009F in it.
  bool HoldsC1(const char* bytes, size_t size) const {
    for (size_t k = 0; k < size; ++k) {
      unsigned char b = static_cast<unsigned char>(bytes[k]);
      if (!utf8_ && b >= 0x80 && b <= 0x9f) return true;
      if (utf8_ && b == 0xc2 && k + 1 < size && static_cast<unsigned char>(bytes[k + 1]) <= 0x9f) return true;
    }
    return false;
  }

  std::mutex lock_;
  std::string charset_;
  bool utf8_ = false;
  iconv_t decode_ = kNoConverter;  // code page 949 to UTF-8
  iconv_t encode_ = kNoConverter;  // UTF-8 to the charset (none for UTF-8)
};

CharacterConverter& Converter() {
  static CharacterConverter converter;
  return converter;
}

bool IsWide(uint32_t cp) {
  return (cp >= 0x1100 && cp <= 0x115f) || (cp >= 0x2e80 && cp <= 0xa4cf) || (cp >= 0xac00 && cp <= 0xd7a3) ||
         (cp >= 0xf900 && cp <= 0xfaff) || (cp >= 0xfe30 && cp <= 0xfe4f) || (cp >= 0xff00 && cp <= 0xff60) ||
         (cp >= 0xffe0 && cp <= 0xffe6);
}

int TerminalColumns(int fd, int fixed) {
  if (fixed > 0) return fixed;
  winsize ws{};
  if (ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

}  // namespace

std::string TerminalText(std::string_view text, const std::string& charset, bool multiline) {
  std::string clean = Sanitize(text, multiline);
  bool ascii = std::all_of(clean.begin(), clean.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) return clean;
  std::string out;
  out.reserve(clean.size() * 2);
  Converter().Append(clean, charset, out);
  return out;
}

std::string FitWidth(std::string_view text, int columns, bool utf8) {
  int used = 0;
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t len = 1;
    int width = 1;
    if (utf8) {
      uint32_t cp = c;
      if (c >= 0xf0)
        len = 4, cp = c & 0x07;
      else if (c >= 0xe0)
        len = 3, cp = c & 0x0f;
      else if (c >= 0xc0)
        len = 2, cp = c & 0x1f;
      len = std::min(len, text.size() - i);
      for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
      width = IsWide(cp) ? 2 : 1;
    } else if (c >= 0x81 && i + 1 < text.size()) {
      len = 2;  // a double-byte character of code page 949
      width = 2;
    }
    if (used + width > columns) break;
    used += width;
    i += len;
  }
  return std::string(text.substr(0, i));
}

std::string BarLine(int position, int maximum, int barWidth) {
  int64_t percent = 0;
  int64_t filled = 0;
  if (maximum > 0) {
    int64_t pos = std::clamp<int64_t>(position, 0, maximum);
    percent = pos * 100 / maximum;
    filled = pos * barWidth / maximum;
  }
  std::string line = "[";
  line.append(static_cast<size_t>(filled), '#');
  line.append(static_cast<size_t>(barWidth - filled), '.');
  char tail[16];
  std::snprintf(tail, sizeof tail, "] %3d%%", static_cast<int>(percent));
  return line + tail;
}

namespace {

class LiveView final : public ProgressView {
 public:
  LiveView(TerminalOutput& out, const ViewOptions& options) : out_(out), options_(options) {}

  int Show(const ProgressState& state, uint32_t now) override {
    if (drawn_) {
      uint32_t since = now - lastDraw_;
      if (since < options_.redrawIntervalMs) return static_cast<int>(options_.redrawIntervalMs - since);
    }
    Draw(state);
    lastDraw_ = now;
    return -1;
  }

  void Suspend(const ProgressState& state) override {
    Draw(state);
    out_.Write("\x1b[?25h");
    linesOnScreen_ = 0;  // the next drawing starts a new block below what is printed now
    cursorHidden_ = false;
  }

  void Finish(const ProgressState& state) override {
    if (linesOnScreen_ > 0 || !drawn_) Draw(state);
    out_.Write("\x1b[?25h");
    cursorHidden_ = false;
  }

 private:
  void Draw(const ProgressState& state) {
    int columns = TerminalColumns(out_.Fd(), options_.width);
    // One column stays free: writing into the last one makes some terminals wrap early.
    int room = std::max(columns - 1, 10);
    int barWidth = std::clamp(room - 7, 3, 40);
    // Cut in code page 949, where the widths are known whatever the terminal's charset.
    auto fit = [&](const std::string& text) {
      return TerminalText(FitWidth(text, room, false), options_.charset, false);
    };
    std::string lines[4] = {
        fit(state.status),
        BarLine(state.barPosition, state.barMaximum, barWidth),
        fit(state.restTimeLabel + " " + state.restTime),
        fit(state.speedLabel + " " + state.speed),
    };
    std::string frame;
    if (!cursorHidden_) {
      frame += "\x1b[?25l";
      cursorHidden_ = true;
    }
    if (linesOnScreen_ > 0) frame += "\x1b[" + std::to_string(linesOnScreen_) + "A";
    for (const std::string& line : lines) {
      frame += "\r\x1b[2K";
      frame += line;
      frame += '\n';
    }
    out_.Write(frame);
    linesOnScreen_ = 4;
    drawn_ = true;
  }

  TerminalOutput& out_;
  ViewOptions options_;
  int linesOnScreen_ = 0;
  bool drawn_ = false;
  bool cursorHidden_ = false;
  uint32_t lastDraw_ = 0;
};

// Digits replaced by one mark per run: texts of one step share it.
std::string StepShape(const std::string& text) {
  std::string shape;
  for (size_t i = 0; i < text.size(); ++i) {
    bool digit = text[i] >= '0' && text[i] <= '9';
    if (!digit) {
      shape += text[i];
    } else if (i == 0 || !(text[i - 1] >= '0' && text[i - 1] <= '9')) {
      shape += '#';
    }
  }
  return shape;
}

class LineView final : public ProgressView {
 public:
  LineView(TerminalOutput& out, const ViewOptions& options) : out_(out), options_(options) {}

  int Show(const ProgressState& state, uint32_t now) override {
    const std::string& text = state.status;
    if (text == latest_) return -1;
    std::string before = std::move(latest_);
    latest_ = text;
    if (printedAny_ && StepShape(text) == StepShape(printed_)) {
      if (now - printedAt_ < options_.progressLineIntervalMs) return -1;
    } else if (printedAny_ && before != printed_) {
      Print(before);  // the last progress of the step that has just ended
    }
    Print(text);
    printedAt_ = now;
    return -1;
  }

  void Suspend(const ProgressState&) override { Flush(); }
  void Finish(const ProgressState&) override { Flush(); }

 private:
  void Flush() {
    if (printedAny_ && printed_ != latest_) Print(latest_);
  }

  void Print(const std::string& text) {
    // A blank status line (as the dialog starts) is nothing to log.
    printed_ = text;
    printedAny_ = true;
    if (text.find_first_not_of(' ') == std::string::npos) return;
    out_.Write(TerminalText(text, options_.charset, false) + "\n");
  }

  TerminalOutput& out_;
  ViewOptions options_;
  std::string latest_;   // the newest status text
  std::string printed_;  // the last text printed
  bool printedAny_ = false;
  uint32_t printedAt_ = 0;
};

}  // namespace

std::unique_ptr<ProgressView> MakeLiveView(TerminalOutput& out, const ViewOptions& options) {
  return std::make_unique<LiveView>(out, options);
}

std::unique_ptr<ProgressView> MakeLineView(TerminalOutput& out, const ViewOptions& options) {
  return std::make_unique<LineView>(out, options);
}

}  // namespace terminal
