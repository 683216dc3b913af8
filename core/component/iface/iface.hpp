// The machine's network interfaces, from one snapshot that is rebuilt at
// most every 20 s or after FlushCache.
//
// Queries sit on the dial path of every bound connection, so they cost a
// hash lookup (or one prefix-table walk) on the cached snapshot. Snapshots
// never change once built; Interface records are shared with callers.
#pragma once

#include "common/error.hpp"
#include "common/netip.hpp"
#include "common/result.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace krav::component::iface {

// Address classes as routing sees them.
bool IsLinkLocalUnicast(const IpAddr& ip) noexcept;
bool IsMulticast(const IpAddr& ip) noexcept;
// Not unspecified, loopback, link-local, multicast or the IPv4 broadcast.
bool IsGlobalUnicast(const IpAddr& ip) noexcept;

// The system's interface flags.
enum Flag : uint32_t {
  FlagUp = 1u << 0,
  FlagBroadcast = 1u << 1,
  FlagLoopback = 1u << 2,
  FlagPointToPoint = 1u << 3,
  FlagMulticast = 1u << 4,
  FlagRunning = 1u << 5,
};

struct Interface {
  int64_t Index = 0;
  int64_t MTU = 0;
  std::string Name;
  std::vector<uint8_t> HardwareAddr;
  uint32_t Flags = 0;
  // In system order.
  std::vector<IpPrefix> Addresses;

  bool Up() const noexcept { return (Flags & FlagUp) != 0; }

  // The address to use towards destination (unset: none): the first prefix
  // of the family that contains it, else the first that is not link-local;
  // "addr not found" when there is none.
  Result<IpPrefix> PickIPv4Addr(const IpAddr& destination) const;
  Result<IpPrefix> PickIPv6Addr(const IpAddr& destination) const;
};
using InterfacePtr = std::shared_ptr<const Interface>;
using InterfaceMap = std::unordered_map<std::string, InterfacePtr>;

// "interface not found", "addr not found"; both of kind NotFound.
const Error& ErrIfaceNotFound();
const Error& ErrAddrNotFound();

Result<InterfacePtr> ResolveInterface(std::string_view name);
// The interface that owns ip (interfaces that are up), else the one whose
// prefix contains it most specifically.
Result<InterfacePtr> ResolveInterfaceByAddr(const IpAddr& ip);
// Whether ip is an own address of an interface that is up. Looked up
// exactly: unmap IPv4-mapped addresses first.
Result<bool> IsLocalIp(const IpAddr& ip);
// Every interface by name.
Result<std::shared_ptr<const InterfaceMap>> Interfaces();
// Drops the snapshot; the next query builds a new one. A build already
// running still answers its waiting callers but is not kept.
void FlushCache();

}  // namespace krav::component::iface
