// The socket seam: the few socket calls the stream makes, in Winsock's vocabulary on every
// platform. The POSIX implementation maps errno onto the Winsock numbers, so the stream's
// decisions and its log lines are one code. Tests replace the seam to inject partial
// sends, would-block, resets and refused socket options.
#pragma once

#include <cstdint>

namespace net {

using SocketHandle = intptr_t;
constexpr SocketHandle kInvalidSocket = -1;

// Winsock error numbers, used on every platform.
namespace wsa {
constexpr int kInterrupted = 10004;      // WSAEINTR
constexpr int kBadFile = 10009;          // WSAEBADF
constexpr int kAccess = 10013;           // WSAEACCES
constexpr int kFault = 10014;            // WSAEFAULT
constexpr int kInvalid = 10022;          // WSAEINVAL
constexpr int kTooManyFiles = 10024;     // WSAEMFILE
constexpr int kWouldBlock = 10035;       // WSAEWOULDBLOCK
constexpr int kInProgress = 10036;       // WSAEINPROGRESS
constexpr int kNotSocket = 10038;        // WSAENOTSOCK
constexpr int kMessageSize = 10040;      // WSAEMSGSIZE
constexpr int kNoProtocolOption = 10042; // WSAENOPROTOOPT
constexpr int kNotSupported = 10045;     // WSAEOPNOTSUPP
constexpr int kAddressInUse = 10048;     // WSAEADDRINUSE
constexpr int kNetworkDown = 10050;      // WSAENETDOWN
constexpr int kNetworkUnreachable = 10051;  // WSAENETUNREACH
constexpr int kConnectionAborted = 10053;   // WSAECONNABORTED
constexpr int kConnectionReset = 10054;     // WSAECONNRESET
constexpr int kNoBuffers = 10055;        // WSAENOBUFS
constexpr int kNotConnected = 10057;     // WSAENOTCONN
constexpr int kShutdown = 10058;         // WSAESHUTDOWN
constexpr int kTimedOut = 10060;         // WSAETIMEDOUT
constexpr int kConnectionRefused = 10061;   // WSAECONNREFUSED
constexpr int kHostUnreachable = 10065;  // WSAEHOSTUNREACH
}  // namespace wsa
}  // namespace net
