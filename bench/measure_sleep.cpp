// measure_sleep: what one turn of the client's patch loop costs on this machine at least.
// Each turn sleeps 1 ms and then appends what the file ring holds, up to 16 chunks of
// 64 KiB, to the local file by opening, seeking to the end, writing the chunks, reading
// the position and closing. This program times both with the client's own clock
// (port::SystemClock) and the same calls (port::OpenFile, with its checks of every folder
// on the name, on a file two folders deep as the client's staged file is), and derives
// the loop's ceiling: 1 MiB per (sleep + turn) when the ring is full.
//
// Builds natively and for Windows (run under Wine); the Windows build raises the timer
// resolution to 1 ms first, as the client does. Prints one JSON object on stdout.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "port/clock.h"
#include "port/files.h"

namespace {

using Steady = std::chrono::steady_clock;

constexpr size_t kChunkBytes = 65536;
constexpr int kChunksPerTurn = 16;  // PatchClient::kTurnWriteBytes / kChunkBytes
constexpr size_t kTurnBytes = kChunkBytes * kChunksPerTurn;
// The file starts again (outside the timing) once it holds this much.
constexpr long kRestartBytes = 64L << 20;
struct Figures {
  double mean = 0;
  double p50 = 0;
  double p99 = 0;
  double max = 0;
};

Figures Summarise(std::vector<double> micros) {
  Figures f;
  if (micros.empty()) return f;
  std::sort(micros.begin(), micros.end());
  double sum = 0;
  for (double v : micros) sum += v;
  f.mean = sum / static_cast<double>(micros.size());
  f.p50 = micros[micros.size() / 2];
  f.p99 = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  f.max = micros.back();
  return f;
}

double MicrosSince(Steady::time_point start) {
  return std::chrono::duration<double, std::micro>(Steady::now() - start).count();
}

void PrintFigures(const char* name, const Figures& f, bool last) {
  std::printf("  \"%s\": {\"mean_us\": %.2f, \"p50_us\": %.2f, \"p99_us\": %.2f, \"max_us\": %.2f}%s\n", name, f.mean,
              f.p50, f.p99, f.max, last ? "" : ",");
}

void Usage(FILE* out) {
  std::fprintf(out,
               "usage: measure_sleep [--sleeps N] [--chunks N] [--file PATH] [--no-timer-resolution]\n"
               "\n"
               "Measures the 1 ms sleep of the client's clock (N sleeps, default 2000) and the\n"
               "turn's open/append/close of 16 chunks of 64 KiB after a sleep (N turns, default\n"
               "1024, into PATH, default measure_sleep.tmp in the current folder, removed\n"
               "afterwards).\n"
               "Prints the figures and the patch loop's ceiling as JSON.\n"
               "  --no-timer-resolution  do not raise the timer resolution to 1 ms (Windows)\n");
}

bool ParseCount(const char* text, int& value) {
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < 1 || v > 10000000) return false;
  value = static_cast<int>(v);
  return true;
}

// Times chunks turns of the loop after a sleep each, appending to path; false when a
// write fails. The file is removed afterwards.
// The staged form of path: path's file name two folders below path's folder, made here.
std::string StagedPath(const std::string& path, std::string& top) {
#ifdef _WIN32
  const char separator = '\\';
#else
  const char separator = '/';
#endif
  const size_t slash = path.find_last_of("/\\");
  const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  top = folder + "measure_sleep.staging";
  const std::string recv = top + separator + "recv";
  port::MakeFolder(top.c_str());
  port::MakeFolder(recv.c_str());
  return recv + separator + name;
}

bool TimeTurns(const std::string& requested, port::Clock& clock, int chunks, std::vector<double>& chunkMicros) {
  std::string top;
  const std::string path = StagedPath(requested, top);
  FILE* create = port::OpenFile(path.c_str(), "wb");
  if (create == nullptr) {
    std::fprintf(stderr, "measure_sleep: cannot create %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  std::fclose(create);
  std::vector<unsigned char> block(kChunkBytes);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<unsigned char>(i * 131u + 7u);
  chunkMicros.reserve(static_cast<size_t>(chunks));
  bool failed = false;
  long expected = 0;
  for (int i = 0; i < chunks && !failed; ++i) {
    if (expected >= kRestartBytes) {
      FILE* restart = port::OpenFile(path.c_str(), "wb");
      if (restart != nullptr) std::fclose(restart);
      expected = 0;
    }
    // The client writes each turn right after its sleep, when caches are as cold as this.
    clock.Sleep(1);
    Steady::time_point start = Steady::now();
    FILE* f = port::OpenFile(path.c_str(), "r+b");
    if (f == nullptr) {
      failed = true;
      break;
    }
    std::setvbuf(f, nullptr, _IONBF, 0);
    std::fseek(f, 0, SEEK_END);
    for (int c = 0; c < kChunksPerTurn && !failed; ++c) {
      failed = std::fwrite(block.data(), 1, block.size(), f) != block.size();
    }
    long size = std::ftell(f);
    std::fclose(f);
    chunkMicros.push_back(MicrosSince(start));
    expected += static_cast<long>(kTurnBytes);
    if (size != expected) failed = true;
  }
  port::RemoveTree(top.c_str());
  if (failed) std::fprintf(stderr, "measure_sleep: writing the chunks to %s failed\n", path.c_str());
  return !failed;
}

}  // namespace

int main(int argc, char** argv) {
  int sleeps = 2000;
  int chunks = 1024;
  std::string path = "measure_sleep.tmp";
  bool raise = true;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      Usage(stdout);
      return 0;
    }
    if (arg == "--no-timer-resolution") {
      raise = false;
    } else if ((arg == "--sleeps" || arg == "--chunks") && i + 1 < argc) {
      if (!ParseCount(argv[++i], arg == "--sleeps" ? sleeps : chunks)) {
        std::fprintf(stderr, "measure_sleep: %s wants a count from 1 to 10000000\n", arg.c_str());
        return 2;
      }
    } else if (arg == "--file" && i + 1 < argc) {
      path = argv[++i];
    } else {
      std::fprintf(stderr, "measure_sleep: unknown argument %s\n", arg.c_str());
      Usage(stderr);
      return 2;
    }
  }
  if (raise) port::RaiseTimerResolution();
  port::Clock& clock = port::SystemClock();

  // Warm up the scheduler's path before counting.
  for (int i = 0; i < 20; ++i) clock.Sleep(1);
  std::vector<double> sleepMicros;
  sleepMicros.reserve(static_cast<size_t>(sleeps));
  for (int i = 0; i < sleeps; ++i) {
    Steady::time_point start = Steady::now();
    clock.Sleep(1);
    sleepMicros.push_back(MicrosSince(start));
  }

  std::vector<double> chunkMicros;
  if (!TimeTurns(path, clock, chunks, chunkMicros)) return 1;

  Figures sleep = Summarise(sleepMicros);
  Figures chunk = Summarise(chunkMicros);
  double turnMicros = sleep.mean + chunk.mean;
  std::printf("{\n");
  std::printf("  \"timer_resolution_raised\": %s,\n", raise ? "true" : "false");
  std::printf("  \"sleeps\": %d,\n  \"chunks\": %d,\n  \"chunk_bytes\": %zu,\n  \"turn_bytes\": %zu,\n", sleeps, chunks,
              kChunkBytes, kTurnBytes);
  PrintFigures("sleep_1ms", sleep, false);
  PrintFigures("chunk_append", chunk, false);
  std::printf("  \"ceiling_bytes_per_s\": %.0f,\n", static_cast<double>(kTurnBytes) * 1e6 / turnMicros);
  std::printf("  \"sleep_only_ceiling_bytes_per_s\": %.0f\n", static_cast<double>(kTurnBytes) * 1e6 / sleep.mean);
  std::printf("}\n");
  return 0;
}
