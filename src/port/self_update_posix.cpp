// The running program's own file on POSIX: /proc/self/exe is the file it runs from, and a
// new file renamed over that name leaves the running image untouched.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "port/files.h"
#include "port/self_update.h"

namespace port {

namespace {

constexpr char kProgramLink[] = "/proc/self/exe";

bool ProgramPath(std::string& path) {
  char buffer[4096];
  ssize_t length = readlink(kProgramLink, buffer, sizeof buffer - 1);
  if (length <= 0) return false;
  path.assign(buffer, static_cast<size_t>(length));
  return true;
}

}  // namespace

bool IsFileOfThisProgram(const char* name) {
  struct stat program = {};
  struct stat file = {};
  if (stat(kProgramLink, &program) != 0) return false;
  if (stat(NativePath(name).c_str(), &file) != 0) return false;
  return program.st_dev == file.st_dev && program.st_ino == file.st_ino;
}

RunningProgramCheck IsRunningProgram = IsFileOfThisProgram;

bool ReplaceRunningProgram(const char* staged, const char* name) {
  // The new file was created like any received one; it takes the program's permissions,
  // so the next start finds it executable.
  struct stat program = {};
  std::string target = NativePath(name), source = NativePath(staged);
  if (stat(target.c_str(), &program) == 0 && chmod(source.c_str(), program.st_mode & 07777) != 0) return false;
  return std::rename(source.c_str(), target.c_str()) == 0;
}

void RemoveReplacedProgram() {
  std::string path;
  if (ProgramPath(path)) unlink((path + ".old").c_str());
}

}  // namespace port
