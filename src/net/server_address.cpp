// The rule that turns the patch server's host name into an address; the platform files
// supply the conversion and the lookup.
#include <cctype>

#include "net/socket_api.h"

namespace net {

namespace {
constexpr uint32_t kNoAddress = 0xFFFFFFFFu;  // INADDR_NONE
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
