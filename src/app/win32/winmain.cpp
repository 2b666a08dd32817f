// kespatch.exe: the entry routine, start-up, the two worker threads and the program end.
// The one PatchClient lives here, from before WinMain to the end of the process.
#include <winsock2.h>
#include <windows.h>
#include <commctrl.h>

#include <cstring>

#include "ui/message_catalogue.h"
#include "ui/run_flag.h"
#include "ui/trace.h"
#include "app/win32/dialogs.h"
#include "app/win32/main_window.h"
#include "ui/control_ids.h"
#include "app/win32/ui_win32.h"
#include "patching/patch_client.h"
#include "patching/worker_threads.h"
#include "port/clock.h"
#include "port/self_update.h"
#include "publisher_key.h"  // generated: kPublisherKey

namespace {

// Constructed before WinMain runs; its construction reads patch.inf.
PatchClient patchClient;
Win32UserInterface win32Ui{GetModuleHandleA(nullptr)};

HINSTANCE instanceHandle = nullptr;
int showCommand = SW_SHOWNORMAL;
char* commandLineCopy = nullptr;

// The patch and network threads, ended within a bound at the end.
WorkerThreads workers(patchClient);
constexpr uint32_t kThreadEndWaitMs = 1000;

}  // namespace

bool InitApp() {
  // A second instance ends silently. The handle stays open for the life of the process.
  HANDLE mutex = CreateMutexA(nullptr, FALSE, "KestravoOnlinePatch");
  if (mutex == nullptr || WaitForSingleObject(mutex, 0) != WAIT_OBJECT_0) return false;

  WSADATA wsaData;
  WSAStartup(MAKEWORD(1, 1), &wsaData);  // the stream starts the library for itself too
  InitCommonControls();
  FillMessageCatalogue();
  OpenProgressDialog(instanceHandle, patchClient);
  return workers.Start();
}

void RunMainWindow(const char* className, const char* iconName) {
  HWND window = CreateMainWindow(instanceHandle, className, iconName, showCommand);
  if (window == nullptr) return;
  win32Ui.SetMainWindow(window);
  if (!InitApp()) return;
  RunMessageLoop();
}

namespace {

// After the loop: the network thread is asked to leave its pump. If either thread is still
// running after a short wait (a blocking connect, or a message sent to the main thread
// that no loop will serve), the process ends at once, before static destruction could
// release the patch client, the catalogue or the dialogs under it.
void EndWorkerThreads() {
  if (!workers.End(kThreadEndWaitMs)) {
    TraceHook("worker threads still running at exit, ending the process");
    TerminateProcess(GetCurrentProcess(), 1);
  }
  TraceHook("worker threads ended, exit");
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR commandLine, int show) {
  instanceHandle = instance;
  showCommand = show;
  size_t length = std::strlen(commandLine);
  commandLineCopy = new char[length + 1];
  std::memcpy(commandLineCopy, commandLine, length + 1);
  patchClient.SetGameArguments(commandLineCopy);
  patchClient.SetPublisherKey(kPublisherKey);

  port::RaiseTimerResolution();
  InstallTraceFileFromEnvironment();
  // What an update of this program moved aside (it cannot go while the old one runs).
  port::RemoveReplacedProgram();
  ui::SetCurrent(&win32Ui);
  FillMessageHandlerTable();

  RunMainWindow("KESTRAVO PATCH", ICON_GROUP_NAME);

  // The network thread may use the socket library until it has ended.
  EndWorkerThreads();
  WSACleanup();
  ui::SetCurrent(nullptr);
  delete[] commandLineCopy;
  return 1;
}
