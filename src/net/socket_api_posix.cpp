// The socket seam on BSD sockets. errno is translated to Winsock's numbers here, at the
// edge, so the stream decides and logs in one vocabulary on every platform.
#include "net/socket_api.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <chrono>
#include <cstring>

namespace net {
namespace {

int ToWinsock(int e) {
  switch (e) {
    case EINTR:
      return wsa::kInterrupted;
    case EBADF:
      return wsa::kNotSocket;  // Winsock reports a bad handle as "not a socket"
    case EACCES:
      return wsa::kAccess;
    case EFAULT:
      return wsa::kFault;
    case EINVAL:
      return wsa::kInvalid;
    case EMFILE:
    case ENFILE:
      return wsa::kTooManyFiles;
#if EAGAIN != EWOULDBLOCK
    case EAGAIN:
#endif
    case EWOULDBLOCK:
      return wsa::kWouldBlock;
    case EINPROGRESS:
      return wsa::kInProgress;
    case EALREADY:
      return wsa::kAlready;
    case ENOTSOCK:
      return wsa::kNotSocket;
    case EMSGSIZE:
      return wsa::kMessageSize;
    case ENOPROTOOPT:
      return wsa::kNoProtocolOption;
    case EOPNOTSUPP:
      return wsa::kNotSupported;
    case EAFNOSUPPORT:
      return wsa::kAddressFamily;
    case EADDRINUSE:
      return wsa::kAddressInUse;
    case EADDRNOTAVAIL:
      return wsa::kAddressNotAvailable;
    case ENETDOWN:
      return wsa::kNetworkDown;
    case ENETUNREACH:
      return wsa::kNetworkUnreachable;
    case ECONNABORTED:
      return wsa::kConnectionAborted;
    case ECONNRESET:
      return wsa::kConnectionReset;
    case ENOBUFS:
    case ENOMEM:
      return wsa::kNoBuffers;
    case EISCONN:
      return wsa::kIsConnected;
    case ENOTCONN:
      return wsa::kNotConnected;
    case EPIPE:
      return wsa::kShutdown;  // sending on a connection that was shut down
    case ETIMEDOUT:
      return wsa::kTimedOut;
    case ECONNREFUSED:
      return wsa::kConnectionRefused;
    case EHOSTUNREACH:
      return wsa::kHostUnreachable;
    default:
      return e;
  }
}

// Each thread's last failure, taken at the failing call so that later calls (a log
// file opened in between, say) cannot change it.
thread_local int lastError = 0;

int Fail(int winsockError) {
  lastError = winsockError;
  return -1;
}
int FailErrno() { return Fail(ToWinsock(errno)); }

constexpr int kKeepAliveIdleSeconds = 30;
constexpr int kKeepAliveIntervalSeconds = 10;
constexpr int kKeepAliveProbes = 3;

int Fd(SocketHandle s) { return static_cast<int>(s); }

static_assert(sizeof(WakeHandle) >= 8, "a wake packs two descriptors into its handle");

// A wake holds both descriptors of its pipe: the read end in the low 32 bits.
int WakeReadEnd(WakeHandle w) { return static_cast<int>(w & 0xffffffff); }
int WakeWriteEnd(WakeHandle w) { return static_cast<int>(w >> 32); }

// The first count numbers of a small system file (/proc), separated by white space.
bool ReadNumbers(const char* path, long* numbers, int count) {
  std::FILE* f = std::fopen(path, "r");
  if (f == nullptr) return false;
  int read = 0;
  while (read < count && std::fscanf(f, "%ld", &numbers[read]) == 1) ++read;
  std::fclose(f);
  return read == count;
}

// The endpoint as a socket address; the length, or 0 for the "any" address, which
// Winsock refuses as a destination and Linux would take for the local machine.
socklen_t ToSockaddr(const Endpoint& e, sockaddr_storage& storage) {
  std::memset(&storage, 0, sizeof storage);
  static const uint8_t kAny[16] = {};
  if (e.family == Endpoint::Family::V4) {
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(e.port);
    std::memcpy(&in->sin_addr, e.address, 4);
    return std::memcmp(e.address, kAny, 4) == 0 ? 0 : sizeof *in;
  }
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
  in6->sin6_family = AF_INET6;
  in6->sin6_port = htons(e.port);
  std::memcpy(&in6->sin6_addr, e.address, 16);
  in6->sin6_scope_id = e.scopeId;
  return std::memcmp(e.address, kAny, 16) == 0 ? 0 : sizeof *in6;
}

bool FromSockaddr(const sockaddr* a, size_t length, uint16_t port, Endpoint& e) {
  e = Endpoint{};
  e.port = port;
  if (a->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
    std::memcpy(e.address, &reinterpret_cast<const sockaddr_in*>(a)->sin_addr, 4);
    return true;
  }
  if (a->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a);
    e.family = Endpoint::Family::V6;
    std::memcpy(e.address, &in6->sin6_addr, 16);
    e.scopeId = in6->sin6_scope_id;
    return true;
  }
  return false;
}

int LookupError(int gai) {
  switch (gai) {
    case EAI_NONAME:
      return wsa::kHostNotFound;
#ifdef EAI_NODATA
    case EAI_NODATA:
      return wsa::kNoData;
#endif
    case EAI_AGAIN:
      return wsa::kTryAgain;
    case EAI_FAMILY:
      return wsa::kAddressFamily;
    case EAI_MEMORY:
      return wsa::kNoBuffers;
    case EAI_SYSTEM:
      return ToWinsock(errno);
    default:
      return wsa::kNoRecovery;
  }
}

int OptionName(SocketOption option) { return option == SocketOption::ReceiveBuffer ? SO_RCVBUF : SO_SNDBUF; }

class PosixSockets final : public SocketApi {
 public:
  int Startup(uint16_t) override { return 0; }

  SocketHandle OpenTcp() override {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      FailErrno();
      return kInvalidSocket;
    }
    return fd;
  }

  int Connect(SocketHandle s, uint32_t address, uint16_t port) override {
    // Winsock refuses the "any" address as a destination; Linux would quietly connect to
    // the local machine instead.
    if (address == 0) return Fail(wsa::kAddressNotAvailable);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = address;
    if (connect(Fd(s), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return 0;
    if (errno != EINTR) return FailErrno();
    // An interrupted blocking connect goes on in the background: wait for its outcome.
    pollfd p{Fd(s), POLLOUT, 0};
    while (poll(&p, 1, -1) < 0) {
      if (errno != EINTR) return FailErrno();
    }
    int error = 0;
    socklen_t len = sizeof error;
    if (getsockopt(Fd(s), SOL_SOCKET, SO_ERROR, &error, &len) != 0) return FailErrno();
    return error == 0 ? 0 : Fail(ToWinsock(error));
  }

  SocketHandle OpenTcpFor(Endpoint::Family family) override {
    int fd = socket(family == Endpoint::Family::V6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      FailErrno();
      return kInvalidSocket;
    }
    return fd;
  }

  int ConnectWithin(SocketHandle s, const Endpoint& e, uint32_t timeoutMs) override {
    sockaddr_storage storage;
    const socklen_t length = ToSockaddr(e, storage);
    if (length == 0) return Fail(wsa::kAddressNotAvailable);
    const int flags = fcntl(Fd(s), F_GETFL);
    if (flags < 0) return FailErrno();
    if (timeoutMs != 0 && fcntl(Fd(s), F_SETFL, flags | O_NONBLOCK) < 0) return FailErrno();
    if (connect(Fd(s), reinterpret_cast<sockaddr*>(&storage), length) != 0) {
      if (errno != EINTR && errno != EINPROGRESS) return FailErrno();
      // In progress (or interrupted, which goes on in the background): wait for the
      // outcome, within the bound.
      const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
      pollfd p{Fd(s), POLLOUT, 0};
      for (;;) {
        int wait = -1;
        if (timeoutMs != 0) {
          const auto left =
              std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
          wait = left.count() > 0 ? static_cast<int>(left.count()) : 0;
        }
        const int n = poll(&p, 1, wait);
        if (n > 0) break;
        if (n == 0) return Fail(wsa::kTimedOut);
        if (errno != EINTR) return FailErrno();
      }
      int error = 0;
      socklen_t len = sizeof error;
      if (getsockopt(Fd(s), SOL_SOCKET, SO_ERROR, &error, &len) != 0) return FailErrno();
      if (error != 0) return Fail(ToWinsock(error));
    }
    if (timeoutMs != 0 && fcntl(Fd(s), F_SETFL, flags) < 0) return FailErrno();
    return 0;
  }

  int SetNonBlocking(SocketHandle s) override {
    int flags = fcntl(Fd(s), F_GETFL);
    if (flags < 0 || fcntl(Fd(s), F_SETFL, flags | O_NONBLOCK) < 0) return FailErrno();
    return 0;
  }

  // poll in place of select: the same answer without select's limit on descriptor numbers.
  int Wait(SocketHandle s, WakeHandle wake, bool write, uint32_t timeoutMs, bool& readable, bool& writable) override {
    readable = writable = false;
    // poll passes over an entry with a negative descriptor: without a wake, one entry.
    pollfd p[2] = {{Fd(s), static_cast<short>(POLLIN | (write ? POLLOUT : 0)), 0},
                   {wake == kNoWake ? -1 : WakeReadEnd(wake), POLLIN, 0}};
    int n;
    // Winsock has no signals; here a signal must not end the connection. The wait starts
    // over, and is at most that much longer.
    while ((n = poll(p, 2, static_cast<int>(timeoutMs))) < 0) {
      if (errno != EINTR) return FailErrno();
    }
    if (p[1].revents & POLLIN) {
      char drain[64];
      while (read(p[1].fd, drain, sizeof drain) > 0) {
      }
    }
    if (p[0].revents & POLLNVAL) return Fail(wsa::kNotSocket);
    // Like select, report an ended or failed connection as readable (and writable), so
    // that the next recv or send says what happened.
    bool trouble = (p[0].revents & (POLLERR | POLLHUP)) != 0;
    readable = (p[0].revents & POLLIN) || trouble;
    writable = write && ((p[0].revents & POLLOUT) || (p[0].revents & POLLERR));
    return (readable ? 1 : 0) + (writable ? 1 : 0);
  }

  // A self-pipe, both ends non-blocking: a full pipe is a wake raised already.
  WakeHandle OpenWake() override {
    int ends[2];
    if (pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) {
      FailErrno();
      return kNoWake;
    }
    return (static_cast<WakeHandle>(ends[1]) << 32) | static_cast<WakeHandle>(ends[0]);
  }

  void RaiseWake(WakeHandle wake) override {
    if (wake == kNoWake) return;
    const char one = 1;
    while (write(WakeWriteEnd(wake), &one, 1) < 0 && errno == EINTR) {
    }
  }

  void CloseWake(WakeHandle wake) override {
    if (wake == kNoWake) return;
    close(WakeReadEnd(wake));
    close(WakeWriteEnd(wake));
  }

  // The kernel doubles a requested SO_RCVBUF (the other half is its bookkeeping) and
  // lets auto-tuning grow an untouched one up to tcp_rmem's maximum, counted the same way.
  bool ReceiveBufferGrowsBeyond(int size) override {
    long moderate = 0;
    long rmem[3] = {0, 0, 0};
    if (!ReadNumbers("/proc/sys/net/ipv4/tcp_moderate_rcvbuf", &moderate, 1) ||
        !ReadNumbers("/proc/sys/net/ipv4/tcp_rmem", rmem, 3)) {
      return false;
    }
    return moderate != 0 && rmem[2] >= 2L * size;
  }

  int Send(SocketHandle s, const void* bytes, int len) override {
    for (;;) {
      ssize_t n = send(Fd(s), bytes, static_cast<size_t>(len), MSG_NOSIGNAL);
      if (n >= 0) return static_cast<int>(n);
      if (errno != EINTR) return FailErrno();
    }
  }

  int Recv(SocketHandle s, void* buffer, int len) override {
    for (;;) {
      ssize_t n = recv(Fd(s), buffer, static_cast<size_t>(len), 0);
      if (n >= 0) return static_cast<int>(n);
      if (errno != EINTR) return FailErrno();
    }
  }

  int SetOption(SocketHandle s, SocketOption option, int value) override {
    if (setsockopt(Fd(s), SOL_SOCKET, OptionName(option), &value, sizeof value) != 0) return FailErrno();
    return 0;
  }

  int GetOption(SocketHandle s, SocketOption option, int& value) override {
    socklen_t len = sizeof value;
    if (getsockopt(Fd(s), SOL_SOCKET, OptionName(option), &value, &len) != 0) return FailErrno();
    return 0;
  }

  int SetKeepAlive(SocketHandle s) override {
    const int on = 1, idle = kKeepAliveIdleSeconds, interval = kKeepAliveIntervalSeconds, count = kKeepAliveProbes;
    if (setsockopt(Fd(s), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) return FailErrno();
    if (setsockopt(Fd(s), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0 ||
        setsockopt(Fd(s), IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) != 0 ||
        setsockopt(Fd(s), IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count) != 0) {
      return FailErrno();
    }
    return 0;
  }

  int Shutdown(SocketHandle s) override { return shutdown(Fd(s), SHUT_RDWR) == 0 ? 0 : FailErrno(); }

  int CloseSocket(SocketHandle s) override { return close(Fd(s)) == 0 ? 0 : FailErrno(); }

  int LastError() override { return lastError; }
};

}  // namespace

SocketApi& SystemSockets() {
  static PosixSockets sockets;
  return sockets;
}

uint32_t InetAddr(const char* text) { return inet_addr(text); }

bool LookupAll(const char* host, uint16_t port, std::vector<Endpoint>& endpoints, int& error) {
  endpoints.clear();
  error = 0;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int result = getaddrinfo(host, nullptr, &hints, &found);
  if (result != 0) {
    error = LookupError(result);
    return false;
  }
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    Endpoint e;
    if (FromSockaddr(a->ai_addr, a->ai_addrlen, port, e)) endpoints.push_back(e);
  }
  freeaddrinfo(found);
  if (endpoints.empty()) error = wsa::kNoData;
  return !endpoints.empty();
}

bool ParseIPv6(const char* text, uint16_t port, Endpoint& endpoint) {
  addrinfo hints{};
  hints.ai_family = AF_INET6;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* found = nullptr;
  if (getaddrinfo(text, nullptr, &hints, &found) != 0 || found == nullptr) return false;
  const bool ok = FromSockaddr(found->ai_addr, found->ai_addrlen, port, endpoint);
  freeaddrinfo(found);
  return ok;
}

bool LookupIPv4(const char* host, uint32_t& address) {
  address = 0;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr) return false;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET && a->ai_addrlen >= sizeof(sockaddr_in)) {
      address = reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr.s_addr;
      break;
    }
  }
  freeaddrinfo(found);
  return address != 0;
}

}  // namespace net
