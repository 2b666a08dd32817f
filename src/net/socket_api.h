// The socket seam: the few socket calls the stream makes, in Winsock's vocabulary on every
// platform. The POSIX implementation maps errno onto the Winsock numbers, so the stream's
// decisions and its log lines are one code. Tests replace the seam to inject partial
// sends, would-block, resets and refused socket options.
#pragma once

#include <cstdint>
#include <vector>

namespace net {

using SocketHandle = intptr_t;
constexpr SocketHandle kInvalidSocket = -1;
// What ends another thread's Wait early (see OpenWake).
using WakeHandle = intptr_t;
constexpr WakeHandle kNoWake = -1;

// Winsock error numbers, used on every platform.
namespace wsa {
constexpr int kInterrupted = 10004;          // WSAEINTR
constexpr int kBadFile = 10009;              // WSAEBADF
constexpr int kAccess = 10013;               // WSAEACCES
constexpr int kFault = 10014;                // WSAEFAULT
constexpr int kInvalid = 10022;              // WSAEINVAL
constexpr int kTooManyFiles = 10024;         // WSAEMFILE
constexpr int kWouldBlock = 10035;           // WSAEWOULDBLOCK
constexpr int kInProgress = 10036;           // WSAEINPROGRESS
constexpr int kAlready = 10037;              // WSAEALREADY
constexpr int kNotSocket = 10038;            // WSAENOTSOCK
constexpr int kMessageSize = 10040;          // WSAEMSGSIZE
constexpr int kNoProtocolOption = 10042;     // WSAENOPROTOOPT
constexpr int kNotSupported = 10045;         // WSAEOPNOTSUPP
constexpr int kAddressFamily = 10047;        // WSAEAFNOSUPPORT
constexpr int kAddressInUse = 10048;         // WSAEADDRINUSE
constexpr int kAddressNotAvailable = 10049;  // WSAEADDRNOTAVAIL
constexpr int kNetworkDown = 10050;          // WSAENETDOWN
constexpr int kNetworkUnreachable = 10051;   // WSAENETUNREACH
constexpr int kConnectionAborted = 10053;    // WSAECONNABORTED
constexpr int kConnectionReset = 10054;      // WSAECONNRESET
constexpr int kNoBuffers = 10055;            // WSAENOBUFS
constexpr int kIsConnected = 10056;          // WSAEISCONN
constexpr int kNotConnected = 10057;         // WSAENOTCONN
constexpr int kShutdown = 10058;             // WSAESHUTDOWN
constexpr int kTimedOut = 10060;             // WSAETIMEDOUT
constexpr int kConnectionRefused = 10061;    // WSAECONNREFUSED
constexpr int kHostUnreachable = 10065;      // WSAEHOSTUNREACH
// Name lookup (getaddrinfo's failures, as Winsock reports them).
constexpr int kHostNotFound = 11001;  // WSAHOST_NOT_FOUND
constexpr int kTryAgain = 11002;      // WSATRY_AGAIN
constexpr int kNoRecovery = 11003;    // WSANO_RECOVERY
constexpr int kNoData = 11004;        // WSANO_DATA
}  // namespace wsa

// One address of the patch server, as the name lookup gives it: IPv4 or IPv6.
struct Endpoint {
  enum class Family : uint8_t { V4, V6 };
  Family family = Family::V4;
  uint8_t address[16] = {};  // network byte order; IPv4 in the first 4 bytes
  uint16_t port = 0;         // host byte order
  uint32_t scopeId = 0;      // IPv6 only: the interface of a link-local address

  static Endpoint V4(uint32_t networkOrder, uint16_t port);
  uint32_t V4Address() const;  // network byte order; IPv4 only
  bool operator==(const Endpoint& o) const;
};

// The endpoint's address as people write it: "127.0.0.2", "2001:db8::1" (RFC 5952:
// lower case, the longest run of zero groups shortened), "fe80::1%3" with a scope.
// Always NUL-terminated; cut at size - 1.
void EndpointText(const Endpoint& e, char* out, unsigned size);

// The socket buffer options the stream asks for (SOL_SOCKET level).
enum class SocketOption { ReceiveBuffer, SendBuffer };  // SO_RCVBUF, SO_SNDBUF

// The calls, one to one with Winsock's. Results follow Winsock: 0 (or a count) for
// success, -1 (SOCKET_ERROR) for failure, and then LastError() gives the Winsock number of
// the calling thread's last failed call. The system implementation is safe for
// concurrent use by multiple threads (on different sockets, or Shutdown beside the
// others on the same socket).
class SocketApi {
 public:
  virtual ~SocketApi() = default;

  // WSAStartup with the version asked for (e.g. 0x0202); 0 on success. Nothing to do on
  // POSIX.
  virtual int Startup(uint16_t version) = 0;
  // socket(AF_INET, SOCK_STREAM, 0); kInvalidSocket on failure.
  virtual SocketHandle OpenTcp() = 0;
  // Blocking connect to an IPv4 address (network byte order) and port (host byte order).
  virtual int Connect(SocketHandle s, uint32_t address, uint16_t port) = 0;
  // socket() for the endpoint's family. The default serves IPv4 through OpenTcp and has
  // no IPv6 (kInvalidSocket), for seams that predate it.
  virtual SocketHandle OpenTcpFor(Endpoint::Family family) {
    return family == Endpoint::Family::V4 ? OpenTcp() : kInvalidSocket;
  }
  // connect to the endpoint, given up after timeoutMs with kTimedOut (0: no bound of our
  // own, the system's blocking connect). On success the socket is connected and blocking,
  // as after Connect; a failure leaves it for CloseSocket only. The default is Connect
  // for IPv4 (without a bound) and a failure for IPv6.
  virtual int ConnectWithin(SocketHandle s, const Endpoint& e, uint32_t timeoutMs) {
    (void)timeoutMs;
    return e.family == Endpoint::Family::V4 ? Connect(s, e.V4Address(), e.port) : -1;
  }
  // ioctlsocket(FIONBIO, 1).
  virtual int SetNonBlocking(SocketHandle s) = 0;
  // Waits at most timeoutMs until the socket is readable, writable (asked only when write
  // is true), or wake has been raised; a raised wake is lowered again by the wait that
  // sees it. Returns the number of the socket's set entries (readable and writable tell
  // which; 0 when the time ran out or only the wake came, but see OpenWake), or -1. An ended or failed
  // connection counts as readable, so the next recv says what happened. wake may be
  // kNoWake: then only the socket and the time end the wait.
  virtual int Wait(SocketHandle s, WakeHandle wake, bool write, uint32_t timeoutMs, bool& readable, bool& writable) = 0;
  // A wake for the waits of one thread, raised from any other: a self-pipe on POSIX, an
  // event on Windows that the waited socket's news set as well (WSAEventSelect: the socket
  // stays non-blocking, and every wait that does not end at once for a send reports it
  // readable: a recv then tells whether anything came). kNoWake when
  // none can be made; a seam that does not implement wakes has none.
  virtual WakeHandle OpenWake() { return kNoWake; }
  // Any thread, never blocks; raising a wake already raised changes nothing.
  virtual void RaiseWake(WakeHandle wake) { (void)wake; }
  // Once no thread waits on it nor raises it any more.
  virtual void CloseWake(WakeHandle wake) { (void)wake; }
  // A wake that one thread waits on by itself (AwaitWake), raised by RaiseWake and closed
  // by CloseWake, for a hand-over between two threads: an event on Windows, where under
  // Wine a raise and a wait are one trip each through Wine's server (winpthreads' condition
  // variable takes several). kNoWake where the system's condition variable costs as little
  // (POSIX: a futex) and in a seam without wakes: the caller keeps its own then.
  virtual WakeHandle OpenHandOver() { return kNoWake; }
  // Waits at most timeoutMs for a raise of a hand-over wake; true when one came (and is
  // lowered again). One waiting thread at a time.
  virtual bool AwaitWake(WakeHandle wake, uint32_t timeoutMs) {
    (void)wake;
    (void)timeoutMs;
    return false;
  }
  // True where the system, left alone, grows a connection's receive buffer by itself to
  // at least what asking for size bytes of SO_RCVBUF would give (Linux with its
  // auto-tuning on, Windows from Vista on). There, setting SO_RCVBUF only caps the
  // receive window: Linux and Windows both stop auto-tuning a socket whose buffer was
  // set. A seam that cannot tell says false.
  virtual bool ReceiveBufferGrowsBeyond(int size) {
    (void)size;
    return false;
  }
  // send / recv with flags 0 (no SIGPIPE on POSIX). Byte count, 0 (recv: the peer closed
  // the connection), or -1.
  virtual int Send(SocketHandle s, const void* bytes, int len) = 0;
  virtual int Recv(SocketHandle s, void* buffer, int len) = 0;
  // setsockopt / getsockopt at SOL_SOCKET with a 4-byte integer.
  virtual int SetOption(SocketHandle s, SocketOption option, int value) = 0;
  virtual int GetOption(SocketHandle s, SocketOption option, int& value) = 0;
  // TCP keepalive on a connected socket, so a link that died without a word is found by
  // the system: first probe after 30 s of silence, then every 10 s, given up after 3
  // unanswered probes (where the platform lets the times be set). 0 on success. A seam
  // that does not implement it does nothing.
  virtual int SetKeepAlive(SocketHandle s) {
    (void)s;
    return 0;
  }
  // shutdown both ways (SD_BOTH): ends a Wait on the socket in another thread.
  virtual int Shutdown(SocketHandle s) = 0;
  virtual int CloseSocket(SocketHandle s) = 0;
  // The Winsock number of the calling thread's last failed call.
  virtual int LastError() = 0;
};

// Winsock on Windows, BSD sockets on POSIX (errno mapped onto the Winsock numbers; an
// errno without a Winsock counterpart is passed on as it is, below 10000). Connect to
// 0.0.0.0 (an unresolved name) fails with kAddressNotAvailable as it does on Windows;
// Linux, and Wine through it, would otherwise reach a server on the local machine.
SocketApi& SystemSockets();

// Every address the patch server's host name stands for, in the order the system's
// resolver gives them (IPv4 and IPv6, RFC 6724 order; duplicates dropped; no more than
// kMostEndpoints), each with the port. A name that begins with a decimal digit is first
// converted by inet_addr as a whole; text inet_addr refuses is then tried as an IPv6
// address, and otherwise kept as the one address 255.255.255.255 (INADDR_NONE, used as
// it comes). When nothing is found the one address is 0.0.0.0, which no connect reaches.
// Returns false with a Winsock error (kHostNotFound and the like) when the name gave no
// address; endpoints is never empty. Blocks while the name is resolved; any thread.
constexpr unsigned kMostEndpoints = 8;
bool ResolveServerEndpoints(const char* host, uint16_t port, std::vector<Endpoint>& endpoints, int& error);

// The platform's lookups below ResolveServerEndpoints: every IPv4 and IPv6 address of a
// name (getaddrinfo, AF_UNSPEC), and the numeric IPv6 form. false with a Winsock error
// when there is none.
bool LookupAll(const char* host, uint16_t port, std::vector<Endpoint>& endpoints, int& error);
bool ParseIPv6(const char* text, uint16_t port, Endpoint& endpoint);

// The IPv4 address of the patch server's host name, in network byte order. A name that
// begins with a decimal digit is converted as a whole by inet_addr and the result used as
// it comes (INADDR_NONE, 255.255.255.255, for text that is no address; the result is then
// false). Any other name is resolved, IPv4 only, and the first address taken; when that
// fails, address is 0 (0.0.0.0) and the result false. Blocks while the name is resolved;
// any thread. An empty name gives false and 0.
bool ResolveServerAddress(const char* host, uint32_t& address);

// The platform's two calls below ResolveServerAddress: inet_addr of the whole text, and
// a name lookup restricted to IPv4 (first address; false and 0 when there is none).
uint32_t InetAddr(const char* text);
bool LookupIPv4(const char* host, uint32_t& address);

}  // namespace net
