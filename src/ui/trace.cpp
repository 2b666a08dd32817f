// TraceHook and its two targets: nothing, or one line appended to a support file.
#include "ui/trace.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

TraceFunction TraceHook = TraceNothing;

void TraceNothing(const char*, ...) {}

namespace {

std::string& TraceFileName() {
  static std::string name;
  return name;
}

void TraceToFile(const char* format, ...) {
  static std::mutex lock;  // keeps lines of different threads whole
  char line[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  std::lock_guard<std::mutex> guard(lock);
  if (FILE* f = std::fopen(TraceFileName().c_str(), "ab")) {
    std::fputs(line, f);
    std::fputc('\n', f);
    std::fclose(f);
  }
}

}  // namespace

bool InstallTraceFileFromEnvironment() {
  const char* name = std::getenv("KESPATCH_TRACE_FILE");
  if (name == nullptr || *name == '\0') return false;
  TraceFileName() = name;
  TraceHook = TraceToFile;
  return true;
}
