// The settings of the TUN adapter and of the TUIC server, as the listener
// manager keeps them (the inbounds themselves read them when they start).
#pragma once

#include "common/constant.hpp"
#include "common/netip.hpp"
#include "listener/config/mux.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace krav::listener::config {

// Every key of the document's tun section under the same name, plus the
// IPv4 address of the adapter, which the configuration parser derives from
// the fake-IP range.
struct Tun {
  bool Enable = false;
  std::string Device;
  TUNStack Stack = TUNStack::GVisor;
  std::vector<std::string> DNSHijack;
  bool AutoRoute = false;
  bool AutoDetectInterface = false;
  uint32_t MTU = 0;
  bool GSO = false;
  uint32_t GSOMaxSize = 0;
  std::vector<IpPrefix> Inet4Address;
  std::vector<IpPrefix> Inet6Address;
  int IPRoute2TableIndex = 0;
  int IPRoute2RuleIndex = 0;
  bool AutoRedirect = false;
  uint32_t AutoRedirectInputMark = 0;
  uint32_t AutoRedirectOutputMark = 0;
  int AutoRedirectIPRoute2FallbackRuleIndex = 0;
  std::vector<IpAddr> LoopbackAddress;
  bool StrictRoute = false;
  std::vector<IpPrefix> RouteAddress;
  std::vector<std::string> RouteAddressSet;
  std::vector<IpPrefix> RouteExcludeAddress;
  std::vector<std::string> RouteExcludeAddressSet;
  std::vector<std::string> IncludeInterface;
  std::vector<std::string> ExcludeInterface;
  std::vector<uint32_t> IncludeUID;
  std::vector<std::string> IncludeUIDRange;
  std::vector<uint32_t> ExcludeUID;
  std::vector<std::string> ExcludeUIDRange;
  std::vector<uint16_t> ExcludeSrcPort;
  std::vector<std::string> ExcludeSrcPortRange;
  std::vector<uint16_t> ExcludeDstPort;
  std::vector<std::string> ExcludeDstPortRange;
  std::vector<int> IncludeAndroidUser;
  std::vector<std::string> IncludePackage;
  std::vector<std::string> ExcludePackage;
  std::vector<std::string> IncludeMACAddress;
  std::vector<std::string> ExcludeMACAddress;
  bool EndpointIndependentNat = false;
  int64_t UDPTimeout = 0;
  bool DisableICMPForwarding = false;
  int FileDescriptor = 0;
  std::vector<IpPrefix> Inet4RouteAddress;
  std::vector<IpPrefix> Inet6RouteAddress;
  std::vector<IpPrefix> Inet4RouteExcludeAddress;
  std::vector<IpPrefix> Inet6RouteExcludeAddress;
  bool RecvMsgX = false;
  bool SendMsgX = false;

  // Every key under its document name, all optional; the document's and
  // the JSON forms are in tun.cpp.
  void describe(structure::Fields& v);
  // Puts list members into a fixed order so that Equal ignores their order
  // (all but the loopback addresses and the port exclusions, which keep
  // theirs).
  void Sort();
  // Every field, lists member by member in their present order; a change
  // of any field, the unsorted lists included, makes the records differ.
  bool Equal(const Tun& other) const { return *this == other; }

  friend bool operator==(const Tun&, const Tun&) = default;
};

struct TuicServer {
  bool Enable = false;
  std::string Listen;
  std::vector<std::string> Token;
  std::map<std::string, std::string> Users;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::string CongestionController;
  int MaxIdleTime = 0;
  int AuthenticationTimeout = 0;
  std::vector<std::string> ALPN;
  int MaxUdpRelayPacketSize = 0;
  int MaxDatagramFrameSize = 0;
  int CWND = 0;
  std::string BBRProfile;
  config::MuxOption MuxOption;

  void describe(structure::Fields& v);
  // The record's JSON text.
  std::string String() const;
  friend bool operator==(const TuicServer&, const TuicServer&) = default;
};

}  // namespace krav::listener::config
