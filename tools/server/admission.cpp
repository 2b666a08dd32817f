/*
 * Holds the connection cap as an atomic count and the per-address counts in a map under a mutex. A
 * connection takes its slot before its address, because TakeAddress works out the free slots from
 * the active count. AddressKey makes the map's keys.
 */
#include "admission.h"

#include <arpa/inet.h>

#include <cstring>

namespace server {

std::string AddressKey(const std::string& address) {
  in6_addr v6{};
  if (::inet_pton(AF_INET6, address.c_str(), &v6) != 1) return address;
  char text[INET6_ADDRSTRLEN] = {};
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    in_addr v4{};
    std::memcpy(&v4, &v6.s6_addr[12], 4);
    ::inet_ntop(AF_INET, &v4, text, sizeof text);
    return text;
  }
  std::memset(&v6.s6_addr[8], 0, 8);
  ::inet_ntop(AF_INET6, &v6, text, sizeof text);
  return std::string(text) + "/64";
}

bool Admission::Admits(int held, int free, int fixed) {
  if (free < 1) return false;
  if (fixed < 0) return true;
  if (fixed > 0) return held < fixed;
  // An address holding 40 gets one more with 81 slots free (80 < 81), but not with 80.
  return held < kShareFloor || 2 * held < free;
}

bool Admission::TakeSlot() {
  if (active_.load() >= cap_.load()) return false;
  ++active_;
  return true;
}

bool Admission::TakeAddress(const std::string& key) {
  std::lock_guard<std::mutex> hold(lock_);
  auto [it, added] = perAddress_.try_emplace(key, 0);
  // This connection's slot is taken already: it counts as free here.
  const int free = cap_.load() - active_.load() + 1;
  if (!Admits(it->second, free, fixed_)) {
    // try_emplace may have just added this zero entry; left in place, refused addresses would pile
    // up in the map.
    if (it->second == 0) perAddress_.erase(it);
    return false;
  }
  ++it->second;
  return true;
}

void Admission::GiveAddress(const std::string& key) {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = perAddress_.find(key);
  if (it != perAddress_.end() && --it->second <= 0) perAddress_.erase(it);
}

}  // namespace server
