// The Shadowsocks adapter: TCP through the server with the method's
// request, UDP as Shadowsocks datagrams to the server's UDP port, plain
// or behind a plug-in (simple-obfs, v2ray-plugin).
#pragma once

#include "adapter/outbound/base.hpp"
#include "adapter/outbound/ech_opts.hpp"
#include "common/structure/value.hpp"
#include "transport/restls/restls.hpp"
#include "transport/shadowsocks/cipher.hpp"
#include "transport/shadowtls/shadowtls.hpp"
#include "transport/v2rayobfs/v2rayobfs.hpp"

#include <map>
#include <memory>
#include <optional>
#include <string>

namespace krav::adapter::outbound {

// A `proxies` entry of type ss.
struct ShadowSocksOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string Password;
  std::string Cipher;
  bool UDP = false;
  // The names acted on are obfs, v2ray-plugin, gost-plugin, shadow-tls and restls; empty means
  // none.
  std::string Plugin;
  // Kept undecoded because its keys depend on Plugin; NewShadowSocks decodes it into the matching
  // struct below.
  structure::Map PluginOpts;
  bool UDPOverTCP = false;
  // 0 stands for not given. NewShadowSocks turns it into 1 and then accepts only 1 and 2.
  int UDPOverTCPVersion = 0;
  // Handed to the shadow-tls and restls plug-ins; the other plug-ins do not receive it.
  std::string ClientFingerprint;

  // Ties each configuration key to the member it fills, so a new member needs a line here to be
  // read from the entry.
  void describe(structure::Fields& v) {
    v.embed(Basic);
    v("name", Name);
    v("server", Server);
    v("port", Port);
    v("password", Password);
    v("cipher", Cipher);
    v("udp,omitempty", UDP);
    v("plugin,omitempty", Plugin);
    v("plugin-opts,omitempty", PluginOpts);
    v("udp-over-tcp,omitempty", UDPOverTCP);
    v("udp-over-tcp-version,omitempty", UDPOverTCPVersion);
    v("client-fingerprint,omitempty", ClientFingerprint);
  }
};

// plugin obfs
struct SimpleObfsOption {
  // Has to be tls or http for the entry to be accepted.
  std::string Mode;
  // NewShadowSocks presets this to kDefaultObfsHost before it decodes the map.
  std::string Host;

  void describe(structure::Fields& v) {
    v("mode,omitempty", Mode);
    v("host,omitempty", Host);
  }
};

// plugin v2ray-plugin; gost-plugin reads the same keys and ignores the two
// HTTP-upgrade ones
struct V2rayObfsOption {
  // Only websocket is accepted; an empty mode is an error, not a default.
  std::string Mode;
  std::string Host;
  std::string Path;
  bool TLS = false;
  ECHOptions ECHOpts;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  std::map<std::string, std::string> Headers;
  bool SkipCertVerify = false;
  // On unless the entry turns it off, unlike the other switches here.
  bool Mux = true;
  bool V2rayHttpUpgrade = false;
  bool V2rayHttpUpgradeFastOpen = false;

  void describe(structure::Fields& v) {
    v("mode,omitempty", Mode);
    v("host,omitempty", Host);
    v("path,omitempty", Path);
    v("tls,omitempty", TLS);
    v("ech-opts,omitempty", ECHOpts);
    v("fingerprint,omitempty", Fingerprint);
    v("certificate,omitempty", Certificate);
    v("private-key,omitempty", PrivateKey);
    v("headers,omitempty", Headers);
    v("skip-cert-verify,omitempty", SkipCertVerify);
    v("mux,omitempty", Mux);
    v("v2ray-http-upgrade,omitempty", V2rayHttpUpgrade);
    v("v2ray-http-upgrade-fast-open,omitempty", V2rayHttpUpgradeFastOpen);
  }
};

// plugin shadow-tls
struct ShadowTLSPluginOption {
  std::string Password;
  std::string Host;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  bool SkipCertVerify = false;
  // Used when the entry names no version; CheckOption judges the finished option set.
  int Version = 2;
  std::optional<std::vector<std::string>> ALPN;  // absent: h2 and http/1.1

  void describe(structure::Fields& v) {
    v("password,omitempty", Password);
    v("host", Host);
    v("fingerprint,omitempty", Fingerprint);
    v("certificate,omitempty", Certificate);
    v("private-key,omitempty", PrivateKey);
    v("skip-cert-verify,omitempty", SkipCertVerify);
    v("version,omitempty", Version);
    v("alpn,omitempty", ALPN);
  }
};

// plugin restls
struct RestlsOption {
  // These four fields and the entry's client fingerprint go to NewRestlsConfig, whose error fails
  // the entry.
  std::string Password;
  std::string Host;
  std::string VersionHint;
  std::string RestlsScript;

  void describe(structure::Fields& v) {
    v("password", Password);
    v("host", Host);
    v("version-hint", VersionHint);
    v("restls-script,omitempty", RestlsScript);
  }
};

// The host the plug-ins name when the entry gives none.
inline constexpr const char* kDefaultObfsHost = "bing.com";

// Built in two steps: the constructor takes the base and the options, then NewShadowSocks, a
// friend, fills in the method, the plug-in state and the dialer. An object made through the
// constructor alone has no cipher method to dial with. After that the dial methods only read these
// members, so one adapter's dials share them without changing them.
class ShadowSocks final : public Base {
 public:
  ShadowSocks(BaseOption base, ShadowSocksOption option);

  awaitable<Result<ConnPtr>> DialContext(ContextPtr ctx, const Metadata& metadata) override;
  awaitable<Result<PacketConnPtr>> ListenPacketContext(ContextPtr ctx, const Metadata& metadata) override;
  // The plug-in and the Shadowsocks request over a connection to the server.
  awaitable<Result<StreamConnPtr>> StreamConnContext(ContextPtr ctx, StreamConnPtr c, const Metadata& metadata);
  // Follows the entry's switch alone; the same switch sends ListenPacketContext through a TCP
  // dial.
  bool SupportUOT() const override { return option_.UDPOverTCP; }
  ::krav::ProxyInfo ProxyInfo() const override;

  // On an adapter from NewShadowSocks this is the normalized copy, so UDPOverTCPVersion is 1 or 2,
  // never 0.
  const ShadowSocksOption& Option() const { return option_; }
  const std::string& ObfsMode() const { return obfsMode_; }
  // Empty unless the plug-in is shadow-tls.
  const std::optional<transport::shadowtls::ShadowTLSOption>& ShadowTLSOption() const { return shadowTLSOption_; }
  const std::optional<transport::restls::Config>& RestlsConfig() const { return restlsConfig_; }

 private:
  friend Result<std::shared_ptr<ShadowSocks>> NewShadowSocks(const ShadowSocksOption& option,
                                                             std::string providerName);

  ShadowSocksOption option_;
  transport::shadowsocks::MethodPtr method_;
  // One of "", tls, http, websocket, shadow-tls or restls. It selects the branch in
  // StreamConnContext and so fixes which member below must be set: v2rayOption_ or gostOption_ for
  // websocket, shadowTLSOption_ for shadow-tls, restlsConfig_ for restls.
  std::string obfsMode_;
  SimpleObfsOption obfsOption_;
  std::optional<transport::v2rayobfs::Option> v2rayOption_;
  std::optional<transport::v2rayobfs::Option> gostOption_;
  std::optional<transport::shadowtls::ShadowTLSOption> shadowTLSOption_;
  std::optional<transport::restls::Config> restlsConfig_;
};

// providerName is "" for the configuration's own proxies.
Result<std::shared_ptr<ShadowSocks>> NewShadowSocks(const ShadowSocksOption& option, std::string providerName = "");

}  // namespace krav::adapter::outbound
