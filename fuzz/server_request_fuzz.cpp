// Fuzz target: the patch server's handling of whatever a client sends.
//
// The server has no seam below its sockets, so the real PatchServer runs in this process
// on 127.0.0.1 (an ephemeral port), serving a small patch root of two patches and a
// notice. Each input is one connection: its bytes are sent as the client's side of the
// exchange, the sending side is then shut down, and everything the server sends is read
// until it closes. The server must close every connection within a few seconds (the
// input is over, so it must see the end of the stream or refuse a packet) and count it
// as ended; either failing is reported as a crash. The first 15 bytes also go through
// the patch request check on their own.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "patch_server.h"
#include "protocol/server_packets.h"

namespace fs = std::filesystem;

namespace {

constexpr int kEndBoundMs = 5000;

// Never destroyed: its thread serves until the process ends.
server::PatchServer* patchServer = nullptr;
uint16_t port = 0;
uint64_t connections = 0;
fs::path root;

void Fail(const char* what) {
  fprintf(stderr, "\n*** %s\n", what);
  abort();
}

void WriteFile(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

void StartServer() {
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/kesfuzz-root.XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) Fail("mkdtemp");
  root = pattern;
  WriteFile(root / "1" / "readme.txt", "first patch\n");
  WriteFile(root / "1" / "data" / "table.bin", std::string(3000, '\x5a'));
  WriteFile(root / "2" / "empty.txt", "");
  WriteFile(root / "2" / "patch2.kgz", std::string("\x1f\x8b", 2) + std::string(40, '\x01'));
  WriteFile(root / "notice.txt", "maintenance at ten");

  server::ServerOptions options;
  options.root = root;
  options.listen = "127.0.0.1";
  options.port = 0;
  // Only a hung server could wait this long: every input ends with the end of stream.
  options.idleTimeout = std::chrono::milliseconds(kEndBoundMs * 2);
  options.sendTimeout = std::chrono::milliseconds(kEndBoundMs * 2);
  patchServer = new server::PatchServer(options, [](const std::string&) {});
  std::string error;
  if (!patchServer->Open(error)) {
    fprintf(stderr, "cannot start the server: %s\n", error.c_str());
    abort();
  }
  port = patchServer->Port();
  std::thread([] { patchServer->Run(); }).detach();
  atexit([] {
    std::error_code ec;
    fs::remove_all(root, ec);
  });
}

long MsSince(std::chrono::steady_clock::time_point start) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

// libFuzzer's time-out check is a SIGALRM every few seconds, and its handler does not
// restart what it interrupts: a connect it interrupts goes on in the background, so wait
// for it and take its result.
bool Connect(int fd, const sockaddr_in& address) {
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
  if (errno != EINTR) return false;
  pollfd p{fd, POLLOUT, 0};
  while (poll(&p, 1, kEndBoundMs) < 0 && errno == EINTR) {
  }
  int error = 0;
  socklen_t length = sizeof error;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return false;
  if (error == 0 && (p.revents & POLLOUT)) return true;
  errno = error != 0 ? error : ETIMEDOUT;
  return false;
}

// Sends the input while reading what comes back (the server may send file data while
// the rest of the input is still on its way), then reads to the end of the stream.
void PlayConnection(const uint8_t* data, size_t size) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) Fail("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  // The input's packets go out as written, not held back for the acknowledgement.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (!Connect(fd, address)) {
    const std::string why = std::string("connect to the server: ") + strerror(errno);
    Fail(why.c_str());
  }
  size_t sent = 0;
  bool shut = false;
  char buffer[65536];
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (!shut && sent == size) {
      shutdown(fd, SHUT_WR);
      shut = true;
    }
    pollfd p{fd, static_cast<short>(POLLIN | (shut ? 0 : POLLOUT)), 0};
    long left = kEndBoundMs - MsSince(start);
    if (left <= 0) Fail("the server did not end the connection");
    if (poll(&p, 1, static_cast<int>(left)) < 0) continue;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t got = recv(fd, buffer, sizeof buffer, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;  // the end of the stream, or a reset: the server has ended it
    }
    if (!shut && (p.revents & POLLOUT)) {
      ssize_t n = send(fd, data + sent, size - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        shut = true;  // the server stopped reading and closed; what is left is never read
      }
    }
  }
  close(fd);
  ++connections;
  while (patchServer->EndedConnections() < connections) {
    if (MsSince(start) > kEndBoundMs) Fail("the server closed a connection but never counted it as ended");
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  if (patchServer->ActiveConnections() != 0) Fail("a connection is still counted as active");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Left to the program by the server library: a client gone mid-file must not end it.
  signal(SIGPIPE, SIG_IGN);
  StartServer();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  if (size >= protocol::kHelloSize) {
    int32_t reported = -1;
    protocol::ParseHello(data, reported);
  }
  PlayConnection(data, size);
  return 0;
}
