#include "adapter/outbound/masque.hpp"

#include "transport/masque/cert.hpp"
#include "transport/masque/request.hpp"

namespace krav::adapter::outbound {

Result<std::vector<IpPrefix>> MasqueOption::Prefixes() const {
  std::vector<IpPrefix> out;
  if (!Ip.empty()) {
    auto p = IpPrefix::Parse(Ip.find('/') == std::string::npos ? Ip + "/32" : Ip);
    if (!p) return wrapf(p.error(), "ip address parse error: {}", p.error());
    out.push_back(*p);
  }
  if (!Ipv6.empty()) {
    auto p = IpPrefix::Parse(Ipv6.find('/') == std::string::npos ? Ipv6 + "/128" : Ipv6);
    if (!p) return wrapf(p.error(), "ipv6 address parse error: {}", p.error());
    out.push_back(*p);
  }
  if (out.empty()) return errorf("missing local address");
  return out;
}

Result<std::shared_ptr<ProxyAdapter>> NewMasque(const MasqueOption& option, std::string /*providerName*/) {
  namespace masque = transport::masque;
  auto priv = masque::ParsePrivateKey(option.PrivateKey);
  if (!priv) return priv.error();
  auto pub = masque::ParsePublicKey(option.PublicKey);
  if (!pub) return pub.error();
  // The service's default connect URL and server name are unknown here.
  if (option.URI.empty() || option.SNI.empty())
    return errorf("masque: uri and sni must be set: the service's defaults are not part of this build");
  if (auto cert = masque::GenerateCert(priv->get()); !cert)
    return wrapf(cert.error(), "failed to prepare TLS config: failed to generate cert: {}\n", cert.error());
  // A template that is not one, or has variables, would fail every dial.
  if (auto u = masque::ParseTunnelURI(option.URI); !u) return u.error();
  if (auto prefixes = option.Prefixes(); !prefixes) return prefixes.error();
  static const Error& errNoTunnel = *new Error(Error::New("masque: the CONNECT-IP tunnel is not part of this build yet"));
  return errNoTunnel;
}

}  // namespace krav::adapter::outbound
