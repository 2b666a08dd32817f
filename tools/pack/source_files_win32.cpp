// Windows: CreateFileW, refusing reparse points unless followed and anything that is not
// a disk file; the root lock is a file opened without sharing.
#include <windows.h>

#include "encoding.h"
#include "source_files.h"

namespace pack {

// -1 is INVALID_HANDLE_VALUE as an integer and the value handle_ starts with, so an object whose
// Open failed or was never called closes nothing.
SourceFile::~SourceFile() {
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

bool SourceFile::Open(const std::filesystem::path& path, bool followLink, std::string& why) {
  // Without followLink a link is opened itself, so its reparse attribute shows up below and it is
  // refused. With followLink the system opens the target, and the attributes are the target's.
  DWORD flags = FILE_FLAG_SEQUENTIAL_SCAN | (followLink ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    why = "cannot be opened (error " + std::to_string(GetLastError()) + ")";
    return false;
  }
  // Zeroed because the type test can fail before the attributes are read; why then becomes "not a
  // regular file" instead of depending on stray bits.
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    why = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? "a symbolic link" : "not a regular file";
    CloseHandle(h);
    return false;
  }
  handle_ = reinterpret_cast<intptr_t>(h);
  // The size comes in two 32-bit halves: high 1 and low 5 make 4294967301 bytes. The cast must
  // come before the shift, which a 32-bit value could not hold.
  size_ = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  return true;
}

long long SourceFile::Read(void* into, size_t size) {
  DWORD got = 0;
  // ReadFile counts in 32 bits, so one call asks for at most 1 GiB. A caller wanting more gets a
  // short count and must call again until 0.
  DWORD want = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
  if (!ReadFile(reinterpret_cast<HANDLE>(handle_), into, want, &got, nullptr)) return -1;
  return static_cast<long long>(got);
}

std::filesystem::path RootName(const std::string& cp949) {
  std::filesystem::path path;
  if (PathOfCp949(cp949, path)) return path;
  return std::filesystem::path(cp949);
}

RootLock::~RootLock() {
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

bool RootLock::Acquire(const std::filesystem::path& root, std::string& why) {
  // Opened without sharing and gone when closed, so nothing is left in the root.
  HANDLE h = CreateFileW((root / kLockFileName).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    // Read at once, before another call can replace the thread's last error.
    DWORD error = GetLastError();
    why = error == ERROR_SHARING_VIOLATION ? "another kespack publish is changing it"
                                           : "cannot create its lock file (error " + std::to_string(error) + ")";
    return false;
  }
  // The lock lasts as long as this handle is open, so the RootLock must outlive the whole change
  // to the root.
  handle_ = reinterpret_cast<intptr_t>(h);
  return true;
}

}  // namespace pack
