// The message catalogue: exact byte-for-byte keys, the caller's own pointer for a text that
// is no key, and the compiled-in English display texts. Also the control wrappers' rules
// that hold on every front end: an unbound wrapper changes nothing, over-long texts are cut
// at their buffers, and SetProgress divides above 1,000,000.
#include <gtest/gtest.h>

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

TEST_F(CatalogueTest, HoldsTheCompiledInEntries) {
  EXPECT_EQ(TheCatalogue().Size(), 23u);
  struct Row {
    const char* key;
    const char* shown;
  } rows[] = {
      {"패치 서버에 접속합니다", "Connect to KESTRAVO Patch Server"},
      {"서버에 접속 할수 없습니다", "Can't connect to Server"},
      {"에러", "ERROR"},
      {"%d. %s 받는중 %s / %s", "Receiving %d. %s  (%s / %s)"},
      {"%d 초", "%d sec"},
      {"%d. %s 파일을 받습니다", "Reciving the %d. %s file"},
      {"패치 업데이트 완료", "Completed Patch Update"},
      {"%s 파일을 이어 받으시겠습니까?", "Do you want to resume the previous download"},
      {"이어받기", "Resume the previous download"},
      {"디스크 공간이 부족합니다 (필요 %s, 남은 공간 %s)", "Not enough disk space (needed %s, free %s)"},
      {"%s 파일의 압축을 풉니다", "Extract the %s file"},
      {"%s 압축을 푸는데 실패했습니다", "Faild to extract the file"},
      {"%s 파일 묶음을 풉니다", "Extract the file package"},
      {"파일 열기 실패", "Fail to open the file"},
      {"%s 폴더를 만듭니다", "Make the %s folder"},
      {"%s 파일 쓰는중", "Writing the %s file"},
      {"파일 쓰기 실패", "Fail to write the file"},
      {"%s 파일을 풀 공간이 부족합니다 (필요 %s, 남은 공간 %s)", "Not enough disk space to extract %s (%s needed, %s free)"},
      {"남은시간", "RestTime"},
      {"전송속도", "Speed"},
      {"케스트라보 공지사항", "KESTRAVO NOTICE"},
      {"확인", "OK"},
      {"배포사가 만든 패치가 아닙니다", "This patch is not from the publisher"},
  };
  for (const Row& r : rows) EXPECT_STREQ(Translate(r.key), r.shown) << r.shown;
}

TEST_F(CatalogueTest, KeysAreCodePage949Bytes) {
  // 에러 in code page 949; the sources are UTF-8.
  EXPECT_EQ(std::string("에러"), std::string("\xBF\xA1\xB7\xAF"));
  EXPECT_STREQ(Translate("\xBF\xA1\xB7\xAF"), "ERROR");
}

TEST_F(CatalogueTest, TextsThatAreNoKeyComeBackAsTheSamePointer) {
  const char* notKeys[] = {
      "",                                // the empty string is no key
      "서버에 접속 할 수 없습니다",        // a blank more than row 2's key
      "ERROR",                           // a display text is no key
      "에러 ",                           // trailing blank
  };
  for (const char* text : notKeys) EXPECT_EQ(Translate(text), text) << text;
}

TEST_F(CatalogueTest, ReAddedKeyReplacesItsTextAndEmptyTextsStayEmpty) {
  TheCatalogue().AddTranslation("에러", "FAILURE");
  EXPECT_STREQ(Translate("에러"), "FAILURE");
  EXPECT_EQ(TheCatalogue().Size(), 23u);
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
      {500, 1000000, 500, 1000000}, {1500, 1000001, 1, 1000}, {999, 2000000, 0, 2000},
      {2147483, 2147483647, 2147, 2147483}, {0, 0, 0, 0},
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
