// The TUN device on Linux: /dev/net/tun, its addresses and MTU, and with
// auto-route a routing table of its own reached by policy rules, all set
// through rtnetlink. Exclusions (prefixes, user ids, ports, interfaces)
// are rules that send their traffic to the main table first.
//
// Rule layout per family, at the rule index R:
//   R     iif <the adapter>                                      -> main
//   R     all, main's routes but its default ones (suppress_prefixlength 0;
//         left out with strict-route, which keeps those in the adapter too)
//   R     to <excluded prefix> / uidrange / sport / dport / iif  -> main
//   R+1   uidrange <included> or iif <included>, else all          -> table
// The first keeps what the stack writes into the adapter (answers to
// clients of other interfaces, forwarded here) from going back into it;
// the second keeps directly attached networks on their interfaces (so the
// answers to a bypassing client of another interface reach it).
#pragma once

#include "common/netip.hpp"
#include "common/result.hpp"
#include "listener/tun/range.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace krav::listener::tun {

struct DeviceOptions {
  std::string Name;
  std::vector<IpPrefix> Inet4Address;
  std::vector<IpPrefix> Inet6Address;
  uint32_t MTU = 9000;
  bool AutoRoute = false;
  bool StrictRoute = false;
  int TableIndex = 2022;
  int RuleIndex = 9000;
  std::vector<IpPrefix> Inet4Routes, Inet6Routes;
  std::vector<IpPrefix> Inet4Exclude, Inet6Exclude;
  std::vector<std::string> IncludeInterface, ExcludeInterface;
  std::vector<Range<uint32_t>> IncludeUID, ExcludeUID;
  std::vector<Range<uint16_t>> ExcludeSrcPort, ExcludeDstPort;
  int64_t FileDescriptor = 0;
  // Segmentation offloads asked of the device (see offload.hpp); off, or
  // refused by the kernel, the device carries one packet per read and write.
  bool Offload = true;
};

class Device {
 public:
  // Creates and configures the device; "invalid argument" for a file
  // descriptor other than 0. A failure leaves nothing behind.
  static Result<std::unique_ptr<Device>> Open(const DeviceOptions& options);
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  const std::string& Name() const { return name_; }
  int Index() const { return index_; }
  // The device's descriptor (non-blocking); owned by the device until
  // Release hands it over.
  int Fd() const { return fd_; }
  // Every read and write of the descriptor begins with a virtio-net header.
  bool Offload() const { return offload_; }
  // With the header: the kernel also takes UDP super-packets (6.2 on).
  bool UdpOffload() const { return offload_ && udpOffload_; }
  int Release();
  // One packet out of the device into the kernel (a plain one: no offload
  // asked of the kernel); a full queue drops it.
  void Write(std::span<const uint8_t> packet) const;
  // Removes the rules and the device.
  Error Close();

 private:
  Device() = default;
  std::string name_;
  int index_ = 0;
  int fd_ = -1;
  bool offload_ = false;
  bool udpOffload_ = false;
  // The rules to delete again, as sent.
  std::vector<std::vector<uint8_t>> rules_;
  bool closed_ = false;
};

// On: every device opened from now on is refused the offloads as an older
// kernel would refuse them, and the next refusal is logged again (tests).
void RefuseOffloadsForTests(bool refuse);

// The interface of the machine's default route that is not skip (IPv4
// first, then IPv6, lowest metric first); "" when there is none.
std::string DefaultRouteInterface(const std::string& skip);

// Watches links, addresses and routes through rtnetlink on the io_context
// and reports the default interface whenever it changes ("" when lost).
class RouteMonitor {
 public:
  using Callback = std::function<void(const std::string& defaultInterface)>;
  static Result<std::shared_ptr<RouteMonitor>> Start(std::string skip, Callback callback);
  ~RouteMonitor();
  std::string DefaultInterface() const;
  Error Close();

  struct State;

 private:
  explicit RouteMonitor(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace krav::listener::tun
