// wine_turn (Windows only): where one turn of the patch loop goes under Wine. A worker
// thread runs turns the way the patch thread does - Sleep(1), append a 64 KiB chunk by
// open/seek/write/tell/close, then change the progress dialog's controls from the worker
// thread, which waits for the main thread each time (cross-thread SendMessage) - and
// the turn time is measured with each part added in turn. Needs a display. JSON on stdout.
#include <windows.h>
#include <commctrl.h>
#include <mmsystem.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "ui/control_ids.h"

namespace {

// The progress dialog's texts that a turn changes, and its bar.
constexpr int kTexts[] = {IDC_STATUS_TEXT, IDC_REST_TIME_VALUE, IDC_SPEED_VALUE};
constexpr int kBar = IDC_PROGRESS_BAR;
constexpr size_t kChunk = 65536;

HWND dialog = nullptr;
int turns = 500;

struct Mode {
  const char* name;
  bool chunk;
  int texts;      // SetDlgItemTextA calls per turn
  bool progress;  // PBM_SETPOS and PBM_SETRANGE32 per turn
};

double RunMode(const Mode& mode, std::vector<unsigned char>& block) {
  const char* path = "wine_turn.tmp";
  FILE* create = std::fopen(path, "wb");
  if (create == nullptr) return -1;
  std::fclose(create);
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < turns; ++i) {
    Sleep(1);
    if (mode.chunk) {
      FILE* f = std::fopen(path, "r+b");
      if (f == nullptr) return -1;
      std::fseek(f, 0, SEEK_END);
      std::fwrite(block.data(), 1, block.size(), f);
      std::ftell(f);
      std::fclose(f);
    }
    if (mode.progress) {
      SendDlgItemMessageA(dialog, kBar, PBM_SETPOS, static_cast<WPARAM>(i), 0);
      SendDlgItemMessageA(dialog, kBar, PBM_SETRANGE32, 0, turns);
    }
    char text[128];
    for (int t = 0; t < mode.texts; ++t) {
      std::snprintf(text, sizeof text, "Receiving 1. big.bin  (%d.%02d MB / 256.00 MB) %d", i / 16, i % 100, t);
      SetDlgItemTextA(dialog, kTexts[t % 3], text);
    }
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::remove(path);
  return seconds * 1e6 / turns;
}

DWORD WINAPI Worker(void*) {
  std::vector<unsigned char> block(kChunk, 0x5a);
  const Mode modes[] = {
      {"sleep", false, 0, false},
      {"sleep_chunk", true, 0, false},
      {"sleep_chunk_progress", true, 0, true},
      {"sleep_chunk_1text", true, 1, false},
      {"sleep_chunk_3texts", true, 3, false},
      {"sleep_chunk_ui", true, 3, true},
  };
  std::printf("{\"turns\": %d", turns);
  for (const Mode& m : modes) std::printf(", \"%s_us\": %.1f", m.name, RunMode(m, block));
  std::printf("}\n");
  std::fflush(stdout);
  PostMessageA(dialog, WM_CLOSE, 0, 0);
  return 0;
}

LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM w, LPARAM l) {
  if (message == WM_CLOSE) {
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcA(window, message, w, l);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--help") {
    std::printf(
        "usage: wine_turn [TURNS]\n\nTimes TURNS (default 500) patch-loop turns with and without the\n"
        "chunk write and the dialog updates; prints microseconds per turn as JSON.\n");
    return 0;
  }
  if (argc > 1) turns = std::atoi(argv[1]) > 0 ? std::atoi(argv[1]) : turns;
  timeBeginPeriod(1);
  INITCOMMONCONTROLSEX controls{sizeof controls, ICC_PROGRESS_CLASS};
  InitCommonControlsEx(&controls);
  WNDCLASSA wc{};
  wc.lpfnWndProc = WindowProc;
  wc.hInstance = GetModuleHandleA(nullptr);
  wc.lpszClassName = "WineTurn";
  RegisterClassA(&wc);
  dialog = CreateWindowExA(0, "WineTurn", "wine_turn", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 420, 160, nullptr,
                           nullptr, wc.hInstance, nullptr);
  for (int row = 0; row < 3; ++row) {
    CreateWindowExA(0, "STATIC", "", WS_CHILD | WS_VISIBLE, 10, 10 + row * 25, 400, 20, dialog,
                    reinterpret_cast<HMENU>(static_cast<INT_PTR>(kTexts[row])), wc.hInstance, nullptr);
  }
  CreateWindowExA(0, PROGRESS_CLASSA, "", WS_CHILD | WS_VISIBLE, 10, 90, 400, 20, dialog,
                  reinterpret_cast<HMENU>(static_cast<INT_PTR>(kBar)), wc.hInstance, nullptr);
  HANDLE worker = CreateThread(nullptr, 0, Worker, nullptr, 0, nullptr);
  MSG msg;
  while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
  }
  WaitForSingleObject(worker, 10000);
  return 0;
}
