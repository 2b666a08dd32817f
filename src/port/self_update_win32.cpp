// The running program's own file on Windows: its image cannot be opened for writing, but
// it can be renamed, so an update moves it aside and puts the new file at its name.
#include <windows.h>

#include <string>

#include "port/self_update.h"

namespace port {

namespace {

struct FileIdentity {
  DWORD volume = 0, high = 0, low = 0;
  bool known = false;
};

FileIdentity IdentityOf(HANDLE file) {
  FileIdentity id;
  BY_HANDLE_FILE_INFORMATION info{};
  if (file != INVALID_HANDLE_VALUE && GetFileInformationByHandle(file, &info)) {
    id = FileIdentity{info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow, true};
  }
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  return id;
}

HANDLE OpenForIdentity(const wchar_t* path) {
  return CreateFileW(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                     OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

bool ProgramPath(std::wstring& path) {
  wchar_t buffer[MAX_PATH * 4];
  DWORD length = GetModuleFileNameW(nullptr, buffer, static_cast<DWORD>(sizeof buffer / sizeof buffer[0]));
  if (length == 0 || length >= sizeof buffer / sizeof buffer[0]) return false;
  path.assign(buffer, length);
  return true;
}

// The file the program was started from, told once: after an update moved it aside, its
// old name holds the new file, which is not the running one.
const FileIdentity& ProgramIdentity() {
  static const FileIdentity identity = [] {
    std::wstring path;
    return ProgramPath(path) ? IdentityOf(OpenForIdentity(path.c_str())) : FileIdentity{};
  }();
  return identity;
}

}  // namespace

bool IsFileOfThisProgram(const char* name) {
  const FileIdentity& program = ProgramIdentity();
  if (!program.known) return false;
  FileIdentity file =
      IdentityOf(CreateFileA(name, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  return file.known && file.volume == program.volume && file.high == program.high && file.low == program.low;
}

RunningProgramCheck IsRunningProgram = IsFileOfThisProgram;

bool ReplaceRunningProgram(const char* staged, const char* name) {
  std::string aside = std::string(name) + ".old";
  if (!MoveFileExA(name, aside.c_str(), MOVEFILE_REPLACE_EXISTING)) return false;
  if (MoveFileExA(staged, name, MOVEFILE_REPLACE_EXISTING)) return true;
  MoveFileExA(aside.c_str(), name, 0);
  return false;
}

void RemoveReplacedProgram() {
  // Taken before anything can move the program's file.
  ProgramIdentity();
  std::wstring path;
  if (ProgramPath(path)) DeleteFileW((path + L".old").c_str());
}

}  // namespace port
