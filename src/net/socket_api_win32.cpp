// The socket seam on Winsock 2: each call is the Winsock call of the same name.
#include "net/socket_api.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <versionhelpers.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

namespace net {
namespace {

SOCKET Raw(SocketHandle s) { return static_cast<SOCKET>(s); }

// The endpoint as a socket address; the length, or 0 for the "any" address, which
// Windows refuses as a destination and Wine would hand to the host as the local machine.
int ToSockaddr(const Endpoint& e, sockaddr_storage& storage) {
  memset(&storage, 0, sizeof storage);
  static const uint8_t kAny[16] = {};
  if (e.family == Endpoint::Family::V4) {
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(e.port);
    memcpy(&in->sin_addr, e.address, 4);
    return memcmp(e.address, kAny, 4) == 0 ? 0 : static_cast<int>(sizeof *in);
  }
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
  in6->sin6_family = AF_INET6;
  in6->sin6_port = htons(e.port);
  memcpy(&in6->sin6_addr, e.address, 16);
  in6->sin6_scope_id = e.scopeId;
  return memcmp(e.address, kAny, 16) == 0 ? 0 : static_cast<int>(sizeof *in6);
}

bool FromSockaddr(const sockaddr* a, size_t length, uint16_t port, Endpoint& e) {
  e = Endpoint{};
  e.port = port;
  if (a->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
    memcpy(e.address, &reinterpret_cast<const sockaddr_in*>(a)->sin_addr, 4);
    return true;
  }
  if (a->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a);
    e.family = Endpoint::Family::V6;
    memcpy(e.address, &in6->sin6_addr, 16);
    e.scopeId = in6->sin6_scope_id;
    return true;
  }
  return false;
}

int OptionName(SocketOption option) { return option == SocketOption::ReceiveBuffer ? SO_RCVBUF : SO_SNDBUF; }

class WinsockSockets final : public SocketApi {
 public:
  int Startup(uint16_t version) override {
    WSADATA data;
    return WSAStartup(version, &data);
  }

  SocketHandle OpenTcp() override {
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    return s == INVALID_SOCKET ? kInvalidSocket : static_cast<SocketHandle>(s);
  }

  int Connect(SocketHandle s, uint32_t address, uint16_t port) override {
    // Windows refuses the "any" address as a destination; Wine would hand it to the host,
    // which connects to the local machine.
    if (address == 0) {
      WSASetLastError(WSAEADDRNOTAVAIL);
      return -1;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = address;
    return connect(Raw(s), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ? 0 : -1;
  }

  SocketHandle OpenTcpFor(Endpoint::Family family) override {
    SOCKET s = socket(family == Endpoint::Family::V6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    return s == INVALID_SOCKET ? kInvalidSocket : static_cast<SocketHandle>(s);
  }

  int ConnectWithin(SocketHandle s, const Endpoint& e, uint32_t timeoutMs) override {
    sockaddr_storage storage;
    const int length = ToSockaddr(e, storage);
    if (length == 0) {
      WSASetLastError(WSAEADDRNOTAVAIL);
      return -1;
    }
    if (timeoutMs == 0) return connect(Raw(s), reinterpret_cast<sockaddr*>(&storage), length) == 0 ? 0 : -1;
    u_long mode = 1;
    if (ioctlsocket(Raw(s), FIONBIO, &mode) != 0) return -1;
    if (connect(Raw(s), reinterpret_cast<sockaddr*>(&storage), length) != 0) {
      if (WSAGetLastError() != WSAEWOULDBLOCK) return -1;
      // Winsock reports a failed non-blocking connect in the exception set.
      fd_set writeSet, exceptSet;
      FD_ZERO(&writeSet);
      FD_ZERO(&exceptSet);
      FD_SET(Raw(s), &writeSet);
      FD_SET(Raw(s), &exceptSet);
      timeval limit;
      limit.tv_sec = static_cast<long>(timeoutMs / 1000);
      limit.tv_usec = static_cast<long>((timeoutMs % 1000) * 1000);
      const int n = select(0, nullptr, &writeSet, &exceptSet, &limit);
      if (n == SOCKET_ERROR) return -1;
      if (n == 0) {
        WSASetLastError(WSAETIMEDOUT);
        return -1;
      }
      if (FD_ISSET(Raw(s), &exceptSet)) {
        int error = 0;
        int len = sizeof error;
        getsockopt(Raw(s), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &len);
        WSASetLastError(error != 0 ? error : WSAECONNREFUSED);
        return -1;
      }
    }
    mode = 0;
    return ioctlsocket(Raw(s), FIONBIO, &mode) == 0 ? 0 : -1;
  }

  int SetNonBlocking(SocketHandle s) override {
    u_long on = 1;
    return ioctlsocket(Raw(s), FIONBIO, &on) == 0 ? 0 : -1;
  }

  int Wait(SocketHandle s, WakeHandle wake, bool write, uint32_t timeoutMs, bool& readable, bool& writable) override {
    readable = writable = false;
    if (wake == kNoWake) return SelectWait(s, write, timeoutMs, readable, writable);
    auto* w = reinterpret_cast<WakeEvent*>(wake);
    if (!Associate(*w, Raw(s))) return -1;
    // A send that did not block leaves the socket writable: bytes to send end the wait
    // at once (FD_WRITE is told again only after a send would have blocked). The event,
    // looked at without waiting, says whether anything came meanwhile.
    if (write && !SendBlocked(Raw(s))) {
      writable = true;
      readable = WaitForSingleObject(w->event, 0) == WAIT_OBJECT_0;
      return readable ? 2 : 1;
    }
    const DWORD got = WSAWaitForMultipleEvents(1, &w->event, FALSE, timeoutMs, FALSE);
    if (got == WSA_WAIT_FAILED) return -1;
    // The event (auto-reset, lowered by the wait that sees it) does not tell a raise from
    // the socket's news, nor is FD_READ told again before the next recv: the socket is
    // reported readable after every wait, and a recv with nothing there says would-block.
    // Asking for the news (WSAEnumNetworkEvents) would cost three trips through Wine's
    // server a wait; it is asked only while a send waits for FD_WRITE.
    readable = true;
    if (write) {
      WSANETWORKEVENTS news{};
      if (WSAEnumNetworkEvents(Raw(s), nullptr, &news) != 0) return -1;
      if ((news.lNetworkEvents & FD_WRITE) != 0) Unblock(Raw(s));
      writable = !SendBlocked(Raw(s));
    }
    return (readable ? 1 : 0) + (writable ? 1 : 0);
  }

  // An event that the socket's news (WSAEventSelect) and a raise both set: the pump's wait
  // is one wait on one event, and a raise one SetEvent. Under Wine each is one trip
  // through Wine's server, where a datagram to a self-connected socket took a send, a
  // poll of both sockets and two recvs to drain it.
  WakeHandle OpenWake() override { return OpenEvent(); }

  WakeHandle OpenHandOver() override { return OpenEvent(); }

  bool AwaitWake(WakeHandle wake, uint32_t timeoutMs) override {
    if (wake == kNoWake) return false;
    return WaitForSingleObject(reinterpret_cast<WakeEvent*>(wake)->event, timeoutMs) == WAIT_OBJECT_0;
  }

  void RaiseWake(WakeHandle wake) override {
    if (wake == kNoWake) return;
    // Keeps the caller's last error: a raise is no call whose failure anyone examines.
    const int error = WSAGetLastError();
    WSASetEvent(reinterpret_cast<WakeEvent*>(wake)->event);
    WSASetLastError(error);
  }

  void CloseWake(WakeHandle wake) override {
    if (wake == kNoWake) return;
    auto* w = reinterpret_cast<WakeEvent*>(wake);
    {
      std::lock_guard<std::mutex> guard(lock_);
      wakes_.erase(std::remove(wakes_.begin(), wakes_.end(), w), wakes_.end());
    }
    CloseHandle(w->event);
    delete w;
  }

  // Receive-window auto-tuning came with Vista; before it the window is the buffer.
  bool ReceiveBufferGrowsBeyond(int) override { return IsWindowsVistaOrGreater(); }

  int Send(SocketHandle s, const void* bytes, int len) override {
    int n = send(Raw(s), static_cast<const char*>(bytes), len, 0);
    if (n == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK) Block(Raw(s));
    return n == SOCKET_ERROR ? -1 : n;
  }

  int Recv(SocketHandle s, void* buffer, int len) override {
    int n = recv(Raw(s), static_cast<char*>(buffer), len, 0);
    return n == SOCKET_ERROR ? -1 : n;
  }

  int SetOption(SocketHandle s, SocketOption option, int value) override {
    return setsockopt(Raw(s), SOL_SOCKET, OptionName(option), reinterpret_cast<const char*>(&value), sizeof value) == 0
               ? 0
               : -1;
  }

  int GetOption(SocketHandle s, SocketOption option, int& value) override {
    int len = sizeof value;
    return getsockopt(Raw(s), SOL_SOCKET, OptionName(option), reinterpret_cast<char*>(&value), &len) == 0 ? 0 : -1;
  }

  // The probe count is the system's own (10 since Vista); the times are set per socket.
  // Where SIO_KEEPALIVE_VALS is missing, keepalive is at least on, with the system's times.
  int SetKeepAlive(SocketHandle s) override {
    BOOL on = TRUE;
    if (setsockopt(Raw(s), SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&on), sizeof on) != 0) return -1;
    tcp_keepalive values{};
    values.onoff = 1;
    values.keepalivetime = 30000;
    values.keepaliveinterval = 10000;
    DWORD returned = 0;
    WSAIoctl(Raw(s), SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr, nullptr);
    return 0;
  }

  int Shutdown(SocketHandle s) override { return shutdown(Raw(s), SD_BOTH) == 0 ? 0 : -1; }

  int CloseSocket(SocketHandle s) override {
    {
      // A later socket may get the same handle: it is associated anew, and starts writable.
      std::lock_guard<std::mutex> guard(lock_);
      for (WakeEvent* w : wakes_) {
        if (w->associated == Raw(s)) w->associated = INVALID_SOCKET;
      }
      blocked_.erase(std::remove(blocked_.begin(), blocked_.end(), Raw(s)), blocked_.end());
    }
    return closesocket(Raw(s)) == 0 ? 0 : -1;
  }

  // Winsock keeps the last error per thread already.
  int LastError() override { return WSAGetLastError(); }

 private:
  // Auto-reset: the wait that sees a raise lowers it, in the same trip.
  WakeHandle OpenEvent() {
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (event == nullptr) return kNoWake;
    auto* w = new (std::nothrow) WakeEvent{event, INVALID_SOCKET};
    if (w == nullptr) {
      CloseHandle(event);
      return kNoWake;
    }
    std::lock_guard<std::mutex> guard(lock_);
    wakes_.push_back(w);
    return reinterpret_cast<WakeHandle>(w);
  }

  struct WakeEvent {
    WSAEVENT event;
    // The socket whose news set the event (one at a time: the waiting thread's).
    SOCKET associated;
  };

  // The wait without a wake: select on the socket alone.
  static int SelectWait(SocketHandle s, bool write, uint32_t timeoutMs, bool& readable, bool& writable) {
    fd_set readSet, writeSet;
    FD_ZERO(&readSet);
    FD_ZERO(&writeSet);
    FD_SET(Raw(s), &readSet);
    if (write) FD_SET(Raw(s), &writeSet);
    timeval limit{static_cast<long>(timeoutMs / 1000), static_cast<long>(timeoutMs % 1000) * 1000};
    int n = select(0, &readSet, write ? &writeSet : nullptr, nullptr, &limit);
    if (n == SOCKET_ERROR) return -1;
    readable = FD_ISSET(Raw(s), &readSet) != 0;
    writable = write && FD_ISSET(Raw(s), &writeSet) != 0;
    return (readable ? 1 : 0) + (writable ? 1 : 0);
  }

  // The socket's news go to w's event from now on (and the socket is non-blocking, as the
  // pump's is already).
  bool Associate(WakeEvent& w, SOCKET s) {
    std::lock_guard<std::mutex> guard(lock_);
    if (w.associated == s) return true;
    if (WSAEventSelect(s, w.event, FD_READ | FD_WRITE | FD_CLOSE) != 0) return false;
    w.associated = s;
    return true;
  }

  bool SendBlocked(SOCKET s) {
    std::lock_guard<std::mutex> guard(lock_);
    return std::find(blocked_.begin(), blocked_.end(), s) != blocked_.end();
  }
  void Block(SOCKET s) {
    std::lock_guard<std::mutex> guard(lock_);
    if (std::find(blocked_.begin(), blocked_.end(), s) == blocked_.end()) blocked_.push_back(s);
  }
  void Unblock(SOCKET s) {
    std::lock_guard<std::mutex> guard(lock_);
    blocked_.erase(std::remove(blocked_.begin(), blocked_.end(), s), blocked_.end());
  }

  std::mutex lock_;
  std::vector<WakeEvent*> wakes_;
  // Sockets whose last send would have blocked, until FD_WRITE says they take bytes again.
  std::vector<SOCKET> blocked_;
};

}  // namespace

SocketApi& SystemSockets() {
  static WinsockSockets sockets;
  return sockets;
}

namespace {
// Name resolution needs the socket library started, whoever calls first.
struct LibraryInUse {
  LibraryInUse() {
    WSADATA data;
    started = WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }
  ~LibraryInUse() {
    if (started) WSACleanup();
  }
  bool started = false;
};
}  // namespace

uint32_t InetAddr(const char* text) { return inet_addr(text); }

bool LookupAll(const char* host, uint16_t port, std::vector<Endpoint>& endpoints, int& error) {
  endpoints.clear();
  error = 0;
  LibraryInUse library;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // getaddrinfo's result is the Winsock error itself.
  const int result = getaddrinfo(host, nullptr, &hints, &found);
  if (result != 0) {
    error = result;
    return false;
  }
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    Endpoint e;
    if (FromSockaddr(a->ai_addr, a->ai_addrlen, port, e)) endpoints.push_back(e);
  }
  freeaddrinfo(found);
  if (endpoints.empty()) error = WSANO_DATA;
  return !endpoints.empty();
}

bool ParseIPv6(const char* text, uint16_t port, Endpoint& endpoint) {
  LibraryInUse library;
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
  LibraryInUse library;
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
