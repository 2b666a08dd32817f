// The null user interface, in force until a front end sets its own.
#include "ui/ui.h"

#include <atomic>

namespace ui {
namespace {

// Callers reach the interface through one atomic pointer that starts at a stateless fallback
// object, so Current() works before any SetCurrent().
class NullUserInterface final : public UserInterface {
 public:
  bool SetItemText(WindowHandle, int, const char*) override { return false; }
  bool SetProgressPos(WindowHandle, int, int) override { return false; }
  bool SetProgressRange(WindowHandle, int, int) override { return false; }
  bool SetCaption(WindowHandle, const char*) override { return false; }
  Answer ShowMessageBox(WindowHandle, const char*, const char*, Buttons buttons) override {
    return buttons == Buttons::YesNo ? Answer::Yes : Answer::Ok;
  }
  void ShowNoticeDialog(NoticeDialogHandler& handler) override {
    // Both callbacks run before this returns, with a null handle because no dialog exists;
    // NoticeDlgOk is never called.
    handler.NoticeDlgInit(nullptr);
    handler.NoticeDlgClose();
  }
  WindowHandle MainWindow() override { return nullptr; }
};

NullUserInterface nullInterface;
std::atomic<UserInterface*> current{&nullInterface};

}  // namespace

UserInterface& Current() { return *current.load(std::memory_order_acquire); }

// Storing the fallback for null lets Current() dereference unchecked; release pairs with its
// acquire load, so a reader sees the object fully constructed.
void SetCurrent(UserInterface* ui) { current.store(ui != nullptr ? ui : &nullInterface, std::memory_order_release); }

}  // namespace ui
