// install_bench: times the client's installer (InstallFile: expand the .kgz, unpack the
// package, remove both) on one package in an empty folder, the way OnFileEnd calls it.
// Prints one JSON object on stdout.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "install/installer.h"

namespace {

// The patch client's part of the installer, minus the dialog: status texts and failures are dropped
// and the patch number is not recorded.
class BenchSink final : public install::Host {
 public:
  void SetStatus(const char*) override {}
  void ShowFailure(const install::Failure&) override {}
  void RecordPatch() override {}
};

void Usage(FILE* out) {
  std::fprintf(out,
               "usage: install_bench PACKAGE.kgz DIR\n"
               "\n"
               "Copies PACKAGE.kgz into DIR (an empty folder, created if missing; not timed), then\n"
               "times InstallFile on it there. Prints the time and the result as JSON.\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    Usage(stdout);
    return 0;
  }
  if (argc != 3) {
    Usage(stderr);
    return 2;
  }
  namespace fs = std::filesystem;
  std::error_code error;
  fs::path package = fs::absolute(argv[1], error);
  fs::path dir = argv[2];
  fs::create_directories(dir, error);
  if (!fs::is_directory(dir) || !fs::is_empty(dir, error)) {
    std::fprintf(stderr, "install_bench: %s is not an empty folder\n", argv[2]);
    return 1;
  }
  std::string name = package.filename().string();
  if (!fs::copy_file(package, dir / name, error)) {
    std::fprintf(stderr, "install_bench: cannot copy %s: %s\n", argv[1], error.message().c_str());
    return 1;
  }
  fs::current_path(dir, error);
  if (error) {
    std::fprintf(stderr, "install_bench: cannot enter %s: %s\n", argv[2], error.message().c_str());
    return 1;
  }

  BenchSink sink;
  auto start = std::chrono::steady_clock::now();
  bool ok = install::InstallFile(name.c_str(), sink);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("{\"ok\": %s, \"install_s\": %.6f}\n", ok ? "true" : "false", seconds);
  return ok ? 0 : 1;
}
