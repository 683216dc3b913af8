// The general settings of the runtime configuration: the inbound side and the
// process-wide switches. Their JSON form is the core's general view shown by
// the REST controller and the bridge.
#pragma once

#include "common/constant.hpp"
#include "common/log/log.hpp"
#include "common/netip.hpp"
#include "listener/config/tun.hpp"

#include <string>
#include <vector>

namespace krav::config {

struct Inbound {
  int Port = 0;
  int SocksPort = 0;
  int RedirPort = 0;
  int TProxyPort = 0;
  int MixedPort = 0;
  listener::config::Tun Tun;
  listener::config::TuicServer TuicServer;
  std::string ShadowSocksConfig;
  std::string VmessConfig;
  std::vector<std::string> Authentication;
  std::vector<IpPrefix> SkipAuthPrefixes;
  std::vector<IpPrefix> LanAllowedIPs;
  std::vector<IpPrefix> LanDisAllowedIPs;
  bool AllowLan = false;
  std::string BindAddress;
  bool InboundTfo = false;
  bool InboundMPTCP = false;
};

// The four download locations of the geodata files.
struct GeoXUrl {
  std::string GeoIp;
  std::string Mmdb;
  std::string ASN;
  std::string GeoSite;

  friend bool operator==(const GeoXUrl&, const GeoXUrl&) = default;
};

struct General : Inbound {
  TunnelMode Mode = TunnelMode::Rule;
  bool UnifiedDelay = false;
  log::LogLevel LogLevel = log::LogLevel::INFO;
  bool IPv6 = true;
  std::string Interface;
  int RoutingMark = 0;
  config::GeoXUrl GeoXUrl;
  bool GeoAutoUpdate = false;
  int GeoUpdateInterval = 24;
  bool GeodataMode = false;
  std::string GeodataLoader;
  std::string GeositeMatcher;
  bool TCPConcurrent = false;
  ::krav::FindProcessMode FindProcessMode = ::krav::FindProcessMode::Strict;
  bool Sniffing = false;
  std::string GlobalUA;
  bool ETagSupport = true;
  int KeepAliveIdle = 0;      // seconds
  int KeepAliveInterval = 0;  // seconds
  bool DisableKeepAlive = false;
};

// The geodata loader and GeoSite matcher that the settings put in force:
// "memc" names the memconservative loader; "mph" and "hybrid" the mph
// matcher, anything else the succinct one.
std::string geodataLoaderOf(const General& general);
std::string geositeMatcherOf(const General& general);

// The JSON object with the hyphenated keys ("port", "socks-port", ...,
// "disable-keep-alive"), the inbound keys first.
boost::json::object GeneralToJSONObject(const General& general);
// The same object as compact JSON text.
std::string GeneralToJSON(const General& general);

}  // namespace krav::config
