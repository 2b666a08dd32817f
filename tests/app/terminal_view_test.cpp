// The looks of the progress dialog on a terminal: the bar line, the text filter, the live
// block and the line log.
#include "app/posix/terminal_view.h"

#include <gtest/gtest.h>

#include <cstring>

#include "app/terminal_test_util.h"

namespace {

using terminal::BarLine;
using terminal::FitWidth;
using terminal::ProgressState;
using terminal::TerminalText;

std::string Utf8(const char8_t* text) { return reinterpret_cast<const char*>(text); }

TEST(BarLine, ShowsThePositionInItsRangeClamped) {
  struct Case {
    int position, maximum;
    const char* line;
  } cases[] = {
      {0, 100, "[..........]   0%"},
      {50, 100, "[#####.....]  50%"},
      {100, 100, "[##########] 100%"},
      {150, 100, "[##########] 100%"},  // beyond the range: full, as a progress bar shows it
      {-5, 100, "[..........]   0%"},
      {1, 0, "[..........]   0%"},  // no range yet
      {1, 1, "[##########] 100%"},  // SetFull
      {2147483, 2147483, "[##########] 100%"},
      {1073741, 2147483, "[####......]  49%"},
      {2147483647, 2147483647, "[##########] 100%"},  // no overflow in the arithmetic
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BarLine(c.position, c.maximum, 10), c.line) << c.position << " of " << c.maximum;
  }
}

TEST(TerminalText, KeepsControlCharactersFromTheTerminal) {
  struct Case {
    const char* text;
    bool multiline;
    const char* shown;
  } cases[] = {
      {"plain", false, "plain"},
      {"\x1b]0;owned\x07title", false, "?]0;owned?title"},
      {"a\x1b[2Jb", true, "a?[2Jb"},
      {"line1\r\nline2\nline3", true, "line1\nline2\nline3"},
      {"line1\r\nline2", false, "line1 line2"},
      {"tab\there\x7f", false, "tab here?"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TerminalText(c.text, terminal::kAsciiCharset, c.multiline), c.shown) << c.text;
  }
}

TEST(TerminalText, ConvertsCodePage949ToTheTerminalsCharset) {
  // Narrow literals of this project are code page 949; u8 literals stay UTF-8.
  struct Case {
    std::string text;
    const char* charset;
    std::string shown;
  } cases[] = {
      {"케스트라보 공지사항", "UTF-8", Utf8(u8"케스트라보 공지사항")},
      {"ok \xff\xff.", "UTF-8", "ok ??."},  // not code page 949: a mark per byte
      {"a\xc8", "UTF-8", "a?"},             // a lead byte at the end
      {"확인", "EUC-KR", "\xc8\xae\xc0\xce"},
      {"똠 확인", "EUC-KR", "?? \xc8\xae\xc0\xce"},  // a character EUC-KR lacks
      {"확인 ok", terminal::kAsciiCharset, "???? ok"},
      {"확인", "ISO-8859-1", "????"},
      {"확인", "NO-SUCH-CHARSET", "????"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TerminalText(c.text, c.charset, false), c.shown) << c.text << " in " << c.charset;
  }
}

// A notice that would drive a terminal through C1 controls (CSI 0x9B, OSC 0x9D, DCS 0x90,
// ST 0x9C): outside UTF-8 none of those bytes may reach the terminal, as they do not in
// UTF-8 (where they are not code page 949 and show as marks).
TEST(TerminalText, KeepsC1ControlsFromTheTerminal) {
  const std::string hostile = "\x9b\x32J \x9d\x30;owned\x9c \x90q\x9c \x9b\x41 \x85 확인 \x9b";
  for (const char* charset : {terminal::kAsciiCharset, "EUC-KR", "ISO-8859-1", "CP949", "UTF-8"}) {
    std::string shown = TerminalText(hostile, charset, true);
    bool utf8 = std::string(charset) == "UTF-8";
    for (size_t i = 0; i < shown.size(); ++i) {
      unsigned char b = static_cast<unsigned char>(shown[i]);
      if (!utf8) {
        EXPECT_FALSE(b >= 0x80 && b <= 0x9f) << charset << ": byte " << int{b} << " at " << i;
      } else if (b == 0xc2 && i + 1 < shown.size()) {
        EXPECT_GT(static_cast<unsigned char>(shown[i + 1]), 0x9f) << "a C1 control in UTF-8 at " << i;
      }
    }
    EXPECT_NE(shown.find("?2J"), std::string::npos) << charset;
  }
  // What is left of it where the Hangul can show: 0x90 'q' and 0x9B 'A' are characters of
  // code page 949 (that EUC-KR lacks), so both of their bytes are marks.
  for (const char* charset : {"EUC-KR", "CP949"}) {
    EXPECT_EQ(TerminalText(hostile, charset, true), "?2J ?0;owned? ??? ?? ? 확인 ?") << charset;
  }
}

TEST(FitWidth, CutsAtWholeCharactersByColumns) {
  EXPECT_EQ(FitWidth("abcdef", 4, false), "abcd");
  EXPECT_EQ(FitWidth("abc", 10, false), "abc");
  // Hangul takes two columns; a character that does not fit is left out whole.
  std::string hangul = Utf8(u8"a한글b");
  EXPECT_EQ(FitWidth(hangul, 3, true), Utf8(u8"a한"));
  EXPECT_EQ(FitWidth(hangul, 4, true), Utf8(u8"a한"));
  EXPECT_EQ(FitWidth(hangul, 6, true), hangul);
  // Code page 949: a double-byte character is never split.
  std::string cp949 = std::string("a") + "한" + "b";
  EXPECT_EQ(FitWidth(cp949, 2, false), "a");
  EXPECT_EQ(FitWidth(cp949, 3, false), cp949.substr(0, 3));
}

ProgressState Status(const std::string& text) {
  ProgressState state;
  state.status = text;
  return state;
}

std::string Receiving(int kb) {
  char text[128];
  std::snprintf(text, sizeof text, "Receiving 1. data.kgz  (%d.00 KB / 900.00 KB)", kb);
  return text;
}

TEST(LineView, PrintsOneLinePerStepAndNotOnePerProgressUpdate) {
  CapturedOutput out;
  terminal::TerminalOutput sink(out.Fd());
  terminal::ViewOptions options;
  options.progressLineIntervalMs = 10000;
  auto view = terminal::MakeLineView(sink, options);

  uint32_t now = 5000;
  view->Show(Status(" "), now);  // the dialog's initial blank is not logged
  view->Show(Status("Connect to KESTRAVO Patch Server"), now);
  view->Show(Status("Reciving the 1. data.kgz file"), now);
  for (int kb = 64; kb <= 900; kb += 4) view->Show(Status(Receiving(kb)), now += 10);
  view->Show(Status("Extract the data.kgz file"), now);
  view->Show(Status("Extract the data.kgz file"), now);  // unchanged: nothing
  view->Show(Status("Completed Patch Update"), now);
  view->Finish(Status("Completed Patch Update"));

  std::vector<std::string> expected = {
      "Connect to KESTRAVO Patch Server",
      "Reciving the 1. data.kgz file",
      Receiving(64),   // the first progress of the step
      Receiving(900),  // and its last, once the step is over
      "Extract the data.kgz file",
      "Completed Patch Update",
  };
  EXPECT_EQ(out.Lines(), expected);
}

TEST(LineView, LongStepsShowProgressOncePerIntervalAndTheLastStateAtTheEnd) {
  CapturedOutput out;
  terminal::TerminalOutput sink(out.Fd());
  terminal::ViewOptions options;
  options.progressLineIntervalMs = 1000;
  auto view = terminal::MakeLineView(sink, options);

  uint32_t now = 0xfffff000u;  // the tick wraps around during the download
  for (int kb = 1; kb <= 500; ++kb) view->Show(Status(Receiving(kb)), now += 20);  // 10 s in all
  view->Finish(Status(Receiving(500)));

  std::vector<std::string> lines = out.Lines();
  ASSERT_GE(lines.size(), 10u);
  EXPECT_LE(lines.size(), 12u);
  EXPECT_EQ(lines.front(), Receiving(1));
  EXPECT_EQ(lines.back(), Receiving(500));
}

TEST(LiveView, RedrawsTheBlockInPlaceAtMostOncePerInterval) {
  CapturedOutput out;
  terminal::TerminalOutput sink(out.Fd());
  terminal::ViewOptions options;
  options.redrawIntervalMs = 50;
  options.width = 60;
  auto view = terminal::MakeLiveView(sink, options);

  ProgressState state;
  state.status = "Reciving the 1. data.kgz file";
  state.restTimeLabel = "RestTime";
  state.restTime = "3 sec";
  state.speedLabel = "Speed";
  state.speed = "1.50 MB/s";
  state.barPosition = 25;
  state.barMaximum = 100;
  EXPECT_EQ(view->Show(state, 1000), -1);
  std::string first = out.Text();
  EXPECT_NE(first.find("\x1b[?25l"), std::string::npos);  // cursor hidden while drawing
  EXPECT_NE(first.find("Reciving the 1. data.kgz file\n"), std::string::npos);
  EXPECT_NE(first.find("]  25%\n"), std::string::npos);
  EXPECT_NE(first.find("RestTime 3 sec\n"), std::string::npos);
  EXPECT_NE(first.find("Speed 1.50 MB/s\n"), std::string::npos);
  EXPECT_EQ(first.find("\x1b[4A"), std::string::npos);  // nothing to draw over yet

  state.barPosition = 50;
  EXPECT_EQ(view->Show(state, 1020), 30);  // too soon: asks to be called in 30 ms
  EXPECT_EQ(out.Text(), first);

  EXPECT_EQ(view->Show(state, 1050), -1);
  std::string redraw = out.Text().substr(first.size());
  EXPECT_EQ(redraw.rfind("\x1b[4A", 0), 0u);  // back up over the four lines
  EXPECT_NE(redraw.find("\r\x1b[2K"), std::string::npos);
  EXPECT_NE(redraw.find("]  50%\n"), std::string::npos);

  state.status = std::string(200, 'x');  // longer than the terminal: cut, so it cannot wrap
  view->Finish(state);
  std::string end = out.Text().substr(first.size() + redraw.size());
  EXPECT_NE(end.find(std::string(59, 'x') + "\n"), std::string::npos);
  EXPECT_EQ(end.find(std::string(60, 'x')), std::string::npos);
  EXPECT_EQ(end.substr(end.size() - 6), "\x1b[?25h");  // the cursor is back at the end
}

}  // namespace
