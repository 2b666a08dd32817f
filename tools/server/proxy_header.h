// The PROXY protocol header a load balancer (HAProxy's send-proxy, send-proxy-v2) puts
// before a relayed connection's first byte: who the player is, where the server would
// otherwise see only the balancer. Both versions: v1 is one text line, v2 a binary block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace server {

// The longest header taken: v1 lines are at most 107 bytes; v2 blocks carry the
// addresses and optional TLVs, which HAProxy keeps far below this.
inline constexpr size_t kMaxProxyHeader = 4096;

struct ProxyHeader {
  enum class State {
    NeedMore,  // a valid beginning: read more bytes and parse again from the start
    Done,      // a whole header of length bytes
    Invalid,   // not a PROXY header; error says why
  };
  State state = State::NeedMore;
  size_t length = 0;
  // The player's address and port, when the header names one (PROXY TCP4/TCP6, v2 PROXY
  // over TCP). The balancer's own connections (its health checks: v1 UNKNOWN, v2 LOCAL)
  // name none: the connection's own address stands.
  bool hasSource = false;
  std::string address;  // "192.0.2.7", "2001:db8::7"
  uint16_t port = 0;
  std::string error;
};

// Parses the bytes received so far (all of them from the connection's first byte).
ProxyHeader ParseProxyHeader(const uint8_t* data, size_t size);

}  // namespace server
