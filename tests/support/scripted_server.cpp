// The scripted TCP peer. It uses the platform's sockets directly (a few lines differ
// between Winsock and BSD sockets) so that it does not depend on the product's seam.
#include "support/scripted_server.h"

#include <algorithm>
#include <chrono>
#include <random>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#else
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace {

constexpr int kAcceptLimitMs = 30000;
constexpr int kAwaitLimitMs = 10000;
constexpr int kStallLimitMs = 10000;
constexpr int kSliceMs = 50;  // how often a waiting thread looks at the stop flag

using Clock = std::chrono::steady_clock;

#ifdef _WIN32
using RawSocket = SOCKET;
RawSocket Raw(intptr_t s) { return static_cast<RawSocket>(s); }
// Both platforms' invalid sockets become -1, so the shared code can test for failure with a plain
// "< 0".
intptr_t Handle(RawSocket s) { return s == INVALID_SOCKET ? -1 : static_cast<intptr_t>(s); }
void CloseRaw(intptr_t s) { closesocket(Raw(s)); }
bool WouldBlock() { return WSAGetLastError() == WSAEWOULDBLOCK; }
bool Interrupted() { return false; }
int LastError() { return WSAGetLastError(); }
void SetNonBlocking(intptr_t s) {
  u_long on = 1;
  ioctlsocket(Raw(s), FIONBIO, &on);
}
struct Startup {
  Startup() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  }
  ~Startup() { WSACleanup(); }
};
#else
using RawSocket = int;
RawSocket Raw(intptr_t s) { return static_cast<RawSocket>(s); }
intptr_t Handle(RawSocket s) { return s < 0 ? -1 : static_cast<intptr_t>(s); }
void CloseRaw(intptr_t s) { ::close(Raw(s)); }
bool WouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK; }
bool Interrupted() { return errno == EINTR; }
int LastError() { return errno; }
void SetNonBlocking(intptr_t s) { fcntl(Raw(s), F_SETFL, fcntl(Raw(s), F_GETFL) | O_NONBLOCK); }
struct Startup {};
#endif

#ifdef _WIN32
constexpr int kSendFlags = 0;
#else
constexpr int kSendFlags = MSG_NOSIGNAL;  // a closed peer must not kill the test with SIGPIPE
#endif

// Waits up to ms for the socket to become readable and/or writable (as asked).
// Returns -1 on error, else whether it became ready.
int WaitReady(intptr_t s, bool forRead, bool forWrite, int ms, bool& readable, bool& writable) {
  readable = writable = false;
#ifdef _WIN32
  fd_set readSet, writeSet;
  FD_ZERO(&readSet);
  FD_ZERO(&writeSet);
  if (forRead) FD_SET(Raw(s), &readSet);
  if (forWrite) FD_SET(Raw(s), &writeSet);
  // timeval takes whole seconds and the rest in microseconds: 1250 ms becomes {1, 250000}.
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  int n = select(0, forRead ? &readSet : nullptr, forWrite ? &writeSet : nullptr, nullptr, &tv);
  if (n < 0) return -1;
  readable = forRead && FD_ISSET(Raw(s), &readSet);
  writable = forWrite && FD_ISSET(Raw(s), &writeSet);
  return n > 0 ? 1 : 0;
#else
  pollfd p{Raw(s), static_cast<short>((forRead ? POLLIN : 0) | (forWrite ? POLLOUT : 0)), 0};
  int n = poll(&p, 1, ms);
  // A signal during the wait counts as a timeout; the callers loop and check their own deadlines.
  if (n < 0) return errno == EINTR ? 0 : -1;
  if (p.revents & POLLNVAL) return -1;
  // An error or hang-up is reported as ready for whatever was asked, so that the recv or send that
  // follows picks up the real result instead of the caller waiting on.
  bool trouble = (p.revents & (POLLERR | POLLHUP)) != 0;
  readable = forRead && ((p.revents & POLLIN) || trouble);
  writable = forWrite && ((p.revents & POLLOUT) || trouble);
  return n > 0 ? 1 : 0;
#endif
}

// The local static starts the socket library once, on first use, even with several threads, and
// keeps it up until the process exits. Each function that opens a first socket calls this before
// socket().
Startup& Library() {
  static Startup startup;
  return startup;
}

}  // namespace

// The port is bound and listening when the constructor returns, so a client may connect before
// Start: the connection waits in the backlog. On failure listener_ stays -1 and error_ says why;
// Run then finishes without accepting.
ScriptedServer::ScriptedServer() {
  Library();
  RawSocket s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  listener_ = Handle(s);
  if (listener_ < 0) {
    error_ = "socket failed";
    return;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free one, which getsockname then reads back; tests running
  // side by side do not collide.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(s, 4) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    error_ = "bind/listen failed: " + std::to_string(LastError());
    CloseRaw(listener_);
    listener_ = -1;
    return;
  }
  port_ = ntohs(addr.sin_port);
  // A connection can vanish between the readiness report and accept; a blocking listener would
  // then hang past the stop flag.
  SetNonBlocking(listener_);
}

ScriptedServer::~ScriptedServer() {
  // Stop, join, then close: the thread uses both sockets without a lock, so they may be closed
  // here only once it has ended.
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
  if (client_ >= 0) CloseRaw(client_);
  if (listener_ >= 0) CloseRaw(listener_);
}

// The script calls only append a step and return. The thread walks steps_ without a lock, so the
// whole script must be queued before Start.
ScriptedServer& ScriptedServer::Send(std::vector<uint8_t> bytes) {
  steps_.push_back({Step::SendBytes, std::move(bytes)});
  return *this;
}

ScriptedServer& ScriptedServer::Send(const std::string& bytes) {
  return Send(std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

ScriptedServer& ScriptedServer::SendInPieces(std::vector<uint8_t> bytes, size_t maxPiece, unsigned seed) {
  // The piece sizes are drawn from 1 to this number, a range that would be invalid with 0.
  steps_.push_back({Step::SendPieces, std::move(bytes), std::max<size_t>(maxPiece, 1), seed});
  return *this;
}

ScriptedServer& ScriptedServer::Pause(int ms) {
  // Clamped before the cast, since a negative int would turn into a huge size_t.
  steps_.push_back({Step::PauseMs, {}, static_cast<size_t>(std::max(ms, 0))});
  return *this;
}

// The count runs from the start of the connection, not from the previous wait: after awaiting 8
// bytes, waiting for 4 more takes AwaitReceived(12).
ScriptedServer& ScriptedServer::AwaitReceived(size_t totalBytes) {
  steps_.push_back({Step::Await, {}, totalBytes});
  return *this;
}

ScriptedServer& ScriptedServer::Close() {
  steps_.push_back({Step::CloseNow, {}});
  return *this;
}

ScriptedServer& ScriptedServer::Reset() {
  steps_.push_back({Step::ResetNow, {}});
  return *this;
}

void ScriptedServer::Start() {
  if (thread_.joinable()) return;
  thread_ = std::thread([this] { Run(); });
}

std::vector<uint8_t> ScriptedServer::Received() {
  std::lock_guard<std::mutex> guard(lock_);
  return received_;
}

bool ScriptedServer::WaitReceived(size_t totalBytes, int timeoutMs) {
  std::unique_lock<std::mutex> guard(lock_);
  return changed_.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] {
    // finished_ also ends the wait, since no more bytes can come after it; the size is then tested
    // again so that a script that ended short returns false.
    return received_.size() >= totalBytes || finished_;
  }) && received_.size() >= totalBytes;
}

bool ScriptedServer::WaitFinished(int timeoutMs) {
  std::unique_lock<std::mutex> guard(lock_);
  return changed_.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] { return finished_; });
}

std::string ScriptedServer::Error() {
  std::lock_guard<std::mutex> guard(lock_);
  return error_;
}

// Keeps the first error, as later ones tend to follow from it. It takes lock_, which is not
// recursive, so it must not be called with the lock held.
void ScriptedServer::Fail(const std::string& why) {
  std::lock_guard<std::mutex> guard(lock_);
  if (error_.empty()) error_ = why;
}

// Run calls this on each of its ways out; a path without it would leave WaitFinished and
// WaitReceived sitting until their timeouts.
void ScriptedServer::Finish() {
  std::lock_guard<std::mutex> guard(lock_);
  finished_ = true;
  changed_.notify_all();
}

bool ScriptedServer::AcceptClient() {
  const auto deadline = Clock::now() + std::chrono::milliseconds(kAcceptLimitMs);
  while (!stop_.load() && Clock::now() < deadline) {
    bool readable, writable;
    int ready = WaitReady(listener_, true, false, kSliceMs, readable, writable);
    if (ready < 0) {
      Fail("wait for accept failed: " + std::to_string(LastError()));
      return false;
    }
    if (!readable) continue;
    RawSocket s = accept(Raw(listener_), nullptr, nullptr);
    if (Handle(s) < 0) {
      // The client gave up before it was accepted, or a signal came in: wait for the next one
      // until the deadline.
      if (WouldBlock() || Interrupted()) continue;
      Fail("accept failed: " + std::to_string(LastError()));
      return false;
    }
    client_ = Handle(s);
    SetNonBlocking(client_);
    int on = 1;
    // Without this the system may join small sends together, and the pieces a script asks for
    // would be less likely to arrive apart.
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    accepted_.store(true);
    return true;
  }
  if (!stop_.load()) Fail("no client connected");
  return false;
}

// True means the connection can still be read, even if nothing arrived within waitMs. False means
// either a failed wait, which sets error_, or the client's end, which does not; callers tell the
// two apart through Error().
bool ScriptedServer::ReceiveSome(int waitMs) {
  bool readable, writable;
  int ready = WaitReady(client_, true, false, waitMs, readable, writable);
  if (ready < 0) {
    Fail("wait for receive failed: " + std::to_string(LastError()));
    return false;
  }
  if (!readable) return true;
  char buffer[65536];
  const auto n = recv(Raw(client_), buffer, sizeof buffer, 0);  // ssize_t, or int on Winsock
  if (n > 0) {
    std::lock_guard<std::mutex> guard(lock_);
    received_.insert(received_.end(), buffer, buffer + n);
    changed_.notify_all();
    return true;
  }
  if (n < 0 && (WouldBlock() || Interrupted())) return true;
  // An orderly close (0) and a failed recv, such as after a reset, are treated alike: the client
  // is gone, and it is left to the script step to decide whether that is an error.
  std::lock_guard<std::mutex> guard(lock_);
  clientClosed_ = true;
  changed_.notify_all();
  return false;
}

bool ScriptedServer::SendAll(const uint8_t* bytes, size_t len) {
  // The stall limit counts from the last bytes accepted, not from the start, so a slow client may
  // take longer than the limit in total.
  auto lastProgress = Clock::now();
  while (len > 0) {
    if (stop_.load()) return false;
    if (Clock::now() - lastProgress > std::chrono::milliseconds(kStallLimitMs)) {
      Fail("send made no progress");
      return false;
    }
    bool readable, writable;
    // Keeps reading while it writes, so that a client that sends as much as it receives
    // never blocks both sides.
    int ready = WaitReady(client_, !clientClosed_, true, kSliceMs, readable, writable);
    if (ready < 0) {
      Fail("wait for send failed: " + std::to_string(LastError()));
      return false;
    }
    // A client that closed its sending side may still be reading, so its end alone does not stop
    // the send; only a recorded error does.
    if (readable && !ReceiveSome(0) && !Error().empty()) return false;
    if (!writable) continue;
    // Caps one call at 1 MiB, which keeps the length within the int that Winsock takes; the loop
    // sends the rest.
    int piece = static_cast<int>(std::min<size_t>(len, 1 << 20));
    const auto n = send(Raw(client_), reinterpret_cast<const char*>(bytes), piece, kSendFlags);
    if (n > 0) {
      bytes += n;
      len -= static_cast<size_t>(n);
      lastProgress = Clock::now();
      continue;
    }
    if (n < 0 && (WouldBlock() || Interrupted())) continue;
    Fail("send failed: " + std::to_string(LastError()));
    return false;
  }
  return true;
}

// The seed makes the cuts repeatable. With a maximum of 3 and 5 bytes to send, draws of 3 and 3
// give pieces of 3 and 2, the last one cut to what is left.
bool ScriptedServer::SendInRandomPieces(const Step& step) {
  std::mt19937 random(step.seed);
  std::uniform_int_distribution<size_t> size(1, step.number);
  size_t at = 0;
  while (at < step.bytes.size()) {
    size_t n = std::min(size(random), step.bytes.size() - at);
    if (!SendAll(step.bytes.data() + at, n)) return false;
    at += n;
  }
  return true;
}

// Sleeps in slices so that the destructor need not wait out a long pause: 120 ms is slept as about
// 50, 50 and 20, with the stop flag read in between.
void ScriptedServer::PauseFor(int ms) {
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (!stop_.load() && Clock::now() < end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(kSliceMs)));
  }
}

bool ScriptedServer::WaitForReceived(size_t count) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(kAwaitLimitMs);
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      // Tested before clientClosed_, so a client that sends the awaited bytes and closes at once
      // still satisfies the step.
      if (received_.size() >= count) return true;
      if (clientClosed_) {
        // Written directly because lock_ is already held; Fail would deadlock here.
        error_ = "client closed before " + std::to_string(count) + " bytes arrived";
        return false;
      }
    }
    // Being stopped is no failure of the script; Run sees the flag itself before the next step.
    if (stop_.load()) return true;
    if (Clock::now() >= deadline) {
      Fail("timed out waiting for " + std::to_string(count) + " bytes");
      return false;
    }
    // If the client has just closed, the loop goes round once more and the checks above decide
    // between success and the error.
    if (!ReceiveSome(kSliceMs) && !Error().empty()) return false;
  }
}

void ScriptedServer::ResetClient() {
  // Lingering switched on with a time of 0 makes close drop unsent data and send a reset instead
  // of the normal end of stream.
  linger off{1, 0};
  setsockopt(Raw(client_), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&off), sizeof off);
  CloseRaw(client_);
  client_ = -1;
}

// Returns false when the step failed. open turns false only for the two steps that end the
// connection, and client_ is -1 from then on, so no later step may run.
bool ScriptedServer::PlayStep(const Step& step, bool& open) {
  switch (step.kind) {
    case Step::SendBytes:
      return SendAll(step.bytes.data(), step.bytes.size());
    case Step::SendPieces:
      return SendInRandomPieces(step);
    case Step::PauseMs:
      PauseFor(static_cast<int>(step.number));
      return true;
    case Step::Await:
      return WaitForReceived(step.number);
    case Step::CloseNow:
      CloseRaw(client_);
      client_ = -1;
      open = false;
      return true;
    case Step::ResetNow:
      ResetClient();
      open = false;
      return true;
  }
  return true;
}

void ScriptedServer::Run() {
  if (listener_ < 0 || !AcceptClient()) {
    Finish();
    return;
  }
  bool open = true;  // the connection is still ours to use
  for (const Step& step : steps_) {
    if (stop_.load()) break;
    const bool played = PlayStep(step, open);
    // A failed or stopped step resets the connection, so that the client sees an end at once
    // rather than waiting for bytes that will not come.
    if (!played && open) {
      ResetClient();
      open = false;
    }
    if (!open) break;
  }
  // After the script: receive until the client closes or the server is stopped.
  while (open && !stop_.load()) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (clientClosed_) break;
    }
    if (!ReceiveSome(kSliceMs)) break;
  }
  if (open) {
    CloseRaw(client_);
    client_ = -1;
  }
  Finish();
}

bool ScriptedServer::ResetIsAbortive() {
#ifdef _WIN32
  // Wine's ntdll exports wine_get_version and that of Windows does not, so this answers false
  // under Wine; tests that depend on a true reset can ask first.
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  return ntdll == nullptr || GetProcAddress(ntdll, "wine_get_version") == nullptr;
#else
  return true;
#endif
}

// Binding without listening finds a port where a connection attempt is refused. It is released
// before returning, so another process could take it afterwards; 0 means none was found.
uint16_t UnusedPort() {
  Library();
  RawSocket s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (Handle(s) < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  uint16_t port = 0;
  if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  CloseRaw(Handle(s));
  return port;
}
