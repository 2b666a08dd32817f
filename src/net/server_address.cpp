// The rule that turns the patch server's host name into addresses, and the addresses as
// text for the trace and the error log; the platform files supply the conversion and the
// lookup.
#include <cctype>
#include <cstdio>
#include <cstring>

#include "net/socket_api.h"

namespace net {

namespace {
constexpr uint32_t kNoAddress = 0xFFFFFFFFu;  // INADDR_NONE
}

Endpoint Endpoint::V4(uint32_t networkOrder, uint16_t port) {
  Endpoint e;
  e.family = Family::V4;
  std::memcpy(e.address, &networkOrder, 4);
  e.port = port;
  return e;
}

uint32_t Endpoint::V4Address() const {
  uint32_t a;
  std::memcpy(&a, address, 4);
  return a;
}

bool Endpoint::operator==(const Endpoint& o) const {
  const size_t n = family == Family::V4 ? 4 : 16;
  return family == o.family && port == o.port && scopeId == o.scopeId && std::memcmp(address, o.address, n) == 0;
}

void EndpointText(const Endpoint& e, char* out, unsigned size) {
  if (size == 0) return;
  const uint8_t* a = e.address;
  if (e.family == Endpoint::Family::V4) {
    std::snprintf(out, size, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
    return;
  }
  unsigned groups[8];
  for (size_t i = 0; i < 8; ++i) groups[i] = (a[2 * i] << 8) | a[2 * i + 1];
  // The longest run of two or more zero groups, the first of equals, becomes "::".
  int bestStart = -1, bestLength = 1;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > bestLength) {
      bestStart = i;
      bestLength = j - i;
    }
    i = j;
  }
  char text[64];
  size_t used = 0;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      used += std::snprintf(text + used, sizeof text - used, "::");
      i += bestLength - 1;
      continue;
    }
    const bool afterCompression = bestStart >= 0 && i == bestStart + bestLength;
    used += std::snprintf(text + used, sizeof text - used, "%s%x", (i == 0 || afterCompression) ? "" : ":", groups[i]);
  }
  if (e.scopeId != 0) std::snprintf(text + used, sizeof text - used, "%%%u", static_cast<unsigned>(e.scopeId));
  std::snprintf(out, size, "%s", text);
}

bool ResolveServerEndpoints(const char* host, uint16_t port, std::vector<Endpoint>& endpoints, int& error) {
  endpoints.clear();
  error = 0;
  // An empty name is no server (Windows would resolve it to the local machine).
  if (host == nullptr || host[0] == '\0') {
    endpoints.push_back(Endpoint::V4(0, port));
    error = wsa::kHostNotFound;
    return false;
  }
  if (std::isdigit(static_cast<unsigned char>(host[0]))) {
    const uint32_t address = InetAddr(host);
    Endpoint v6;
    if (address == kNoAddress && ParseIPv6(host, port, v6)) {
      endpoints.push_back(v6);
      return true;
    }
    endpoints.push_back(Endpoint::V4(address, port));
    if (address != kNoAddress) return true;
    error = wsa::kHostNotFound;
    return false;
  }
  std::vector<Endpoint> found;
  if (!LookupAll(host, port, found, error)) {
    endpoints.push_back(Endpoint::V4(0, port));
    return false;
  }
  for (const Endpoint& e : found) {
    if (endpoints.size() == kMostEndpoints) break;
    bool seen = false;
    for (const Endpoint& k : endpoints) seen = seen || k == e;
    if (!seen) endpoints.push_back(e);
  }
  return true;
}

bool ResolveServerAddress(const char* host, uint32_t& address) {
  address = 0;
  // An empty name is no server (Windows would resolve it to the local machine).
  if (host == nullptr || host[0] == '\0') return false;
  if (std::isdigit(static_cast<unsigned char>(host[0]))) {
    address = InetAddr(host);
    return address != kNoAddress;
  }
  return LookupIPv4(host, address);
}

}  // namespace net
