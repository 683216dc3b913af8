// DHCPv4 messages (RFC 2131/2132): the fixed BOOTP header, the magic
// cookie and the options, with the option overload of sname and file and
// long options split over several instances (RFC 3396) joined on reading.
// Plain code without I/O: the DHCP name server client builds its DISCOVER
// and reads OFFERs with it.
#pragma once

#include "common/netip.hpp"
#include "common/result.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace krav::dns::dhcpv4 {

enum OpCode : uint8_t { BootRequest = 1, BootReply = 2 };

enum MessageType : uint8_t {
  Discover = 1,
  Offer = 2,
  Request = 3,
  Decline = 4,
  Ack = 5,
  Nak = 6,
  Release = 7,
  Inform = 8,
};

enum OptionCode : uint8_t {
  OptPad = 0,
  OptSubnetMask = 1,
  OptRouter = 3,
  OptDomainNameServer = 6,
  OptDomainName = 15,
  OptBroadcastAddress = 28,
  OptOverload = 52,
  OptMessageType = 53,
  OptParameterRequestList = 55,
  OptMaxMessageSize = 57,
  OptClientIdentifier = 61,
  OptEnd = 255,
};

// The fixed header is 236 bytes, then the 4-byte cookie.
inline constexpr size_t kHeaderSize = 236;
inline constexpr size_t kMinMessageSize = kHeaderSize + 4;
// BOOTP relays and older servers drop shorter requests.
inline constexpr size_t kMinSendSize = 300;
inline constexpr uint16_t kBroadcastFlag = 0x8000;

struct Message {
  uint8_t op = BootRequest;
  uint8_t htype = 1;  // Ethernet
  uint8_t hlen = 6;
  uint8_t hops = 0;
  uint32_t xid = 0;
  uint16_t secs = 0;
  uint16_t flags = 0;
  std::array<uint8_t, 4> ciaddr{};
  std::array<uint8_t, 4> yiaddr{};
  std::array<uint8_t, 4> siaddr{};
  std::array<uint8_t, 4> giaddr{};
  std::array<uint8_t, 16> chaddr{};
  // Zeroed on reading when they carried overloaded options.
  std::array<uint8_t, 64> sname{};
  std::array<uint8_t, 128> file{};
  // In the order of their first appearance, each code once with its
  // instances joined; never pad, end or the overload option.
  std::vector<std::pair<uint8_t, std::vector<uint8_t>>> options;

  // The value of an option, or none.
  const std::vector<uint8_t>* Option(uint8_t code) const;
  // Replaces or appends an option.
  void SetOption(uint8_t code, std::vector<uint8_t> value);
  // Option 53, or none when absent or not one byte.
  std::optional<uint8_t> Type() const;

  friend bool operator==(const Message&, const Message&) = default;
};

// "dhcpv4: message too short", "dhcpv4: bad op code N",
// "dhcpv4: bad magic cookie", "dhcpv4: option N truncated",
// "dhcpv4: bad overload option".
Result<Message> Parse(std::span<const uint8_t> wire);
// Header, cookie, options (long ones split at 255 bytes), end, padded to
// kMinSendSize.
std::vector<uint8_t> Serialize(const Message& m);

// A DISCOVER from the hardware address (at most 16 bytes used): the
// broadcast flag set, a client identifier, the maximum message size 576 and
// a parameter request list with the domain name servers.
Message NewDiscover(std::span<const uint8_t> hardwareAddr, uint32_t xid);

// The IPv4 addresses of option 6, in order; none when the option is absent
// or its length is no multiple of 4.
std::vector<IpAddr> DomainNameServers(const Message& m);

}  // namespace krav::dns::dhcpv4
