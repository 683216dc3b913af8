// The MASQUE entry: read and checked (keys, template, server name, local
// addresses) with the tunnel's wire pieces of core/transport/masque; the
// tunnel itself (its HTTP/3 and HTTP/2 requests, the pumps on a stack
// device) is not built yet, so NewMasque ends with a refusal after the
// checks.
#pragma once

#include "adapter/outbound/base.hpp"
#include "common/netip.hpp"

#include <memory>
#include <string>
#include <vector>

namespace krav::adapter::outbound {

// A `proxies` entry of type masque.
struct MasqueOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int64_t Port = 0;
  std::string PrivateKey;
  std::string PublicKey;
  std::string Ip;
  std::string Ipv6;
  std::string URI;
  std::string SNI;
  int MTU = 0;
  bool UDP = false;
  bool SkipCertVerify = false;
  std::string Network;
  std::string CongestionController;
  int CWND = 0;
  std::string BBRProfile;
  bool RemoteDnsResolve = false;
  std::vector<std::string> Dns;

  void describe(structure::Fields& v) {
    v.embed(Basic);
    v("name", Name);
    v("server", Server);
    v("port", Port);
    v("private-key", PrivateKey);
    v("public-key", PublicKey);
    v("ip,omitempty", Ip);
    v("ipv6,omitempty", Ipv6);
    v("uri,omitempty", URI);
    v("sni,omitempty", SNI);
    v("mtu,omitempty", MTU);
    v("udp,omitempty", UDP);
    v("skip-cert-verify,omitempty", SkipCertVerify);
    v("network,omitempty", Network);
    v("congestion-controller,omitempty", CongestionController);
    v("cwnd,omitempty", CWND);
    v("bbr-profile,omitempty", BBRProfile);
    v("remote-dns-resolve,omitempty", RemoteDnsResolve);
    v("dns,omitempty", Dns);
  }

  // ip with "/32" and ipv6 with "/128" when they hold no "/", IPv4 first.
  Result<std::vector<IpPrefix>> Prefixes() const;
};

// The construction checks, then "masque: the CONNECT-IP tunnel is not part
// of this build yet".
Result<std::shared_ptr<ProxyAdapter>> NewMasque(const MasqueOption& option, std::string providerName);

}  // namespace krav::adapter::outbound
