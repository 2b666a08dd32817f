// file_floor: the least a plain 4 KiB file can cost a transaction-safe client on this
// machine (a Windows program, run under Wine): the staged file created, written, closed and
// renamed into place, in four forms, and a loopback TCP exchange of two round trips, the
// protocol's own minimum a file (OP_RESUME and its data, OP_FILE_ACK and the next header).
//
//   client  the calls kespatch.exe makes for a plain file today: create and close in the
//           staging folder, reopen, seek, write, read the position, close, then the target's
//           kind, the folders on its name and the rename into place (port layer, with every
//           reparse-point check);
//   port    port::OpenFile "wb", one write, close, port::RenameFile: the port layer's checks
//           and rename by handle;
//   plain   fopen, fwrite, fclose, MoveFileEx (replacing): no reparse-point checks;
//   handle  one CreateFile, WriteFile, rename by that handle, CloseHandle: fewest calls.
//
// The exchange's peer is a thread of this program (Winsock too, so under Wine its calls are
// Wine's as well) unless --peer PORT names a native one on 127.0.0.1, which the bench starts
// (bench/kesbench/file_floor_peer.py): each request of 16 bytes is answered with 4,120 bytes.
// Prints one JSON object on stdout, each figure a median of its files' times.
#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "port/clock.h"
#include "port/files.h"

namespace {

using Steady = std::chrono::steady_clock;

constexpr size_t kFileBytes = 4096;
constexpr int kRequestBytes = 16;
// A file's data and its OP_FILE_END, and the next OP_FILE_HEADER: about what the server
// sends for each request.
constexpr int kAnswerBytes = 4120;
constexpr const char* kRoot = "file_floor.tmp";
constexpr const char* kStaged = "file_floor.tmp\\kespatch.staging\\recv";

double MicrosSince(Steady::time_point start) {
  return std::chrono::duration<double, std::micro>(Steady::now() - start).count();
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string StagedName(int i) {
  char name[96];
  std::snprintf(name, sizeof name, "%s\\%016x", kStaged, static_cast<unsigned>(i) * 2654435761u);
  return name;
}

std::string TargetName(const char* form, int i) {
  char name[96];
  std::snprintf(name, sizeof name, "%s\\%s\\p%04d.bin", kRoot, form, i);
  return name;
}

// The client's present calls for one plain file (see download.cpp and expansion.cpp).
bool ClientFile(const std::string& staged, const std::string& target, const unsigned char* data) {
  FILE* f = port::OpenFile(staged.c_str(), "wb");
  if (f == nullptr) return false;
  std::fclose(f);
  f = port::OpenFile(staged.c_str(), "r+b");
  if (f == nullptr) return false;
  std::setvbuf(f, nullptr, _IONBF, 0);
  std::fseek(f, 0, SEEK_END);
  const bool wrote = std::fwrite(data, 1, kFileBytes, f) == kFileBytes;
  const long position = std::ftell(f);
  if (std::fclose(f) != 0 || !wrote || position != static_cast<long>(kFileBytes)) return false;
  const port::Kind kind = port::KindOf(target.c_str());
  if (kind != port::Kind::None && kind != port::Kind::File) return false;
  // The folder on the target's name (FileInTheWay and MakeParentFolders).
  const std::string folder = target.substr(0, target.rfind('\\'));
  if (port::KindOf(folder.c_str()) != port::Kind::Folder) return false;
  return port::RenameFile(staged.c_str(), target.c_str());
}

bool PortFile(const std::string& staged, const std::string& target, const unsigned char* data) {
  FILE* f = port::OpenFile(staged.c_str(), "wb");
  if (f == nullptr) return false;
  std::setvbuf(f, nullptr, _IONBF, 0);
  const bool wrote = std::fwrite(data, 1, kFileBytes, f) == kFileBytes;
  if (std::fclose(f) != 0 || !wrote) return false;
  return port::RenameFile(staged.c_str(), target.c_str());
}

bool PlainFile(const std::string& staged, const std::string& target, const unsigned char* data) {
  FILE* f = std::fopen(staged.c_str(), "wb");
  if (f == nullptr) return false;
  std::setvbuf(f, nullptr, _IONBF, 0);
  const bool wrote = std::fwrite(data, 1, kFileBytes, f) == kFileBytes;
  if (std::fclose(f) != 0 || !wrote) return false;
  return MoveFileExA(staged.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

bool HandleFile(const std::string& staged, const std::string& target, const unsigned char* data) {
  HANDLE h =
      CreateFileA(staged.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  bool ok = WriteFile(h, data, kFileBytes, &written, nullptr) != 0 && written == kFileBytes;
  // The target as an object manager path, as a rename by handle wants it.
  wchar_t full[MAX_PATH];
  std::wstring wide(target.begin(), target.end());
  const DWORD length = GetFullPathNameW(wide.c_str(), MAX_PATH, full, nullptr);
  ok = ok && length > 0 && length < MAX_PATH;
  if (ok) {
    std::wstring nt = L"\\??\\" + std::wstring(full, length);
    std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + nt.size() * sizeof(wchar_t));
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    info->ReplaceIfExists = TRUE;
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(nt.size() * sizeof(wchar_t));
    std::memcpy(info->FileName, nt.data(), info->FileNameLength);
    ok = SetFileInformationByHandle(h, FileRenameInfo, info, static_cast<DWORD>(buffer.size())) != 0;
  }
  CloseHandle(h);
  return ok;
}

using FileForm = bool (*)(const std::string&, const std::string&, const unsigned char*);

// Median microseconds a file of one form, over files files; a negative figure on failure.
double TimeForm(const char* name, FileForm form, int files, const unsigned char* data) {
  const std::string folder = std::string(kRoot) + "\\" + name;
  if (!CreateDirectoryA(folder.c_str(), nullptr)) return -1;
  std::vector<double> micros;
  micros.reserve(static_cast<size_t>(files));
  for (int i = 0; i < files; ++i) {
    const std::string staged = StagedName(i);
    const std::string target = TargetName(name, i);
    Steady::time_point start = Steady::now();
    if (!form(staged, target, data)) {
      std::fprintf(stderr, "file_floor: %s: file %d failed (error %lu)\n", name, i, GetLastError());
      return -1;
    }
    micros.push_back(MicrosSince(start));
  }
  return Median(micros);
}

bool ReceiveAll(SOCKET s, char* buffer, int length) {
  for (int got = 0; got < length;) {
    const int n = recv(s, buffer + got, length - got, 0);
    if (n <= 0) return false;
    got += n;
  }
  return true;
}

// Answers every request of kRequestBytes with kAnswerBytes until the connection ends.
void Answer(SOCKET s) {
  std::vector<char> answer(kAnswerBytes, 'a');
  char request[kRequestBytes];
  while (ReceiveAll(s, request, kRequestBytes)) {
    if (send(s, answer.data(), kAnswerBytes, 0) != kAnswerBytes) break;
  }
  closesocket(s);
}

// Median microseconds of two request/answer round trips, over files pairs. selectFirst:
// each answer is waited for with select before it is read, as the client's pump does.
double TimeExchange(int peerPort, int files, bool selectFirst) {
  SOCKET listener = INVALID_SOCKET;
  std::thread peer;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (peerPort == 0) {
    listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    int length = sizeof address;
    if (listener == INVALID_SOCKET || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 1) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return -1;
    }
  } else {
    address.sin_port = htons(static_cast<u_short>(peerPort));
  }
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET || connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
  if (listener != INVALID_SOCKET) {
    SOCKET accepted = accept(listener, nullptr, nullptr);
    closesocket(listener);
    if (accepted == INVALID_SOCKET) return -1;
    BOOL on = TRUE;
    setsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    peer = std::thread(Answer, accepted);
  }
  BOOL on = TRUE;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  char request[kRequestBytes] = {};
  std::vector<char> answer(kAnswerBytes);
  std::vector<double> micros;
  bool ok = true;
  for (int i = 0; i < files && ok; ++i) {
    Steady::time_point start = Steady::now();
    for (int trip = 0; trip < 2 && ok; ++trip) {
      ok = send(s, request, kRequestBytes, 0) == kRequestBytes;
      if (ok && selectFirst) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(s, &readable);
        timeval limit{1, 0};
        ok = select(0, &readable, nullptr, nullptr, &limit) == 1;
      }
      ok = ok && ReceiveAll(s, answer.data(), kAnswerBytes);
    }
    micros.push_back(MicrosSince(start));
  }
  closesocket(s);
  if (peer.joinable()) peer.join();
  return ok ? Median(micros) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  int files = 1000;
  int peerPort = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--files") == 0 && i + 1 < argc) {
      files = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--peer") == 0 && i + 1 < argc) {
      peerPort = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: file_floor [--files N] [--peer PORT]\n");
      return 2;
    }
  }
  port::RaiseTimerResolution();
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 1;
  port::RemoveTree(kRoot);
  if (!CreateDirectoryA(kRoot, nullptr) || !CreateDirectoryA("file_floor.tmp\\kespatch.staging", nullptr) ||
      !CreateDirectoryA(kStaged, nullptr)) {
    std::fprintf(stderr, "file_floor: cannot make %s\n", kStaged);
    return 1;
  }
  std::vector<unsigned char> data(kFileBytes);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 131u + 7u);

  // Each form renames into a folder of its own (as the game's folder, it grows by a file a
  // file: a name that is not there costs a scan of the folder under Wine), and every rename
  // finds no target, as a new file of a patch does.
  const double client = TimeForm("client", ClientFile, files, data.data());
  const double portForm = TimeForm("port", PortFile, files, data.data());
  const double plain = TimeForm("plain", PlainFile, files, data.data());
  const double handle = TimeForm("handle", HandleFile, files, data.data());
  const double exchange = TimeExchange(peerPort, files, false);
  const double exchangeSelect = TimeExchange(peerPort, files, true);
  port::RemoveTree(kRoot);
  WSACleanup();
  if (client < 0 || portForm < 0 || plain < 0 || handle < 0 || exchange < 0 || exchangeSelect < 0) return 1;
  std::printf("{\n  \"files\": %d,\n  \"peer\": \"%s\",\n", files, peerPort == 0 ? "thread" : "native");
  std::printf("  \"client_calls_us\": %.1f,\n  \"port_us\": %.1f,\n  \"plain_us\": %.1f,\n  \"handle_us\": %.1f,\n",
              client, portForm, plain, handle);
  std::printf("  \"two_round_trips_us\": %.1f,\n  \"two_round_trips_select_us\": %.1f,\n", exchange, exchangeSelect);
  std::printf("  \"floor_us\": %.1f\n}\n", portForm + exchange);
  return 0;
}
