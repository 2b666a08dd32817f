// Shared by the installer's tests: a fresh game folder per test, a recording InstallSink,
// a package builder, and a listing of the folder tree.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ui/dlg_item.h"
#include "install/installer.h"
#include "support/scripted_ui.h"
#include "support/trace_capture.h"

namespace installtest {

constexpr int kStatusId = 1000;

// The patch client's side of the installer: the status line goes to the scripted
// progress dialog, RecordPatch only counts.
class RecordingSink : public InstallSink {
 public:
  explicit RecordingSink(ScriptedUi& ui) { status_.Bind(ui.ProgressDialog(), kStatusId); }
  DlgItem& StatusLine() override { return status_; }
  void RecordPatch() override { ++recorded; }
  int recorded = 0;

 private:
  DlgItem status_;
};

// Package bytes, record by record. Names get their NUL unless given raw.
class Package {
 public:
  Package& Folder(const std::string& name) { return Record('d', name + '\0'); }
  Package& File(const std::string& name, const std::string& content) {
    Record('f', name + '\0');
    Size(static_cast<uint32_t>(content.size()));
    bytes_ += content;
    return *this;
  }
  Package& End() { return Record('e', std::string(1, '\0')); }
  // A record head with the stored name bytes exactly as given.
  Package& Record(char code, const std::string& storedName) {
    bytes_ += code;
    bytes_ += static_cast<char>(storedName.size());
    bytes_ += storedName;
    return *this;
  }
  Package& Size(uint32_t size) {
    for (int i = 0; i < 4; ++i) bytes_ += static_cast<char>((size >> (8 * i)) & 0xFF);
    return *this;
  }
  Package& Raw(const std::string& bytes) {
    bytes_ += bytes;
    return *this;
  }
  const std::string& Bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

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
  RecordingSink sink_{ui_};

 private:
  std::string outer_;
  std::string previous_;
};

// gzip bytes of data, made with zlib's own writer.
std::string Gzip(const std::string& data);

}  // namespace installtest
