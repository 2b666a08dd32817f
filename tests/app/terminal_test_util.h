// Helpers of the terminal front end's tests: an output file to read back and an input pipe.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

// An anonymous file the front end writes to; Text() reads everything written so far.
class CapturedOutput {
 public:
  CapturedOutput() : file_(std::tmpfile()) {}
  ~CapturedOutput() {
    if (file_ != nullptr) std::fclose(file_);
  }
  CapturedOutput(const CapturedOutput&) = delete;
  CapturedOutput& operator=(const CapturedOutput&) = delete;

  int Fd() const { return fileno(file_); }
  std::string Text() const {
    std::string text;
    char bytes[4096];
    off_t at = 0;
    for (ssize_t n; (n = pread(Fd(), bytes, sizeof bytes, at)) > 0; at += n) text.append(bytes, static_cast<size_t>(n));
    return text;
  }
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::string text = Text();
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      lines.push_back(text.substr(start, nl - start));
    }
    return lines;
  }

 private:
  FILE* file_;
};

// A pipe that stands in for standard input: what is written is what the user typed;
// EndInput() is Ctrl-D.
class InputPipe {
 public:
  InputPipe() {
    int fds[2] = {-1, -1};
    if (pipe2(fds, O_CLOEXEC) == 0) {
      read_ = fds[0];
      write_ = fds[1];
    }
  }
  ~InputPipe() {
    EndInput();
    if (read_ >= 0) close(read_);
  }
  InputPipe(const InputPipe&) = delete;
  InputPipe& operator=(const InputPipe&) = delete;

  int Fd() const { return read_; }
  void Type(const std::string& text) {
    if (write_ >= 0 && write(write_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) EndInput();
  }
  void EndInput() {
    if (write_ >= 0) close(write_);
    write_ = -1;
  }

 private:
  int read_ = -1;
  int write_ = -1;
};
