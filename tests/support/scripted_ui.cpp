/*
 * Records the calls made on the user interface as events in one list, so the order between texts,
 * bars, boxes and notices is kept, and answers boxes and notice dialogs from two queues. The
 * setters append under lock_. The queries filter the copy that Events() returns, so they search
 * without holding the lock and later calls do not disturb them.
 */
#include "support/scripted_ui.h"

#include "ui/control_ids.h"

ScriptedUi::ScriptedUi() { ui::SetCurrent(this); }

// Leaves no interface current instead of putting back an earlier one, so the lifetimes of two
// objects must not overlap.
ScriptedUi::~ScriptedUi() { ui::SetCurrent(nullptr); }

void ScriptedUi::AnswerBoxes(std::vector<ui::Answer> answers) {
  std::lock_guard<std::mutex> guard(lock_);
  // Replaces answers still queued from an earlier call; it does not add to them.
  boxAnswers_.assign(answers.begin(), answers.end());
}

void ScriptedUi::AnswerNotices(std::vector<Notice> actions) {
  std::lock_guard<std::mutex> guard(lock_);
  noticeActions_.assign(actions.begin(), actions.end());
}

std::vector<ScriptedUi::Event> ScriptedUi::Events() {
  std::lock_guard<std::mutex> guard(lock_);
  return events_;
}

std::vector<ScriptedUi::Event> ScriptedUi::EventsOf(Event::Kind kind) {
  std::vector<Event> out;
  for (const Event& e : Events()) {
    if (e.kind == kind) out.push_back(e);
  }
  return out;
}

std::vector<std::string> ScriptedUi::TextsOf(int id) {
  std::vector<std::string> out;
  for (const Event& e : Events()) {
    // The window is compared as well as the id, so a text set on the notice dialog is left out
    // even when it uses the same id.
    if (e.kind == Event::Text && e.id == id && e.window == ProgressDialog()) out.push_back(e.text);
  }
  return out;
}

std::string ScriptedUi::LastTextOf(int id) {
  std::vector<std::string> texts = TextsOf(id);
  return texts.empty() ? std::string() : texts.back();
}

std::vector<std::string> ScriptedUi::NoticesShown() {
  std::vector<std::string> out;
  for (const Event& e : EventsOf(Event::NoticeShown)) out.push_back(e.text);
  return out;
}

int ScriptedUi::LastPos(int id) {
  // Stays -1 when no position was ever recorded for id. Unlike TextsOf, this does not look at the
  // window.
  int value = -1;
  for (const Event& e : Events()) {
    if (e.kind == Event::Pos && e.id == id) value = e.value;
  }
  return value;
}

int ScriptedUi::LastRange(int id) {
  int value = -1;
  for (const Event& e : Events()) {
    if (e.kind == Event::Range && e.id == id) value = e.value;
  }
  return value;
}

bool ScriptedUi::SetItemText(ui::WindowHandle dialog, int id, const char* text) {
  std::lock_guard<std::mutex> guard(lock_);
  events_.push_back({Event::Text, dialog, id, text, "", 0});
  // Kept apart from the event so that ShowNoticeDialog can report the text the dialog holds once
  // its init has run.
  if (dialog == &noticeTag_ && id == IDC_NOTICE_EDIT) noticeText_ = text;
  return true;
}

bool ScriptedUi::SetProgressPos(ui::WindowHandle dialog, int id, int position) {
  std::lock_guard<std::mutex> guard(lock_);
  events_.push_back({Event::Pos, dialog, id, "", "", position});
  return true;
}

bool ScriptedUi::SetProgressRange(ui::WindowHandle dialog, int id, int maximum) {
  std::lock_guard<std::mutex> guard(lock_);
  events_.push_back({Event::Range, dialog, id, "", "", maximum});
  return true;
}

bool ScriptedUi::SetCaption(ui::WindowHandle window, const char* text) {
  std::lock_guard<std::mutex> guard(lock_);
  events_.push_back({Event::Caption, window, 0, text, "", 0});
  return true;
}

ui::Answer ScriptedUi::ShowMessageBox(ui::WindowHandle owner, const char* text, const char* caption,
                                      ui::Buttons buttons) {
  std::lock_guard<std::mutex> guard(lock_);
  events_.push_back({Event::Box, owner, 0, text, caption, buttons == ui::Buttons::YesNo ? 1 : 0});
  // An OK box returns before the queue is touched: with No queued, an OK box followed by a Yes/No
  // box still gives No to the second.
  if (buttons == ui::Buttons::Ok) return ui::Answer::Ok;
  if (boxAnswers_.empty()) return ui::Answer::Yes;
  ui::Answer a = boxAnswers_.front();
  boxAnswers_.pop_front();
  return a;
}

void ScriptedUi::ShowNoticeDialog(ui::NoticeDialogHandler& handler) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    noticeText_.clear();
  }
  // The handler is called with lock_ released, here and for Ok or Close below. If it sets a text
  // it comes back through SetItemText, which takes the same non-recursive mutex and would
  // otherwise deadlock.
  handler.NoticeDlgInit(&noticeTag_);
  Notice action = Notice::Ok;
  {
    std::lock_guard<std::mutex> guard(lock_);
    events_.push_back({Event::NoticeShown, &noticeTag_, IDC_NOTICE_EDIT, noticeText_, "", 0});
    if (!noticeActions_.empty()) {
      action = noticeActions_.front();
      noticeActions_.pop_front();
    }
  }
  if (action == Notice::Ok) {
    handler.NoticeDlgOk();
  } else {
    handler.NoticeDlgClose();
  }
}
