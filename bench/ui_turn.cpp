// ui_turn: where one turn of the patch loop goes in the Linux client. A worker thread runs
// turns the way the patch thread does - a 1 ms sleep of the client's clock, a 64 KiB
// chunk appended by open/seek/write/tell/close, then the five control changes of a
// written chunk (bar position and range, status line, remaining time, speed) through the
// real terminal front end, each of which waits for the main thread's loop - and the turn
// time is measured with each part added in turn. Prints one JSON object on stdout.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "app/posix/terminal_ui.h"
#include "ui/control_ids.h"
#include "ui/dlg_item.h"
#include "ui/run_flag.h"
#include "port/clock.h"

namespace {

constexpr size_t kChunk = 65536;

struct Mode {
  const char* name;
  bool chunk;
  bool ui;
};

struct Controls {
  DlgItem status, rest, speed;
  ProgressItem bar;
};

double RunMode(const Mode& mode, int turns, Controls& c, const std::vector<unsigned char>& block) {
  const char* path = "ui_turn.tmp";
  FILE* create = std::fopen(path, "wb");
  if (create == nullptr) return -1;
  std::fclose(create);
  port::Clock& clock = port::SystemClock();
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < turns; ++i) {
    clock.Sleep(1);
    if (mode.chunk) {
      FILE* f = std::fopen(path, "r+b");
      if (f == nullptr) return -1;
      std::fseek(f, 0, SEEK_END);
      std::fwrite(block.data(), 1, block.size(), f);
      long size = std::ftell(f);
      std::fclose(f);
      if (size <= 0) return -1;
    }
    if (mode.ui) {
      // The values a 256 MiB download shows: the received size changes every chunk,
      // the bar every sixteenth, the range, time and speed hardly ever.
      int dm = i / 16;
      c.bar.SetProgress(dm, 256);
      c.status.SetTextF("Receiving %d. %s  (%d.%.2d MB / %d.%.2d MB)", 1, "big.bin", dm, (i * 100 / 16) % 100, 256, 0);
      c.rest.SetTextF("%d sec", 5);
      c.speed.SetText("52.00 MB/s");
    }
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::remove(path);
  return seconds * 1e6 / turns;
}

}  // namespace

int main(int argc, char** argv) {
  int turns = 1000;
  if (argc > 1 && std::string(argv[1]) == "--help") {
    std::printf(
        "usage: ui_turn [TURNS]\n\nTimes TURNS (default 1000) patch-loop turns with and without the chunk\n"
        "write and the progress dialog's control changes through the terminal front end\n"
        "(log-line output, sent to /dev/null); prints microseconds per turn as JSON.\n");
    return 0;
  }
  if (argc > 1) turns = std::atoi(argv[1]) > 0 ? std::atoi(argv[1]) : turns;

  int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  terminal::TerminalUi::Options options;
  options.outputFd = devNull;
  options.output = terminal::TerminalUi::Output::Lines;
  terminal::TerminalUi frontEnd(options);
  ui::SetCurrent(&frontEnd);
  ui::WindowHandle dialog = frontEnd.OpenProgressDialog();
  Controls controls;
  controls.status.Bind(dialog, IDC_STATUS_TEXT);
  controls.bar.Bind(dialog, IDC_PROGRESS_BAR);
  controls.speed.Bind(dialog, IDC_SPEED_VALUE);
  controls.rest.Bind(dialog, IDC_REST_TIME_VALUE);

  std::string json;
  std::thread worker([&] {
    std::vector<unsigned char> block(kChunk, 0x5a);
    const Mode modes[] = {{"sleep", false, false}, {"sleep_chunk", true, false}, {"sleep_chunk_ui", true, true}};
    char text[96];
    std::snprintf(text, sizeof text, "{\"turns\": %d", turns);
    json = text;
    for (const Mode& m : modes) {
      std::snprintf(text, sizeof text, ", \"%s_us\": %.1f", m.name, RunMode(m, turns, controls, block));
      json += text;
    }
    json += "}";
    StopRunning();
  });
  frontEnd.RunLoop();
  worker.join();
  ui::SetCurrent(nullptr);
  std::printf("%s\n", json.c_str());
  return 0;
}
