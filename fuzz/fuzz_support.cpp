// The game folder of the fuzz targets and the guard on the core's file calls.
//
// The guard works at the link: the fuzz targets are linked with --wrap for fopen, open,
// openat, mkdir, mkdirat, unlink, unlinkat and gzopen, so every such call of the core (and
// of zlib's entry point) comes here first. A relative path is resolved against the current
// folder, which is the game folder the whole time, or against the folder a descriptor
// stands for; an absolute path, or one that leaves the game folder, aborts with the path,
// which libFuzzer reports as a crash with the input that caused it.
#include "fuzz_support.h"

#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "ui/trace.h"

namespace fs = std::filesystem;

extern "C" {
FILE* __real_fopen(const char* path, const char* mode);
int __real_open(const char* path, int flags, mode_t mode);
int __real_open64(const char* path, int flags, mode_t mode);
int __real_openat(int dirfd, const char* path, int flags, mode_t mode);
int __real_openat64(int dirfd, const char* path, int flags, mode_t mode);
int __real_mkdir(const char* path, mode_t mode);
int __real_mkdirat(int dirfd, const char* path, mode_t mode);
int __real_unlink(const char* path);
int __real_unlinkat(int dirfd, const char* path, int flags);
gzFile __real_gzopen(const char* path, const char* mode);
}

namespace fuzzsupport {
namespace {

fs::path base;
fs::path game;
fs::path started;       // the folder the fuzzer was started in
std::string artifacts;  // the absolute artifact prefix
bool guarding = false;

void Escape(const char* call, const char* path) {
  guarding = false;
  fprintf(stderr, "\n*** %s(\"%s\") reaches outside the game folder %s\n", call, path, game.c_str());
  abort();
}

bool IsArtifact(const char* path) {
  if (artifacts.empty() || std::strncmp(path, artifacts.c_str(), artifacts.size()) != 0) return false;
  const char* file = path + artifacts.size();
  for (const char* kind : {"crash-", "leak-", "timeout-", "oom-", "slow-unit-"}) {
    if (std::strncmp(file, kind, std::strlen(kind)) == 0 && std::strchr(file, '/') == nullptr) return true;
  }
  return false;
}

// A path the core may touch: relative, and inside the game folder once resolved. No
// symbolic links exist below the game folder (the core cannot make any), so the lexical
// form decides.
void Check(const char* call, const char* path) {
  if (!guarding || path == nullptr) return;
  if (path[0] == '/') {
    if (IsArtifact(path)) return;
    Escape(call, path);
  }
  fs::path resolved = (game / path).lexically_normal();
  std::string text = resolved.string();
  std::string inside = game.string();
  if (text.compare(0, inside.size(), inside) != 0 || (text.size() > inside.size() && text[inside.size()] != '/')) {
    Escape(call, path);
  }
}

// The same for a path below the folder a descriptor of the core stands for (its file
// helpers walk a name folder by folder).
void CheckAt(const char* call, int dirfd, const char* path) {
  if (!guarding || path == nullptr) return;
  if (dirfd == AT_FDCWD || path[0] == '/') {
    Check(call, path);
    return;
  }
  char link[64];
  char folder[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
  ssize_t n = readlink(link, folder, sizeof folder - 1);
  if (n <= 0) Escape(call, path);
  folder[n] = '\0';
  fs::path resolved = (fs::path(folder) / path).lexically_normal();
  std::string text = resolved.string();
  std::string inside = game.string();
  if (text.compare(0, inside.size(), inside) != 0 || (text.size() > inside.size() && text[inside.size()] != '/')) {
    Escape(call, path);
  }
}

void FormatTrace(const char* format, ...) {
  char text[2048];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
}

}  // namespace

const fs::path& GameFolder() {
  if (game.empty()) {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/kesfuzz.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      perror("mkdtemp");
      abort();
    }
    base = fs::path(pattern);
    game = base / "game";
    fs::create_directory(game);
    // The folders are removed at exit; a crash leaves them for a look.
    atexit([] {
      std::error_code ec;
      fs::remove_all(base, ec);
    });
  }
  return game;
}

void ResetGameFolder() {
  GameFolder();
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator(base, ec)) {
    if (entry.path().filename() != "game") {
      fprintf(stderr, "\n*** %s appeared beside the game folder\n", entry.path().c_str());
      abort();
    }
  }
  // The core may leave a file without any permission bits or a folder it cannot enter;
  // the game folder is emptied whatever it holds.
  for (const fs::directory_entry& entry : fs::directory_iterator(game, ec)) {
    fs::remove_all(entry.path(), ec);
    if (ec) {
      fprintf(stderr, "cannot empty the game folder: %s: %s\n", entry.path().c_str(), ec.message().c_str());
      abort();
    }
  }
}

void Initialize(int* argc, char*** argv) {
  started = fs::current_path();
  GameFolder();
  for (int i = 1; i < *argc; ++i) {
    const char* arg = (*argv)[i];
    if (std::strncmp(arg, "-artifact_prefix=", 17) == 0) {
      std::string prefix = arg + 17;
      artifacts = prefix.empty() || prefix[0] != '/' ? (started / prefix).string() : prefix;
      return;
    }
  }
  artifacts = started.string() + "/";
  // libFuzzer reads its flags after this call; the new argument list lives to the end.
  static std::vector<char*> arguments(*argv, *argv + *argc);
  static std::string flag = "-artifact_prefix=" + artifacts;
  arguments.insert(arguments.begin() + 1, flag.data());
  arguments.push_back(nullptr);
  *argc += 1;
  *argv = arguments.data();
}

Guard::Guard() {
  if (chdir(GameFolder().c_str()) != 0) {
    perror("chdir");
    abort();
  }
  guarding = true;
}

Guard::~Guard() {
  guarding = false;
  if (chdir(started.c_str()) != 0) {
    perror("chdir");
    abort();
  }
}

void Crash(const char* what) {
  guarding = false;
  fprintf(stderr, "\n*** %s\n", what);
  abort();
}

void InstallFormattingTrace() { TraceHook = FormatTrace; }

Pieces::Pieces(uint8_t seed) : state_(0x9E3779B9u ^ (uint32_t{seed} * 0x85EBCA6Bu)) {
  static const size_t kMax[8] = {1, 3, 16, 100, 700, 2048, 4096, 10240};
  max_ = kMax[seed & 7];
}

size_t Pieces::Next() {
  state_ ^= state_ << 13;
  state_ ^= state_ >> 17;
  state_ ^= state_ << 5;
  return 1 + state_ % max_;
}

}  // namespace fuzzsupport

extern "C" {

FILE* __wrap_fopen(const char* path, const char* mode) {
  fuzzsupport::Check("fopen", path);
  return __real_fopen(path, mode);
}

int __wrap_open(const char* path, int flags, mode_t mode) {
  fuzzsupport::Check("open", path);
  return __real_open(path, flags, mode);
}

int __wrap_open64(const char* path, int flags, mode_t mode) {
  fuzzsupport::Check("open64", path);
  return __real_open64(path, flags, mode);
}

int __wrap_openat(int dirfd, const char* path, int flags, mode_t mode) {
  fuzzsupport::CheckAt("openat", dirfd, path);
  return __real_openat(dirfd, path, flags, mode);
}

int __wrap_openat64(int dirfd, const char* path, int flags, mode_t mode) {
  fuzzsupport::CheckAt("openat64", dirfd, path);
  return __real_openat64(dirfd, path, flags, mode);
}

int __wrap_mkdirat(int dirfd, const char* path, mode_t mode) {
  fuzzsupport::CheckAt("mkdirat", dirfd, path);
  return __real_mkdirat(dirfd, path, mode);
}

int __wrap_unlinkat(int dirfd, const char* path, int flags) {
  fuzzsupport::CheckAt("unlinkat", dirfd, path);
  return __real_unlinkat(dirfd, path, flags);
}

int __wrap_mkdir(const char* path, mode_t mode) {
  fuzzsupport::Check("mkdir", path);
  return __real_mkdir(path, mode);
}

int __wrap_unlink(const char* path) {
  fuzzsupport::Check("unlink", path);
  return __real_unlink(path);
}

gzFile __wrap_gzopen(const char* path, const char* mode) {
  fuzzsupport::Check("gzopen", path);
  return __real_gzopen(path, mode);
}

}  // extern "C"
