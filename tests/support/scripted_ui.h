// A scriptable user interface for the core's tests: records every control text, bar
// state, caption, message box and notice dialog in order, and answers message boxes and
// the notice dialog from a script. Installs itself as the current interface while alive.
// Safe for use from several threads.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "ui/ui.h"

class ScriptedUi : public ui::UserInterface {
 public:
  enum class Notice { Ok, Close };

  struct Event {
    enum Kind { Text, Pos, Range, Caption, Box, NoticeShown } kind;
    ui::WindowHandle window;
    int id;               // control id (Text, Pos, Range)
    std::string text;     // Text, Caption, Box text, NoticeShown text
    std::string caption;  // Box caption
    int value;            // Pos, Range; Box: 1 for Yes/No boxes
  };

  ScriptedUi();
  ~ScriptedUi() override;

  // Answers for the next Yes/No boxes, in order; when none is left, Yes. OK boxes take
  // no answer.
  void AnswerBoxes(std::vector<ui::Answer> answers);
  // Actions for the next notice dialogs, in order; when none is left, Ok.
  void AnswerNotices(std::vector<Notice> actions);

  // Fake windows the core can be bound to.
  ui::WindowHandle ProgressDialog() { return &progressTag_; }
  ui::WindowHandle NoticeDialog() { return &noticeTag_; }

  std::vector<Event> Events();
  std::vector<Event> EventsOf(Event::Kind kind);
  // Texts set on control id of the progress dialog, in order.
  std::vector<std::string> TextsOf(int id);
  // The last text set on control id of the progress dialog ("" if none).
  std::string LastTextOf(int id);
  // Message boxes shown: text and caption.
  std::vector<Event> Boxes() { return EventsOf(Event::Box); }
  // Texts of the notice dialogs shown.
  std::vector<std::string> NoticesShown();
  int LastPos(int id);
  int LastRange(int id);

  // ui::UserInterface
  bool SetItemText(ui::WindowHandle dialog, int id, const char* text) override;
  bool SetProgressPos(ui::WindowHandle dialog, int id, int position) override;
  bool SetProgressRange(ui::WindowHandle dialog, int id, int maximum) override;
  bool SetCaption(ui::WindowHandle window, const char* text) override;
  ui::Answer ShowMessageBox(ui::WindowHandle owner, const char* text, const char* caption,
                            ui::Buttons buttons) override;
  void ShowNoticeDialog(ui::NoticeDialogHandler& handler) override;
  ui::WindowHandle MainWindow() override { return &mainTag_; }

 private:
  std::mutex lock_;
  std::vector<Event> events_;
  std::deque<ui::Answer> boxAnswers_;
  std::deque<Notice> noticeActions_;
  std::string noticeText_;  // text put into IDC_NOTICE_EDIT of the open notice dialog
  int progressTag_ = 0, noticeTag_ = 0, mainTag_ = 0;
};
