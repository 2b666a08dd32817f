// Who gets a connection slot: the connection cap, each address's share of the slots, and
// the refusals (one table: the kind, its metric label, its words in the summary line).
// Counted per address as limits see one: an IPv6 host holds a /64, so its /64 is the
// address; an IPv4-mapped IPv6 address is its IPv4 address.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace server {

enum class Refusal : size_t { kCap, kPerAddress, kProxyHeader };
struct RefusalKind {
  Refusal kind;
  const char* label;  // the metric's label
  const char* words;  // in the summary line, after the count
};
inline constexpr RefusalKind kRefusals[] = {
    {Refusal::kCap, "cap", "at the connection cap"},
    {Refusal::kPerAddress, "per_address", "over their address's share"},
    {Refusal::kProxyHeader, "proxy_header", "without a valid PROXY header"},
};
inline constexpr size_t kRefusalKinds = std::size(kRefusals);

// The address text ("192.0.2.7", "::1", "::ffff:192.0.2.7", "2001:db8::5") as the limits
// count it: "192.0.2.7", "192.0.2.7", "2001:db8::/64". Text that is no address stays as it is.
std::string AddressKey(const std::string& address);

// Below this many connections an address is never held back while the cap has room.
inline constexpr int kShareFloor = 32;

// The counts behind the cap and the per-address rule. Any thread.
//
// The rule when no fixed per-address limit is set: an address holding c connections gets
// one more while c < kShareFloor, or while c is less than half the slots still free. So a
// lone address (a PC bang) can take a third of the cap, a hundred players of a 1,000 cap
// get in as long as 200 slots are free, and as the server fills, the slots that free up go
// to the addresses holding the fewest: the slots end up shared between addresses.
class Admission {
 public:
  Admission(int maxConnections, int maxPerAddress) : cap_(maxConnections), fixed_(maxPerAddress) {}
  void SetCap(int maxConnections) { cap_ = maxConnections; }
  int Cap() const { return cap_; }
  int Fixed() const { return fixed_; }

  // A slot of the cap for a new connection; false at the cap. Only the acceptor takes
  // slots, so the cap cannot be passed between the check and the count.
  bool TakeSlot();
  void GiveSlot() { --active_; }
  int Active() const { return active_.load(); }

  // One more connection (its slot taken) from key; false when its address has its share.
  bool TakeAddress(const std::string& key);
  void GiveAddress(const std::string& key);

  // Whether an address holding held connections may have one more when free slots
  // (this one's included) are left: a fixed limit when fixed > 0, the share rule above at 0,
  // no per-address limit below 0.
  static bool Admits(int held, int free, int fixed);

 private:
  std::atomic<int> cap_;
  const int fixed_;
  std::atomic<int> active_{0};
  std::mutex lock_;
  std::unordered_map<std::string, int> perAddress_;
};

}  // namespace server
