// Shared by the installer's tests: a fresh game folder per test, a recording installer host,
// the package builder, and a listing of the folder tree.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "install/installer.h"
#include "ui/control_ids.h"
#include "ui/dlg_item.h"
#include "support/package_bytes.h"
#include "support/scripted_ui.h"
#include "support/trace_capture.h"

namespace installtest {

constexpr int kStatusId = IDC_STATUS_TEXT;

// The patch client's side of the installer: the status line goes to the scripted
// progress dialog, a failure to a box of the scripted interface owned as the client owns
// it, RecordPatch only counts. Allocations fail from the failAfter-th on
// (never when negative); the largest one asked for is kept.
class RecordingHost : public install::Host {
 public:
  explicit RecordingHost(ScriptedUi& ui) : ui_(ui) { status_.Bind(ui.ProgressDialog(), kStatusId); }
  void SetStatus(const char* text) override { status_.SetText(text); }
  void ShowFailure(const install::Failure& failure) override {
    ui_.ShowMessageBox(failure.ofMainWindow ? ui_.MainWindow() : nullptr, failure.text, failure.caption,
                       ui::Buttons::Ok);
  }
  void RecordPatch() override { ++recorded; }
  unsigned char* Allocate(size_t size) override {
    if (size > largestAllocation) largestAllocation = size;
    if (failAfter >= 0 && allocations++ >= failAfter) return nullptr;
    return install::Host::Allocate(size);
  }
  int recorded = 0;
  int failAfter = -1;
  int allocations = 0;
  size_t largestAllocation = 0;

 private:
  ScriptedUi& ui_;
  DlgItem status_;
};

using Package = testsupport::PackageBytes;

// Each test runs in a new folder "game" inside a new temporary folder, so that a name
// escaping the game folder shows up beside it. The current folder is restored and both
// folders removed at the end. The message catalogue is filled, the user interface and
// the traces are captured.
class InstallTest : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Writes a file below the game folder (name with '/' or '\' separators).
  static void WriteFile(const std::string& name, const std::string& bytes);
  static void MakeFolder(const std::string& name);
  // The game folder's tree: "folder/" and "file=content" entries with '/' separators,
  // sorted, leaving out the names in except.
  static std::vector<std::string> Tree(const std::vector<std::string>& except = {});
  // Entries beside the game folder (anything there escaped it).
  std::vector<std::string> Outside() const;
  // Every message box as "caption|text".
  std::vector<std::string> Boxes();
  // Every text the status line showed.
  std::vector<std::string> StatusTexts() { return ui_.TextsOf(kStatusId); }

  ScriptedUi ui_;
  TraceCapture traces_;
  RecordingHost sink_{ui_};

 private:
  std::string outer_;
  std::string previous_;
};

// gzip bytes of data, made with zlib's own writer.
std::string Gzip(const std::string& data);

}  // namespace installtest
