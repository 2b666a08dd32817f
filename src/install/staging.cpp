// The staging folder's names and its housekeeping.
#include "install/staging.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "port/files.h"
#include "port/self_update.h"
#include "ui/trace.h"

namespace install {

namespace {

// Records a folder of the staging tree holds (see staging.h).
constexpr size_t kTreeFolderRecords = 128;

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// ASCII case only: the client's own names are ASCII, and no trail byte of a code page 949
// character is a letter that would fold into one of them by accident of position.
bool SameIgnoringCase(const char* a, size_t length, const char* b) {
  if (std::strlen(b) != length) return false;
  for (size_t i = 0; i < length; ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

}  // namespace

std::string StagedName(const char* name) {
  // FNV-1a, 64 bits: names of one game never meet by chance (the resume record, which
  // names the file itself, decides what may be resumed).
  uint64_t hash = 14695981039346656037ull;
  for (const char* c = name; *c != '\0'; ++c) hash = (hash ^ static_cast<unsigned char>(*c)) * 1099511628211ull;
  char key[17];
  std::snprintf(key, sizeof key, "%016llx", static_cast<unsigned long long>(hash));
  return std::string(kStagingReceived) + "\\" + key;
}

std::string TreeName(size_t record) {
  return std::string(kStagingTree) + "\\" + std::to_string(record / kTreeFolderRecords) + "\\" + std::to_string(record);
}

bool MakeTreeFolder(size_t record) {
  if (record % kTreeFolderRecords != 0) return true;
  std::string folder = std::string(kStagingTree) + "\\" + std::to_string(record / kTreeFolderRecords);
  return port::KindOf(folder.c_str()) == port::Kind::Folder || port::MakeFolder(folder.c_str());
}

bool IsClientOwnName(const char* name) {
  size_t first = 0;
  while (name[first] != '\0' && !IsSeparator(name[first])) ++first;
  if (SameIgnoringCase(name, first, kStagingFolder)) return true;
  return name[first] == '\0' && SameIgnoringCase(name, first, kResumeRecordFile);
}

bool MakeParentFolders(const std::string& name) {
  for (size_t i = 1; i < name.size(); ++i) {
    if (!IsSeparator(name[i]) || IsSeparator(name[i - 1])) continue;
    std::string folder = name.substr(0, i);
    port::Kind kind = port::KindOf(folder.c_str());
    if (kind == port::Kind::Folder) continue;
    if (kind != port::Kind::None || !port::MakeFolder(folder.c_str())) return false;
  }
  return true;
}

bool FileInTheWay(const std::string& name) {
  for (size_t i = 1; i < name.size(); ++i) {
    if (!IsSeparator(name[i]) || IsSeparator(name[i - 1])) continue;
    port::Kind kind = port::KindOf(name.substr(0, i).c_str());
    if (kind == port::Kind::None) return false;  // nothing below it exists either
    if (kind != port::Kind::Folder) return true;
  }
  return false;
}

bool SwapInRunningProgram(const char* staged, const char* name) {
  TraceHook("replace the running program %s", name);
  FILE* f = port::OpenFile(staged, "r+b");
  const bool flushed = f != nullptr && port::FlushFile(f);
  if (f != nullptr) std::fclose(f);
  return flushed && port::ReplaceRunningProgram(staged, name);
}

void ClearInstallArea() {
  if (port::KindOf(kStagingFolder) == port::Kind::None) return;
  port::RemoveTree(kStagingTree);
  port::RemoveFile(kStagingPackage);
  port::RemoveFile(kStagingPatchState);
}

void ClearStaging() {
  if (port::KindOf(kStagingFolder) != port::Kind::None) port::RemoveTree(kStagingFolder);
}

}  // namespace install
