// Fuzz target: the package reader on arbitrary bytes.
//
// Input: the bytes of a received file. Data that starts with the gzip signature is
// installed as a received "patch.kgz" (expanded, then unpacked, as the download does);
// anything else is unpacked directly as a package. Everything lands in a temporary game
// folder; the file-call guard aborts on anything outside it. Checked as well: the patch
// number is recorded exactly when the unpacking reports success, the received file never
// stays behind, and the expanded one only after a failure.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "ui/dlg_item.h"
#include "fuzz_support.h"
#include "install/installer.h"

namespace {

class CountingSink : public InstallSink {
 public:
  DlgItem& StatusLine() override { return status_; }
  void RecordPatch() override { ++recorded; }
  int recorded = 0;

 private:
  DlgItem status_;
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
  CountingSink sink;
  bool compressed = size >= 2 && data[0] == 0x1f && data[1] == 0x8b;
  if (compressed) {
    WriteInput("patch.kgz", data, size);
    bool installed = InstallFile("patch.kgz", sink);
    if (Exists("patch.kgz")) Fail("the received package was left behind");
    // A failed expansion leaves its partial target, by design: the next package of that
    // base name removes it before it expands. After a success nothing of either stays.
    if (installed && Exists("patch")) Fail("the expanded package was left behind");
    if (installed != (sink.recorded == 1) || sink.recorded > 1) Fail("patch recorded out of step with the result");
  } else {
    WriteInput("package", data, size);
    bool unpacked = UnpackPackage("package", sink);
    if (unpacked != (sink.recorded == 1) || sink.recorded > 1) Fail("patch recorded out of step with the result");
  }
  return 0;
}
