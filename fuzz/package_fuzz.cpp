// Fuzz target: the package reader on arbitrary bytes.
//
// Input: the bytes of a received file. Data that starts with the gzip signature is
// installed as a received "patch.kgz" (expanded, then unpacked, as the download does);
// anything else is unpacked directly as a package. Everything lands in a temporary game
// folder; the file-call guard aborts on anything outside it. Checked as well: the patch
// number is recorded exactly when the unpacking reports success, and neither the received
// nor the expanded file stays behind.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz_support.h"
#include "install/installer.h"

namespace {

class CountingHost : public install::Host {
 public:
  void SetStatus(const char*) override {}
  void ShowFailure(const install::Failure&) override {}
  void RecordPatch() override { ++recorded; }
  int recorded = 0;
};

void WriteInput(const char* name, const uint8_t* data, size_t size) {
  FILE* f = fopen(name, "wb");
  if (f == nullptr || fwrite(data, 1, size, f) != size || fclose(f) != 0) {
    perror(name);
    abort();
  }
}

bool Exists(const char* name) {
  FILE* f = fopen(name, "rb");
  if (f == nullptr) return false;
  fclose(f);
  return true;
}

void Fail(const char* what) { fuzzsupport::Crash(what); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzzsupport::Initialize(argc, argv);
  fuzzsupport::InstallFormattingTrace();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzsupport::ResetGameFolder();
  fuzzsupport::Guard guard;
  CountingHost host;
  bool compressed = size >= 2 && data[0] == 0x1f && data[1] == 0x8b;
  if (compressed) {
    WriteInput("patch.kgz", data, size);
    bool installed = install::InstallFile("patch.kgz", host);
    // Whatever the outcome, neither the received nor the expanded package stays.
    if (Exists("patch.kgz")) Fail("the received package was left behind");
    if (Exists("patch")) Fail("the expanded package was left behind");
    if (installed != (host.recorded == 1) || host.recorded > 1) Fail("patch recorded out of step with the result");
  } else {
    WriteInput("package", data, size);
    bool unpacked = install::UnpackPackage("package", host);
    if (unpacked != (host.recorded == 1) || host.recorded > 1) Fail("patch recorded out of step with the result");
  }
  return 0;
}
