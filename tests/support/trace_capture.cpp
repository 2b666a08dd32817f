/*
 * Formats each trace into a line and keeps it in a list shared by the whole process, because the
 * hook is a plain function with no object to write to. Creating a TraceCapture empties that list,
 * so only one should be alive at a time.
 */
#include "support/trace_capture.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "ui/trace.h"

namespace {
std::mutex lock;
std::vector<std::string> lines;

void Capture(const char* format, ...) {
  char text[2048];
  va_list args;
  va_start(args, format);
  // Cuts a longer trace to 2047 characters and still ends it with a null.
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  std::lock_guard<std::mutex> guard(lock);
  lines.emplace_back(text);
}
}  // namespace

TraceCapture::TraceCapture() {
  Clear();
  TraceHook = Capture;
}

TraceCapture::~TraceCapture() { TraceHook = TraceNothing; }

std::vector<std::string> TraceCapture::Lines() {
  std::lock_guard<std::mutex> guard(lock);
  return lines;
}

bool TraceCapture::Contains(const std::string& line) {
  std::lock_guard<std::mutex> guard(lock);
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

void TraceCapture::Clear() {
  std::lock_guard<std::mutex> guard(lock);
  lines.clear();
}
