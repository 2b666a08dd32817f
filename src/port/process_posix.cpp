// POSIX game launch: posix_spawn with the split command line, never a shell.
#include <spawn.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>

#include "port/process.h"

extern char** environ;

namespace port {

bool LaunchProcess(const char* commandLine) {
  std::vector<std::string> args = SplitCommandLine(commandLine);
  if (args.empty() || args[0].empty()) return false;

  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  const std::string& program = args[0];
  if (program.find('/') != std::string::npos) {
    return posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) == 0;
  }
  // The game folder first, as Windows looks beside the current folder before PATH.
  std::string local = "./" + program;
  if (access(local.c_str(), X_OK) == 0) {
    return posix_spawn(&pid, local.c_str(), nullptr, nullptr, argv.data(), environ) == 0;
  }
  return posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) == 0;
}

}  // namespace port
