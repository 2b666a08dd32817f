// Shared by the fuzz targets: a temporary game folder that is the current folder and is
// emptied between inputs, a trace target that formats every trace (so a bad argument
// shows under the sanitizers), and a guard on the file calls of the client core that
// aborts as soon as anything would be opened, created or removed outside the game folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace fuzzsupport {

// Call from LLVMFuzzerInitialize: makes <TMPDIR>/kesfuzz.XXXXXX/game (the folder beside
// it holds nothing else, so a file appearing there is an escape as well), and when no
// -artifact_prefix is given, adds one for the folder the fuzzer was started in, so that
// a crash found while the game folder is the current folder is still kept there.
void Initialize(int* argc, char*** argv);
const std::filesystem::path& GameFolder();

// Removes everything inside the game folder, after checking that nothing appeared beside
// it. Call at the start of every input.
void ResetGameFolder();

// While one lives the game folder is the current folder and the guard is on; libFuzzer's
// own files (the corpus, relative to where it was started) are written outside it. Make
// one for the run of each input. The crash reports libFuzzer writes while one lives are
// let through when they go to the artifact prefix.
class Guard {
 public:
  Guard();
  ~Guard();
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
};

// Reports a failed check of a target with its text and aborts (a crash for libFuzzer).
[[noreturn]] void Crash(const char* what);

// Sets TraceHook to a target that formats into a buffer and drops the text.
void InstallFormattingTrace();

// Splits a byte stream into the pieces one recv might deliver: sizes from 1 to a maximum
// that the seed chooses (1 .. 10240), drawn from a small generator seeded by it.
class Pieces {
 public:
  explicit Pieces(uint8_t seed);
  size_t Next();

 private:
  uint32_t state_;
  size_t max_;
};

}  // namespace fuzzsupport
