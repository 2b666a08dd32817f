// Captures traces sent to TraceHook for the lifetime of the object.
#pragma once

#include <mutex>
#include <string>
#include <vector>

class TraceCapture {
 public:
  TraceCapture();
  ~TraceCapture();
  TraceCapture(const TraceCapture&) = delete;
  TraceCapture& operator=(const TraceCapture&) = delete;

  std::vector<std::string> Lines();
  bool Contains(const std::string& line);
  void Clear();
};
