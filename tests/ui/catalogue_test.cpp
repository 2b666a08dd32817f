// The message catalogue: exact byte-for-byte keys, the caller's own pointer for a text that
// is no key, and the rules every compiled-in entry keeps (the texts themselves are checked
// where they are shown). Also the control wrappers' rules
// that hold on every front end: an unbound wrapper changes nothing, over-long texts are cut
// at their buffers, and SetProgress divides above 1,000,000.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "ui/control_ids.h"
#include "ui/dlg_item.h"
#include "ui/message_box.h"
#include "ui/message_catalogue.h"
#include "support/scripted_ui.h"

namespace {

class CatalogueTest : public testing::Test {
 protected:
  void SetUp() override {
    TheCatalogue().Clear();
    FillMessageCatalogue();
  }
};

// The printf conversions of a format, in order, as their conversion letters (with the
// length modifier); "*" for a width or precision taken from the arguments. "%%" is none.
std::vector<std::string> Conversions(const std::string& format) {
  std::vector<std::string> found;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') continue;
    size_t j = i + 1;
    if (j < format.size() && format[j] == '%') {
      i = j;
      continue;
    }
    while (j < format.size() && std::strchr("-+ #0", format[j]) != nullptr) ++j;
    for (bool precision : {false, true}) {
      if (precision) {
        if (j >= format.size() || format[j] != '.') break;
        ++j;
      }
      if (j < format.size() && format[j] == '*') {
        found.push_back("*");
        ++j;
      }
      while (j < format.size() && std::isdigit(static_cast<unsigned char>(format[j]))) ++j;
    }
    size_t letter = j;
    while (letter < format.size() && std::strchr("hlLqjzt", format[letter]) != nullptr) ++letter;
    found.push_back(format.substr(j, letter + 1 - j));
    i = letter;
  }
  return found;
}

TEST(Conversions, AreReadAsPrintfReadsThem) {
  EXPECT_EQ(Conversions("%d. %s (%s / %s)"), (std::vector<std::string>{"d", "s", "s", "s"}));
  EXPECT_EQ(Conversions("100%% %-5.2lf %*d %zu"), (std::vector<std::string>{"lf", "*", "d", "zu"}));
  EXPECT_TRUE(Conversions("no conversion").empty());
}

// A display text is given the arguments of its key's format: it may use fewer of them
// (only from the front), never more or others, or the front end reads arguments that were
// never passed.
TEST_F(CatalogueTest, EachTextTakesAtMostTheArgumentsOfItsKey) {
  ASSERT_GT(TheCatalogue().Size(), 0u);
  for (const auto& [key, text] : TheCatalogue().Entries()) {
    SCOPED_TRACE(text);
    const std::vector<std::string> given = Conversions(key), taken = Conversions(text);
    ASSERT_LE(taken.size(), given.size());
    EXPECT_TRUE(std::equal(taken.begin(), taken.end(), given.begin()));
  }
}

// Keys are the client's Korean source texts in code page 949; what a player sees is
// plain printable ASCII, and never a key itself (a text is translated once).
TEST_F(CatalogueTest, KeysAreKoreanAndTextsArePrintableAscii) {
  for (const auto& [key, text] : TheCatalogue().Entries()) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(std::any_of(key.begin(), key.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }));
    EXPECT_FALSE(text.empty());
    EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7f; }));
    EXPECT_EQ(Translate(text.c_str()), text.c_str()) << "a display text that is a key";
  }
}

TEST_F(CatalogueTest, KeysAreCodePage949Bytes) {
  // 에러 in code page 949; the sources are UTF-8.
  EXPECT_EQ(std::string("에러"), std::string("\xBF\xA1\xB7\xAF"));
  EXPECT_STREQ(Translate("\xBF\xA1\xB7\xAF"), "ERROR");
}

TEST_F(CatalogueTest, TextsThatAreNoKeyComeBackAsTheSamePointer) {
  const char* notKeys[] = {
      "",                            // the empty string is no key
      "서버에 접속 할 수 없습니다",  // a blank more than row 2's key
      "ERROR",                       // a display text is no key
      "에러 ",                       // trailing blank
  };
  for (const char* text : notKeys) EXPECT_EQ(Translate(text), text) << text;
}

TEST_F(CatalogueTest, ReAddedKeyReplacesItsTextAndEmptyTextsStayEmpty) {
  const size_t entries = TheCatalogue().Size();
  EXPECT_STREQ(Translate("에러"), "ERROR");
  TheCatalogue().AddTranslation("에러", "FAILURE");
  EXPECT_STREQ(Translate("에러"), "FAILURE");
  EXPECT_EQ(TheCatalogue().Size(), entries);
  TheCatalogue().AddTranslation("확인", "");
  EXPECT_STREQ(Translate("확인"), "");
  EXPECT_NE(Translate("확인"), static_cast<const char*>("확인"));
}

TEST_F(CatalogueTest, DisplayTextWithoutPlaceholderIgnoresItsArgument) {
  char text[256];
  std::snprintf(text, sizeof text, Translate("%s 파일을 이어 받으시겠습니까?"), "data.kgz");
  EXPECT_STREQ(text, "Do you want to resume the previous download");
}

TEST(DlgItem, UnboundWrapperChangesNothing) {
  ScriptedUi ui;
  DlgItem item;
  ProgressItem bar;
  EXPECT_FALSE(item.SetText("x"));
  EXPECT_FALSE(item.SetTextF("%d", 5));
  bar.SetProgress(5, 10);
  bar.SetFull();
  EXPECT_TRUE(ui.Events().empty());
}

TEST(DlgItem, OverLongTextsAreCutAtTheirBuffers) {
  ScriptedUi ui;
  DlgItem item;
  item.Bind(ui.ProgressDialog(), IDC_STATUS_TEXT);
  std::string longText(3000, 'x');
  item.SetTextF("%s", longText.c_str());
  MessageBoxF("caption", "%s", longText.c_str());
  auto events = ui.Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].text, std::string(1023, 'x'));
  EXPECT_EQ(events[1].text, std::string(255, 'x'));
  EXPECT_EQ(events[1].window, ui.MainWindow()) << "MessageBoxF is owned by the main window";
}

TEST(DlgItem, ChangeToWhatTheControlShowsIsSkipped) {
  ScriptedUi ui;
  DlgItem item;
  item.Bind(ui.ProgressDialog(), IDC_STATUS_TEXT);
  EXPECT_TRUE(item.SetText("a"));
  EXPECT_TRUE(item.SetText("a"));
  EXPECT_TRUE(item.SetTextF("%s", "b"));
  EXPECT_TRUE(item.SetText("a"));
  EXPECT_EQ(ui.TextsOf(IDC_STATUS_TEXT), (std::vector<std::string>{"a", "b", "a"}));
  item.Bind(ui.ProgressDialog(), IDC_STATUS_TEXT);  // a dialog bound anew shows nothing of ours yet
  item.SetText("a");
  EXPECT_EQ(ui.TextsOf(IDC_STATUS_TEXT).size(), 4u);

  ProgressItem bar;
  bar.Bind(ui.ProgressDialog(), IDC_PROGRESS_BAR);
  bar.SetProgress(3, 4);
  bar.SetProgress(3, 4);
  bar.SetProgress(4, 4);
  auto bars = ui.Events();
  int pos = 0, range = 0;
  for (const auto& e : bars) {
    pos += e.kind == ScriptedUi::Event::Pos;
    range += e.kind == ScriptedUi::Event::Range;
  }
  EXPECT_EQ(pos, 2);
  EXPECT_EQ(range, 1);
  EXPECT_EQ(ui.LastPos(IDC_PROGRESS_BAR), 4);
}

TEST(DlgItem, AFailedChangeIsTriedAgain) {
  DlgItem item;
  item.Bind(reinterpret_cast<ui::WindowHandle>(1), IDC_STATUS_TEXT);  // the null interface fails every change
  EXPECT_FALSE(item.SetText("a"));
  ScriptedUi ui;
  EXPECT_TRUE(item.SetText("a"));
  EXPECT_EQ(ui.Events().size(), 1u);
}

TEST(ProgressItem, SetProgressDividesAboveAMillionAndSetsThePositionFirst) {
  struct Case {
    int position, maximum, shownPosition, shownMaximum;
  } cases[] = {
      {500, 1000000, 500, 1000000},
      {1500, 1000001, 1, 1000},
      {999, 2000000, 0, 2000},
      {2147483, 2147483647, 2147, 2147483},
      {0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    ScriptedUi ui;
    ProgressItem bar;
    bar.Bind(ui.ProgressDialog(), IDC_PROGRESS_BAR);
    bar.SetProgress(c.position, c.maximum);
    auto events = ui.Events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, ScriptedUi::Event::Pos);
    EXPECT_EQ(events[0].value, c.shownPosition) << c.maximum;
    EXPECT_EQ(events[1].kind, ScriptedUi::Event::Range);
    EXPECT_EQ(events[1].value, c.shownMaximum) << c.maximum;
  }
  ScriptedUi ui;
  ProgressItem bar;
  bar.Bind(ui.ProgressDialog(), IDC_PROGRESS_BAR);
  bar.SetFull();
  EXPECT_EQ(ui.LastPos(IDC_PROGRESS_BAR), 1);
  EXPECT_EQ(ui.LastRange(IDC_PROGRESS_BAR), 1);
}

}  // namespace
